/*
 * Builds the debug text of an adapter's hello, showing only whether it has a token, and reduces a
 * relation's content to a view without the style settings that equal their defaults.
 */
#include "corvane/protocol/agent_api.hpp"

namespace corvane::protocol {

std::string debug(const AdapterHello& hello) {
  return "AdapterHello { protocol_version: " + debug_quoted(hello.protocol_version) +
         ", token: " + (hello.token ? "<redacted>" : "none") +
         ", session: " + protocol::debug(hello.session) +
         ", runtime: " + protocol::debug(hello.runtime) +
         ", project: " + (hello.project ? protocol::debug(*hello.project) : "none") + " }";
}

RelationView RelationView::of(const RelationContent& relation) {
  RelationView view{relation.from, relation.to, relation.kind, {}, {}, {}, {}};
  if (relation.run && *relation.run != RelationRun::curved) view.run = relation.run;
  if (relation.dash && *relation.dash != RelationDash::solid) view.dash = relation.dash;
  if (relation.start && *relation.start != RelationHead::none) view.start = relation.start;
  // The decoration shown at `to`: `end` when given, else what `head` says.
  const RelationHead end =
      relation.end.value_or(relation.head ? RelationHead::arrow : RelationHead::none);
  // The default here is an arrow, not `none` as for `start`: with no `end` given, a set `head`
  // leaves the view's `end` empty, while an unset one stores `none`.
  if (end != RelationHead::arrow) view.end = end;
  return view;
}

}  // namespace corvane::protocol
