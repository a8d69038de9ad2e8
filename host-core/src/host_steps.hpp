// Small steps the host's entry points share: the one layout settings
// record, the answer to a batch id already recorded, the test for a delta
// that changed nothing, picking out the events of a batch that belong to
// other projects, and trimming a person's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host_core/composition.hpp"
#include "corvane/host_core/host.hpp"
#include "corvane/log/log.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host_core::steps {

// The host's log target.
inline spdlog::logger& host_log() { return log::target("corvane_host_core::host"); }

// The one settings record every entry point lays out with.
inline const composition::CompositionSettings kComposition{};

// A store's refusal of a batch id it already recorded is a success that
// applied nothing, at the host's last sequence number; any other error is
// passed on.
inline StoreResult<Outcome> already_applied_or(StoreError error, ProjectStores& stores) {
  if (const auto* again = std::get_if<StoreError::AlreadyApplied>(&error)) {
    return Outcome{Outcome::AlreadyApplied{again->batch, host::last_seq_of(stores)}};
  }
  return std::unexpected(std::move(error));
}

inline bool is_empty(const protocol::WorkspaceDelta& delta) { return delta == protocol::WorkspaceDelta{}; }

// The events of a batch logged under another project than the acting one
// (the global scope's among them), in event order.
inline std::vector<protocol::WorkspaceEvent> foreign_events(const std::vector<protocol::WorkspaceEvent>& events,
                                                            const protocol::ProjectId& acting) {
  std::vector<protocol::WorkspaceEvent> foreign;
  for (const protocol::WorkspaceEvent& event : events) {
    if (event.project != acting) foreign.push_back(event);
  }
  return foreign;
}

// The text trimmed of white space at both ends; none when nothing is left.
inline std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text->find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(space);
  return text->substr(first, last - first + 1);
}

}  // namespace corvane::host_core::steps
