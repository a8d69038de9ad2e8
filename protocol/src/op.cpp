/*
 * Words a Place for people and writes and reads a WorkspaceOp as JSON. Both directions use
 * TaggedForm, but write_fields is called between braces that write opens and closes itself.
 */
#include "corvane/protocol/op.hpp"

#include <string>
#include <variant>

namespace corvane::protocol {

std::string display(const Place& place) {
  if (const auto* machine = std::get_if<Place::Machine>(&place)) return "on " + machine->name;
  return "in the cloud";
}

}  // namespace corvane::protocol

namespace corvane::json {

void Codec<protocol::WorkspaceOp>::write(Writer& w, const protocol::WorkspaceOp& v) {
  w.begin_object();
  detail::TaggedForm<protocol::WorkspaceOp>::write_fields(w, v);
  w.end_object();
}

Result<protocol::WorkspaceOp> Codec<protocol::WorkspaceOp>::read(Node v, ReadContext ctx) {
  return detail::TaggedForm<protocol::WorkspaceOp>::read(v, ctx);
}

}  // namespace corvane::json
