/*
 * Folds logged events into answers about the workspace: the projects in the order they were moved
 * to, and the repos whose suggestions were dismissed. Both are worked out anew from the global
 * scope's events, and nothing is cached here. Stored rows become events through a decoder that
 * hands a parse failure back as a backend error, and a walk over JSON gathers the blob names in
 * it.
 */
#include "corvane/core/log.hpp"

#include <algorithm>

#include "corvane/json/json.hpp"

namespace corvane::core {

std::string LogError::message() const {
  if (const auto* backend = std::get_if<Backend>(this)) return backend->message;
  const auto& too_new = std::get<FormatTooNew>(*this);
  return "this workspace was written by a newer version of corvane (format " + std::to_string(too_new.found) +
         ", this build understands " + std::to_string(too_new.understood) + ") — update to open it";
}

LogResult<std::vector<RegisteredProject>> EventLog::projects() {
  auto global = read_all(ProjectId(std::string(kGlobalScope)));
  if (!global) return std::unexpected(std::move(global.error()));
  return projects(*global);
}

// Starts from the order registered_projects() gives and replays the logged moves over it. With A,
// B, C registered and C moved before A, the result is C, A, B. `global` must hold the global
// scope's events oldest first, since a later move has to win over an earlier one.
LogResult<std::vector<RegisteredProject>> EventLog::projects(const std::vector<WorkspaceEvent>& global) {
  auto registered = registered_projects();
  if (!registered) return std::unexpected(std::move(registered.error()));
  std::vector<ProjectId> order;
  order.reserve(registered->size());
  for (const RegisteredProject& project : *registered) order.push_back(project.id);

  for (const WorkspaceEvent& event : global) {
    const auto* logged = std::get_if<protocol::payload::Op>(&event.payload);
    if (logged == nullptr) continue;
    if (const auto* moved = std::get_if<protocol::WorkspaceOp::MoveProject>(&logged->op)) {
      move_project(order, moved->project, moved->before);
    }
  }

  std::vector<RegisteredProject> out;
  out.reserve(order.size());
  for (const ProjectId& id : order) {
    // The search needs no end check: `order` began as the registered ids, and move_project takes
    // an id out only to put the same one back.
    const auto row = std::ranges::find(*registered, id, &RegisteredProject::id);
    out.push_back(RegisteredProject{id, row->root});
  }
  return out;
}

LogResult<std::vector<std::string>> EventLog::dismissed_suggestions() {
  auto global = read_all(ProjectId(std::string(kGlobalScope)));
  if (!global) return std::unexpected(std::move(global.error()));
  std::vector<std::string> repos;
  for (const WorkspaceEvent& event : *global) {
    const auto* logged = std::get_if<protocol::payload::Op>(&event.payload);
    if (logged == nullptr) continue;
    const auto* dismissal = std::get_if<protocol::WorkspaceOp::DismissSuggestion>(&logged->op);
    if (dismissal == nullptr) continue;
    // A repo dismissed twice is listed once, at the place of its first dismissal.
    if (std::ranges::find(repos, dismissal->repo) == repos.end()) repos.push_back(dismissal->repo);
  }
  return repos;
}

LogResult<WorkspaceEvent> decode_row(std::int64_t seq, std::string project, std::string at,
                                     std::string_view actor, std::string_view payload) {
  auto who = json::from_text<protocol::Actor>(actor);
  if (!who) return std::unexpected(LogError::Backend{who.error().message});
  auto what = json::from_text<protocol::EventPayload>(payload);
  if (!what) return std::unexpected(LogError::Backend{what.error().message});
  return WorkspaceEvent{
      .seq = seq,
      .project = ProjectId(std::move(project)),
      .actor = std::move(*who),
      .at = protocol::Timestamp(std::move(at)),
      .payload = std::move(*what),
  };
}

// False means the list was left alone. In A, B, C, moving A before C gives B, A, C, while moving A
// before B does nothing. Without `before`, or with one not in the list, the project goes to the
// end. Neither id may refer into `order`, whose elements shift at the erase.
bool move_project(std::vector<ProjectId>& order, const ProjectId& project, const std::optional<ProjectId>& before) {
  const auto at = std::ranges::find(order, project);
  if (at == order.end()) return false;
  const auto next = at + 1;
  const bool before_present = before && std::ranges::find(order, *before) != order.end();
  if (before && next != order.end() && *next == *before) return false;
  if ((!before || !before_present) && next == order.end()) return false;
  // The erase invalidates `at` and `next`, so the target is looked up afresh below.
  order.erase(at);
  if (before && before_present) {
    const auto target = std::ranges::find(order, *before);
    // The moved project itself was `before`: it is gone from the list now.
    if (target != order.end()) {
      order.insert(target, project);
      return true;
    }
  }
  order.push_back(project);
  return true;
}

bool is_blob_name(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void names_in(const json::Value& value, std::set<std::string>& names) {
  // An explicit stack: nesting depth is not bounded by the call stack.
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* at = stack.back();
    stack.pop_back();
    if (at->is_array()) {
      for (const json::Value& element : at->as_array()) stack.push_back(&element);
    } else if (at->is_object()) {
      for (const auto& [key, member] : at->as_object()) {
        // The same text under another key, or directly in an array, is not taken for a name.
        if (key == "hash" && member.is_string() && is_blob_name(member.as_string())) names.insert(member.as_string());
        stack.push_back(&member);
      }
    }
  }
}

}  // namespace corvane::core
