/*
 * Keeps an Actor in one word, held_, which is either one of two fixed marks (unnamed person,
 * system) or a pointer to a counted Box. Both JSON readers go through shared_actor, which returns
 * the marks without allocating and looks other kinds up in a small per-thread ring, so equal
 * actors read close together share one Box.
 */
#include "corvane/protocol/object.hpp"

#include <array>
#include <cstddef>

namespace corvane::protocol {

namespace {

const ActorKind& unnamed_person() {
  static const ActorKind kind{HumanActor{}};
  return kind;
}

const ActorKind& the_system() {
  static const ActorKind kind{SystemActor{}};
  return kind;
}

// The actors this thread read last, so that the records read from one
// checkpoint or one log share the few actors that made them.
struct RecentActors {
  static constexpr std::size_t kSize = 8;
  std::array<Actor, kSize> actors;
  std::size_t next = 0;

  Actor share(ActorKind kind) {
    // Unused slots hold the default unnamed actor, which shared_actor has already filtered out, so
    // they cannot match here.
    for (const Actor& known : actors) {
      if (known.kind() == kind) return known;
    }
    Actor read(std::move(kind));
    actors[next] = read;
    // The ring overwrites its oldest entry: after slot 7, next returns to 0. A hit does not renew
    // an entry's place.
    next = (next + 1) % kSize;
    return read;
  }
};

Actor shared_actor(ActorKind kind) {
  if (std::holds_alternative<SystemActor>(kind)) return Actor::system();
  if (kind == unnamed_person()) return Actor();
  thread_local RecentActors recent;
  return recent.share(std::move(kind));
}

}  // namespace

Actor::Actor(ActorKind kind) {
  if (std::holds_alternative<SystemActor>(kind)) {
    held_ = kSystem;
  } else if (kind != unnamed_person()) {
    // The count starts at one for this Actor, which the destructor gives back.
    held_ = reinterpret_cast<std::uintptr_t>(new Box{{1}, std::move(kind)});
  }
}

Actor::~Actor() {
  // A count of one is ours alone: nobody else can add to it.
  if (boxed() && (box()->refs.load(std::memory_order_acquire) == 1 ||
                  box()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    delete box();
  }
}

const ActorKind& Actor::kind() const noexcept {
  if (held_ == kUnnamed) return unnamed_person();
  if (held_ == kSystem) return the_system();
  return box()->kind;
}

}  // namespace corvane::protocol

corvane::json::Result<corvane::protocol::Actor> corvane::json::Codec<corvane::protocol::Actor>::read(Node v,
                                                                                                   ReadContext ctx) {
  auto kind = Codec<corvane::protocol::ActorKind>::read(v, ctx);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return corvane::protocol::shared_actor(std::move(*kind));
}

corvane::json::Result<corvane::protocol::Actor> corvane::json::ObjectForm<corvane::protocol::Actor>::read_object(
    ObjectNode object, ReadContext ctx, const SkipKey& skip) {
  auto kind = ObjectForm<corvane::protocol::ActorKind>::read_object(object, ctx, skip);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return corvane::protocol::shared_actor(std::move(*kind));
}
