// `StateCheckpoint`: one project's whole `WorkspaceState` at one position of its
// log, as a plain value in which every collection is an ordinary list, with its
// JSON form. The event store writes one now and then and seeds the state from
// it at opening instead of replaying the whole log. Plain value; pure (no
// clock, no I/O); safe to share read-only.
//
// JSON form: one object whose 22 members are always written, in the order of
// the fields below; absent optional values are written as null, a (key, value)
// pair as a two-element array. On reading, "transcripts" and "machines" may be
// missing (empty lists), the six optional members may be missing or null
// (absent), unknown members are skipped; every other member is required, and a
// member given twice fails. Reading errors are the JSON kit's sentences
// ("missing field `departed`", "duplicate field `objects`", "invalid type: ...,
// expected struct StateCheckpoint" ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::reducer {

struct WorkspaceState;

// The sizes the consistency check compares with the lists.
struct Counts {
  std::uint64_t objects = 0;     // entries of the object map
  std::uint64_t placements = 0;  // entries of the placement map (not the seat order)
  std::uint64_t intents = 0;     // intents in the queue
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct StateCheckpoint {
  template <class K, class V>
  using Pairs = std::vector<std::pair<K, V>>;

  std::int64_t at = 0;  // sequence number of the last event the state includes
  protocol::ProjectId project;
  std::optional<protocol::ObjectId> former_root;
  Counts counts;
  Pairs<protocol::ObjectId, protocol::WorkspaceObject> objects;  // ascending id
  Pairs<protocol::PlacementId, protocol::Placement> placements;  // seat order
  std::vector<protocol::HumanIntent> intents;                    // queue order
  Pairs<protocol::ClaimId, std::vector<protocol::IntentId>> claims;  // ascending claim id
  Pairs<protocol::SessionId, protocol::SessionInfo> sessions;        // ascending id
  std::vector<protocol::EditSummary> pending_edits;                  // list order
  std::vector<protocol::PlacementId> pinned;                         // ascending id
  std::vector<protocol::PlacementId> activity;                       // oldest first
  std::vector<protocol::PlacementId> arrivals;                       // arrival order
  Pairs<protocol::BindingId, protocol::AgentBinding> bindings;       // ascending id
  Pairs<protocol::SessionId, protocol::TranscriptLink> transcripts;  // ascending session id
  std::optional<std::string> project_path;
  std::optional<std::string> project_repo;
  std::optional<protocol::ProjectMark> project_mark;
  std::optional<std::string> project_name;  // as set, untrimmed
  Pairs<protocol::ObjectId, std::vector<protocol::Placement>> departed;  // ascending canvas id
  std::vector<protocol::ProjectMachine> machines;                       // plug order
  std::optional<protocol::Place> moved_to;

  // The checkpoint of `state` after the event numbered `at`: copies of every
  // field, maps and the pinned set in ascending key order, placements in seat
  // order, vectors in their own order. The state stays untouched.
  static StateCheckpoint of(const WorkspaceState& state, std::int64_t at);

  // The state this checkpoint describes. Checks nothing: in the maps a later
  // pair with an equal key wins; the placements are inserted in list order, so
  // a repeated id keeps its first seat and its later placement, and the
  // appearance counts are rebuilt. A record whose own id differs from its
  // pair's key takes the key. "at" and "counts" are dropped.
  WorkspaceState into_state() &&;

  // True when the three counts equal the lengths of "objects", "placements"
  // and "intents".
  bool self_consistent() const;

  // The compact JSON text, and the strict reading of one.
  std::string to_json() const;
  static json::Result<StateCheckpoint> from_json(std::string_view text);

  friend bool operator==(const StateCheckpoint&, const StateCheckpoint&) = default;
};

}  // namespace corvane::reducer

// JSON forms.

namespace corvane::json {

template <>
struct Record<reducer::Counts> {
  using T = reducer::Counts;
  static constexpr std::string_view name = "Counts";
  static constexpr auto members = Table{
      required("objects", &T::objects),
      required("placements", &T::placements),
      required("intents", &T::intents),
  };
};

template <>
struct Record<reducer::StateCheckpoint> {
  using T = reducer::StateCheckpoint;
  static constexpr std::string_view name = "StateCheckpoint";
  static constexpr auto members = Table{
      required("at", &T::at),
      required("project", &T::project),
      nullable("former_root", &T::former_root),
      required("counts", &T::counts),
      required("objects", &T::objects),
      required("placements", &T::placements),
      required("intents", &T::intents),
      required("claims", &T::claims),
      required("sessions", &T::sessions),
      required("pending_edits", &T::pending_edits),
      required("pinned", &T::pinned),
      required("activity", &T::activity),
      required("arrivals", &T::arrivals),
      required("bindings", &T::bindings),
      defaulted("transcripts", &T::transcripts),
      nullable("project_path", &T::project_path),
      nullable("project_repo", &T::project_repo),
      nullable("project_mark", &T::project_mark),
      nullable("project_name", &T::project_name),
      required("departed", &T::departed),
      defaulted("machines", &T::machines),
      nullable("moved_to", &T::moved_to),
  };
};

// The form declared above, instantiated once in checkpoint.cpp rather than in
// every file that embeds a checkpoint.
template <>
struct Codec<reducer::StateCheckpoint> {
  static void write(Writer& w, const reducer::StateCheckpoint& v);
  static Result<reducer::StateCheckpoint> read(Node v, ReadContext ctx);
};

}  // namespace corvane::json
