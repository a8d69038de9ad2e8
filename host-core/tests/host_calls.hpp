// A host of three projects to call, and the messages a call published as
// one short line each, so tests compare them as a list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core::testing {

// A host of three empty projects in one data directory, each with a canvas
// the system made.
class ThreeProjects {
 public:
  ThreeProjects() {
    std::vector<Store> stores;
    for (const char* id : {"prj_a", "prj_b", "prj_c"}) stores.push_back(open_store(dir_.path(), id));
    host_ = std::make_unique<Host>(std::move(stores), SessionLedger{}, LogId("log_x"),
                                   std::make_shared<StillMachine>());
    for (const char* id : {"a", "b", "c"}) {
      Effects ignored;
      const auto made = host_->apply_ops(ProjectId(std::string("prj_") + id), Actor::system(),
                                         {canvas(std::string("obj_canvas_") + id)}, std::nullopt, ignored);
      EXPECT_TRUE(made) << made.error().message();
    }
  }
  Host& host() { return *host_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  Outcome apply(const char* project, const Actor& actor, const std::vector<WorkspaceOp>& ops, Effects& effects,
                std::optional<BatchId> batch = std::nullopt) {
    auto outcome = host_->apply_ops(ProjectId(project), actor, ops, std::move(batch), effects);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? *outcome : Outcome{Outcome::Applied{}};
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<Host> host_;
};

// Everything a refused call must leave as it was: each store's state, undo
// and redo ledger and memory of batches, what clients were last told of the
// availability, and the log's end.
struct Footprint {
  std::vector<reducer::WorkspaceState> states;
  std::vector<core::HistoryLedger> ledgers;
  std::vector<core::BatchMemory> batches;
  std::map<ProjectId, std::pair<bool, bool>> published;
  std::int64_t last_seq = 0;

  explicit Footprint(Host& host) : published(host.published_history()), last_seq(host::last_seq_of(host.stores())) {
    for (const Store& store : host.stores()) {
      states.push_back(store.state());
      ledgers.push_back(store.ledger());
      batches.push_back(store.batches());
    }
  }
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

inline std::string describe(const ServerMessage& message) {
  std::ostringstream out;
  std::visit(
      [&]<class M>(const M& m) {
        if constexpr (std::is_same_v<M, server::Applied>) {
          out << "applied " << m.project.text() << (m.batch ? " batch" : "") << (m.cause ? " cause" : "");
        } else if constexpr (std::is_same_v<M, server::ProjectsOrdered>) {
          out << "projects_ordered";
          for (const auto& p : m.projects) out << ' ' << p.text();
        } else if constexpr (std::is_same_v<M, server::SuggestionsDismissed>) {
          out << "suggestions_dismissed";
          for (const auto& r : m.repos) out << ' ' << r;
        } else if constexpr (std::is_same_v<M, server::HistoryState>) {
          out << "history_state " << m.project.text() << " undo=" << m.can_undo << " redo=" << m.can_redo;
        } else if constexpr (std::is_same_v<M, server::ProjectOpened>) {
          out << "project_opened " << m.snapshot.project.text();
        } else if constexpr (std::is_same_v<M, server::IntentUpdated>) {
          out << "intent_updated " << m.project.text();
        } else if constexpr (std::is_same_v<M, server::TranscriptChanged>) {
          out << "transcript_changed " << m.session.text();
        } else {
          out << "other";
        }
      },
      static_cast<const ServerMessage::variant&>(message));
  return out.str();
}

inline std::vector<std::string> described(const Effects& effects) {
  std::vector<std::string> lines;
  for (const auto& m : effects.messages) lines.push_back(describe(m));
  return lines;
}

}  // namespace corvane::host_core::testing
