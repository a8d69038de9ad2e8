// Operation sequences through the reducer, one batch at a time, with what
// must hold after each: the fuzz target drives it with an input's bytes, the
// seed writer with the tests' seeded choices (recording them as bytes).
//
// After every batch: a refused batch leaves the state as it was; an
// accepted one leaves a state that holds together; its undo applies (as the
// store applies one, text edits rebased on their card's version) and gives
// back what the batch found, and the undo's own undo (the redo) gives back
// what the batch made. Every fourth accepted batch, and at the end,
// the state's checkpoint, snapshot and welcome read back as written (the
// costliest check). At the end, replaying the log from the empty project
// rebuilds the state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "generator.hpp"
#include "store_model.hpp"

namespace corvane::fuzz {

using reducer::WorkspaceState;
using reducer::generator::Choices;
using reducer::generator::World;
namespace model = reducer::store_model;

// At most this many batches per sequence, so one input stays quick.
inline constexpr std::size_t max_batches = 32;

// Runs batches until the choices run out (`exhausted` says so) or
// `max_batches` were proposed. Returns the first thing that did not hold,
// with the batch that showed it, or the empty string.
template <class Exhausted>
std::string run_sequence(Choices& choices, Exhausted&& exhausted) {
  World world(choices);
  model::ObjectLines lines;
  // The normal form of the world's state, once written.
  std::optional<std::string> form;
  std::size_t accepted = 0;
  for (std::size_t step = 0; step < max_batches && !exhausted(); ++step) {
    model::Ops batch;
    if (choices.below(3) == 0) {
      if (auto op = world.build_step()) batch.push_back(std::move(*op));
    } else {
      batch = world.propose_batch();
    }
    if (batch.empty()) continue;
    const auto finding = [&batch](const std::string& what) { return "batch:\n" + model::show(batch) + what; };

    const WorkspaceState before = world.state();
    auto landed = model::apply_batch(world.state(), batch, world.actor(), world.log());
    if (!landed) {
      if (!(world.state() == before)) return finding("a refused batch changed the state");
      continue;
    }
    std::optional<std::string> found_before = std::move(form);
    form.reset();
    const WorkspaceState& after = world.state();
    if (std::string broken = model::inconsistency(after); !broken.empty()) return finding(broken);
    if (++accepted % 4 == 0) {
      if (std::string unread = model::written_and_read(after, world.log().next_seq - 1); !unread.empty()) {
        return finding(unread);
      }
    }
    if (!landed->inverse) continue;
    const std::string found = found_before ? std::move(*found_before) : model::normal_form(before, &lines);

    // The undo and redo are tried on copies; their events join the log only
    // where the sequence carries on from the undone state.
    WorkspaceState undone = after;
    model::Log undo_log{.events = {}, .next_seq = world.log().next_seq};
    auto undo = model::apply_compensation(undone, *landed->inverse, world.actor(), undo_log);
    if (!undo) {
      return finding("undo:\n" + model::show(*landed->inverse) + "refused: " + undo.error().message());
    }
    std::string restored = model::normal_form(undone, &lines);
    if (restored != found) {
      return finding("undo:\n" + model::show(*landed->inverse) + "differs:\n" + model::difference(found, restored));
    }
    if (std::string broken = model::inconsistency(undone); !broken.empty()) return finding("after undo: " + broken);
    if (undo->inverse) {
      WorkspaceState redone = undone;
      model::Log redo_log{.events = {}, .next_seq = undo_log.next_seq};
      auto redo = model::apply_compensation(redone, *undo->inverse, world.actor(), redo_log);
      if (!redo) {
        return finding("redo:\n" + model::show(*undo->inverse) + "refused: " + redo.error().message());
      }
      std::string made = model::normal_form(after, &lines);
      const std::string remade = model::normal_form(redone, &lines);
      if (remade != made) {
        return finding("redo:\n" + model::show(*undo->inverse) + "differs:\n" + model::difference(made, remade));
      }
      form = std::move(made);
    }
    // Now and then the sequence carries on from the undone state.
    if (choices.below(4) == 0) {
      world.state() = std::move(undone);
      for (protocol::WorkspaceEvent& event : undo_log.events) world.log().events.push_back(std::move(event));
      world.log().next_seq = undo_log.next_seq;
      form = std::move(restored);
    }
  }
  if (std::string unread = model::written_and_read(world.state(), world.log().next_seq - 1); !unread.empty()) {
    return "at the end: " + unread;
  }
  WorkspaceState replayed = WorkspaceState::empty(world.state().project, reducer::generator::kRoot);
  // The log is replayed as a store opens it, keeping no record of changes.
  for (const protocol::WorkspaceEvent& event : world.log().events) replayed.replay(event);
  if (!(replayed == world.state())) return "replaying the log gives another state";
  return "";
}

}  // namespace corvane::fuzz
