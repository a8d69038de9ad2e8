/*
 * Folds one workspace delta into an earlier one and turns client and server messages into text or
 * errors. Lists grow in arrival order, while single values from the later delta win when they are
 * set.
 */
#include "corvane/protocol/message.hpp"

#include <iterator>
#include <utility>

namespace corvane::protocol {

namespace {

template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void WorkspaceDelta::merge(WorkspaceDelta later) {
  append(objects, std::move(later.objects));
  append(removed_objects, std::move(later.removed_objects));
  append(placements, std::move(later.placements));
  append(removed_placements, std::move(later.removed_placements));
  append(bindings, std::move(later.bindings));
  append(removed_bindings, std::move(later.removed_bindings));
  if (later.project) project = std::move(later.project);
  if (later.seats) {
    // An absent list of seats differs from an empty one, so it is created only when the later
    // delta carries seats.
    if (!seats) seats.emplace();
    append(*seats, std::move(*later.seats));
  }
  if (later.machines) machines = std::move(later.machines);
  if (later.moved_to) moved_to = std::move(later.moved_to);
}

std::string debug(const ClientMessage& message) {
  if (const auto* hello = std::get_if<client::Hello>(&message); hello && hello->token) {
    // The message is const, so the token is replaced in a copy.
    client::Hello redacted = *hello;
    redacted.token = "[redacted]";
    return json::to_text(ClientMessage(std::move(redacted)));
  }
  return json::to_text(message);
}

ServerMessage undecodable_message(const json::Error& error) {
  return server::Error{"undecodable message: " + error.message};
}

}  // namespace corvane::protocol
