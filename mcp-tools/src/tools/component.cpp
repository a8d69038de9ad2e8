/*
 * Creates component templates, adds versions to them and places instances of them on canvases. A
 * template is an object whose content is a list of versions, and a version's number is its
 * position counted from 1, so the size of the list is also the latest number. Updating and placing
 * both begin with read_template to learn the current list. Updating appends to it and sends it
 * back, while placing only points a new instance at its last entry.
 */
#include "corvane/mcp_tools/tools/component.hpp"

#include <utility>
#include <vector>

#include "corvane/mcp_tools/tools/show.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"
#include "corvane/mcp_tools/tools/update.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tools {

// An example without a state gets a default-constructed one; the decltype names the type held by
// the optional.
protocol::ComponentExample component_example(const ExampleRequest& example) {
  return protocol::ComponentExample{.props = example.props, .state = example.state.value_or(decltype(example.state)::value_type{})};
}

// Reads just this one object and fails at the first of four checks: the host read, the object
// being in the view, its content being readable, and that content being a template.
ToolOutcome<protocol::ComponentTemplateContent> read_template(const Reach& reach, const Speaking& speaking,
                                                              const protocol::ObjectId& template_id) {
  auto view = reach.read(speaking, {template_id});
  if (!view) return std::unexpected(host_error(view.error()));
  auto summary = object_in(*view, template_id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto content = readable_content(**summary);
  if (!content) return std::unexpected(std::move(content.error()));
  auto* found = (*content).get_if<protocol::ComponentTemplateContent>();
  if (found == nullptr) return std::unexpected(invalid(texts::filled(texts::not_a_template, {template_id.text()})));
  return std::move(*found);
}

// Builds the version that follows previous. The source and upgrade come from the request, the
// props schema is carried over from previous, and the example is carried over only if the request
// brings none. Without a previous version, the schema and a missing example keep their defaults.
protocol::ComponentTemplateVersion next_version(const std::optional<protocol::ComponentTemplateVersion>& previous,
                                                const UpdateComponentRequest& request) {
  protocol::ComponentTemplateVersion next{.source = request.source, .upgrade = request.upgrade};
  if (previous) next.props_schema = previous->props_schema;
  // A new example replaces the old one whole. If it leaves out the state, the state becomes the
  // default and is not filled from the previous example.
  if (request.example) {
    next.example = component_example(*request.example);
  } else if (previous) {
    next.example = previous->example;
  }
  return next;
}

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools {

using tools::ToolOutcome;

ToolOutcome<std::string> WorkspaceTools::workspace_create_component(const tools::CreateComponentRequest& request) const {
  const Speaking speaking = starting_call();
  const protocol::ObjectId id = protocol::ObjectId::mint();
  protocol::ComponentTemplateVersion first{.source = request.source};
  if (request.example) first.example = tools::component_example(*request.example);
  // The template is put on no canvas; its instances are.
  const std::vector<protocol::WorkspaceOp> ops{protocol::ops::CreateObject{
      .id = id,
      .label = request.name,
      .content = protocol::ComponentTemplateContent{.name = request.name, .versions = {std::move(first)}},
      .fill = std::nullopt,
      .placement = std::nullopt}};
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  // The list was created with one entry, so the first version is number 1.
  return json::write(json::Object{{"object_id", id.text()}, {"version", 1}});
}

ToolOutcome<std::string> WorkspaceTools::workspace_update_component(const tools::UpdateComponentRequest& request) const {
  const Speaking speaking = starting_call();
  auto shipped = tools::read_template(reach(), speaking, request.template_id);
  if (!shipped) return std::unexpected(std::move(shipped.error()));
  // Stays empty for a template without versions, where calling back() would be undefined.
  std::optional<protocol::ComponentTemplateVersion> previous;
  if (!shipped->versions.empty()) previous = shipped->versions.back();
  shipped->versions.push_back(tools::next_version(previous, request));
  // Counted after the append and before shipped is moved into the op: a template that had 3
  // versions reports 4.
  const std::size_t version = shipped->versions.size();
  // The whole list goes back, the earlier versions as they were read: two
  // updates that overlap keep only the one the host applies last.
  const std::vector<protocol::WorkspaceOp> ops{protocol::ops::UpdateObject{
      .id = request.template_id, .content = std::move(*shipped), .label = std::nullopt, .fill = std::nullopt}};
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return json::write(json::Object{{"object_id", request.template_id.text()}, {"version", version}});
}

// The template is checked before the canvas is settled, and both before the op is sent, so a wrong
// template id leaves no object behind. The instance records the number of versions seen in this
// read: with 3 versions it is placed at version 3.
ToolOutcome<std::string> WorkspaceTools::workspace_place_component(const tools::PlaceComponentRequest& request) const {
  const Speaking speaking = starting_call();
  auto shipped = tools::read_template(reach(), speaking, request.template_id);
  if (!shipped) return std::unexpected(std::move(shipped.error()));
  const protocol::ObjectId id = protocol::ObjectId::mint();
  // Asks the host for the root canvas only when the request names none.
  auto canvas = tools::default_canvas(reach(), speaking, request.canvas);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  const std::vector<protocol::WorkspaceOp> ops{protocol::ops::CreateObject{
      .id = id,
      .label = request.label,
      .content = protocol::ComponentInstanceContent{.template_ = request.template_id,
                                                    .template_project = std::nullopt,
                                                    .version = static_cast<std::uint32_t>(shipped->versions.size()),
                                                    .props = request.props.value_or(json::Object{}),
                                                    .state = {}},
      .fill = std::nullopt,
      .placement = tools::placement(*canvas, request.x, request.y, request.width, request.height,
                                    request.temporary.value_or(false))}};
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return json::write(json::Object{{"object_id", id.text()}});
}

}  // namespace corvane::mcp_tools
