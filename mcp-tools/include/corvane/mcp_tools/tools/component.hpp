// The steps the component tools share: reading a template from the host, and
// the next version of one built from an update. Each refusal is an `invalid`
// error carrying its sentence (texts.hpp).
#pragma once

#include <optional>

#include "corvane/mcp_tools/reach.hpp"
#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/mcp_tools/tools/result.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::mcp_tools::tools {

// The example as the protocol keeps it: the props as given, the state as
// given or empty.
protocol::ComponentExample component_example(const ExampleRequest& example);

// The template `template_id` as the host holds it, read with only that object
// in detail. Refused when the workspace has no such object, holds no
// readable content for it, or it is not a component template. Blocks while
// it reads the host.
ToolOutcome<protocol::ComponentTemplateContent> read_template(const Reach& reach, const Speaking& speaking,
                                                              const protocol::ObjectId& template_id);

// The version an update ships: its source and upgrade step; the previous
// version's props schema; its example, or else the previous version's. Pure.
protocol::ComponentTemplateVersion next_version(const std::optional<protocol::ComponentTemplateVersion>& previous,
                                                const UpdateComponentRequest& request);

}  // namespace corvane::mcp_tools::tools
