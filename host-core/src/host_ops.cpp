// Applying operations and intents through the host: what the host does
// around the stores' own work, and the helpers that find who asked.
#include <type_traits>

#include "corvane/host_core/host.hpp"

namespace corvane::host_core {

using protocol::Actor;
using protocol::WorkspaceOp;

bool is_quiet(const WorkspaceOp& op) {
  return std::visit(
      []<class O>(const O&) {
        using W = WorkspaceOp;
        return std::is_same_v<O, W::MovePlacement> || std::is_same_v<O, W::PinPlacement> ||
               std::is_same_v<O, W::MoveSeat> || std::is_same_v<O, W::MoveProject> ||
               std::is_same_v<O, W::DismissSuggestion> || std::is_same_v<O, W::PlugMachine> ||
               std::is_same_v<O, W::UnplugMachine> || std::is_same_v<O, W::DeliverAnnotation> ||
               std::is_same_v<O, W::SetMiniAppState> || std::is_same_v<O, W::BindAgent> ||
               std::is_same_v<O, W::AttachSession> || std::is_same_v<O, W::DetachSession> ||
               std::is_same_v<O, W::EndBinding> || std::is_same_v<O, W::SetProjectContext> ||
               std::is_same_v<O, W::SetProjectMark> || std::is_same_v<O, W::SetProjectName> ||
               std::is_same_v<O, W::SetCanvasEmoji>;
      },
      static_cast<const protocol::WorkspaceOpVariant&>(op));
}

std::optional<protocol::TranscriptLink> Host::transcript_link(const ProjectId& project,
                                                              const SessionId& session) const {
  const Store* target = stores_.find(project);
  if (target == nullptr) return std::nullopt;
  if (const auto* link = target->state().transcripts.find(session)) return *link;
  return std::nullopt;
}

namespace host {

std::optional<BindingId> asker_binding_on(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                          const std::optional<SessionId>& asking) {
  const std::vector<protocol::AgentBinding> bindings = state.bindings_of(canvas);
  if (asking) {
    for (const auto& binding : bindings) {
      if (binding.session == asking) return binding.id;
    }
  }
  if (bindings.size() == 1) return bindings.front().id;
  return std::nullopt;
}

std::optional<SessionId> asker_of(const reducer::Objects& objects, const ObjectId& question) {
  const protocol::WorkspaceObject* object = objects.find(question);
  if (object == nullptr) return std::nullopt;
  if (const auto* agent = std::get_if<Actor::Agent>(&object->provenance.actor)) return agent->session;
  return std::nullopt;
}

}  // namespace host
}  // namespace corvane::host_core
