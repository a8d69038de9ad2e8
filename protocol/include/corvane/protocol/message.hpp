// The messages a canvas client and the host exchange over the canvas
// WebSocket, one JSON text frame each, and the records that carry workspace
// state to clients (snapshots, deltas, history floors). Plain values, owned by
// whoever holds them; safe to share read-only across threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/json/packed.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::protocol {

// The whole visible state of one project.
struct WorkspaceSnapshot {
  // The id alone; the full record of the same project travels in `project_record`. Code that
  // builds a snapshot has to fill both from one project, as nothing in this type ties them
  // together.
  ProjectId project;
  std::optional<ObjectId> former_root;
  // Whole records. Where these objects lie and in what arrangement is told separately in
  // `placements`, so a reader needs both lists to draw a canvas.
  std::vector<WorkspaceObject> objects;
  std::vector<Placement> placements;
  std::vector<HumanIntent> intents;
  std::vector<SessionInfo> sessions;
  std::vector<AgentBinding> bindings;
  Project project_record;
  std::vector<ProjectMachine> machines;
  // Two states are enough here, against three in `WorkspaceDelta::moved_to`: a snapshot tells the
  // whole state, so there is no "unchanged" to express.
  std::optional<Place> moved_to;
  // Compares the lists element by element, in order: two snapshots with the same objects listed in
  // a different order are unequal.
  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};

// The display order of the items of one container; no container means the
// project root.
struct SeatOrder {
  std::optional<ObjectId> container;
  // The position in the list is the information. The same ids in another order are another
  // `SeatOrder`, so code that handles this list must not sort it.
  std::vector<PlacementId> placements;
  friend bool operator==(const SeatOrder&, const SeatOrder&) = default;
};

// One change of one project. Lists hold whole records, never patches.
struct WorkspaceDelta {
  // After `merge` one object can stand here twice. Merging [A as changed first] with [A as changed
  // later] gives both records, the later one further back, so a reader that goes front to back and
  // overwrites by id ends with the newer one.
  std::vector<WorkspaceObject> objects;
  // Ids are enough for a removal, since nothing of the record is left to show. Each of the removal
  // lists here is paired with a list of whole records of the same sort.
  std::vector<ObjectId> removed_objects;
  std::vector<Placement> placements;
  std::vector<PlacementId> removed_placements;
  std::vector<AgentBinding> bindings;
  std::vector<BindingId> removed_bindings;
  // The whole project record, not the project's id: the id is carried outside the delta, by
  // `ProjectDeltaOf` or `server::Applied`. Absent means the record did not change.
  std::optional<Project> project;
  // Three states: absent = unchanged; holding an empty optional = the
  // project no longer counts as moved away; holding a place = it moved there.
  std::optional<std::optional<Place>> moved_to;
  // Absent means that this change says nothing about display order. After a merge two entries can
  // name the same container; the one from the later change stands further back.
  std::optional<std::vector<SeatOrder>> seats;
  // The complete list, which is why `merge` replaces it and does not append. An absent list and an
  // empty one differ: absent leaves the known machines as they are, empty says there are none.
  std::optional<std::vector<ProjectMachine>> machines;

  // Folds `later` (a later change of the same project) into this one: lists
  // are appended without de-duplication, `project` and `machines` replaced
  // when `later` has them, its seat orders appended after these, and its
  // `moved_to` taken unless it is "unchanged".
  void merge(WorkspaceDelta later);

  // Compares the form, not the effect: a merged delta that holds an object twice is unequal to one
  // that holds just its final record, though applying both in order ends in the same object.
  friend bool operator==(const WorkspaceDelta&, const WorkspaceDelta&) = default;
};

// A delta whose objects and placements are records a project's state holds,
// shared with it instead of copied: what is written from it (the catch-up of
// a client that fell behind) holds no second copy of them. Written as
// `WorkspaceDelta` is.
struct SharedDelta {
  // Each pointer shares ownership, so a record stays alive until this delta is gone, even when the
  // project's state has dropped it by then. The records are const through these pointers: a holder
  // of the delta can read but not change them.
  std::vector<std::shared_ptr<const WorkspaceObject>> objects;
  std::vector<ObjectId> removed_objects;
  std::vector<std::shared_ptr<const Placement>> placements;
  std::vector<PlacementId> removed_placements;
  // Bindings are held by value, unlike the objects and placements above, so building this delta
  // does copy them.
  std::vector<AgentBinding> bindings;
  std::vector<BindingId> removed_bindings;
  std::optional<Project> project;
  std::optional<std::optional<Place>> moved_to;
  std::optional<std::vector<SeatOrder>> seats;
  // The member names must stay equal to those of `WorkspaceDelta`, because `detail::delta_members`
  // takes `&T::name` from both types. A member added to one and to that table, but not to the
  // other, does not compile.
  std::optional<std::vector<ProjectMachine>> machines;
};

// A delta tagged with its project.
template <class Delta>
struct ProjectDeltaOf {
  ProjectId project;
  Delta delta;
  // Usable for `ProjectDelta`. For `ProjectDeltaOf<SharedDelta>` the defaulted comparison is
  // deleted, since `SharedDelta` has no `==` of its own.
  friend bool operator==(const ProjectDeltaOf&, const ProjectDeltaOf&) = default;
};
using ProjectDelta = ProjectDeltaOf<WorkspaceDelta>;

// A computer as a client sees it.
struct MachineInfo {
  // One record belongs to one project, so a machine that serves two projects takes two records,
  // each with its own `folder`. Look a record up by project and id together, not by id alone.
  ProjectId project;
  MachineId id;
  std::string name;
  std::string folder;
  std::optional<std::string> repository;
  bool host = false;
  bool reachable = false;
  // Absent when no such time is known, so a reader must not take a missing value for the epoch or
  // for "now".
  std::optional<Timestamp> last_seen_at;
  bool terminal = false;
  friend bool operator==(const MachineInfo&, const MachineInfo&) = default;
};

// An agent runtime sessions can be started with, and the bridges that can
// start it.
struct RuntimeInfo {
  RuntimeId id;
  std::string label;
  // Bridges by name, the same plain text type as `BridgeInfo::name` and
  // `client::SpawnSession::bridge`. The list may be empty.
  std::vector<std::string> bridges;
  friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};

// One bridge of the host.
struct BridgeInfo {
  std::string name;
  bool available = false;
  bool terminal = false;
  friend bool operator==(const BridgeInfo&, const BridgeInfo&) = default;
};

// A claim of intents not yet acknowledged or released.
struct OpenClaim {
  ClaimId claim;
  // One claim can cover several intents, and they share its id. The intents are named by id here;
  // their full records are in the `intents` of a snapshot.
  std::vector<IntentId> intents;
  friend bool operator==(const OpenClaim&, const OpenClaim&) = default;
};

// A canvas whose appearance ended, with the placements that lay in it then.
struct DepartedSubtree {
  ObjectId canvas;
  // Whole placements, not ids: the list tells how the canvas was laid out at the moment it
  // departed, which can no longer be looked up in the current state.
  std::vector<Placement> placements;
  friend bool operator==(const DepartedSubtree&, const DepartedSubtree&) = default;
};

// A project as it stood at log position `seq`: the base a history window is
// replayed on.
struct Floor {
  // The snapshot already includes the change at this position. With `seq` 40, a replay starts with
  // the first change after 40; applying 40 again would count it twice.
  std::int64_t seq = 0;
  WorkspaceSnapshot snapshot;
  // Open claims and departed subtrees have no member in `WorkspaceSnapshot`, so the floor carries
  // them beside it. A replay started from the snapshot alone would not know of them.
  std::vector<OpenClaim> claims;
  std::vector<DepartedSubtree> departed;
  friend bool operator==(const Floor&, const Floor&) = default;
};

// What a canvas client sends (tag "type").
namespace client {
// The first message of a connection. `token` is a secret: see debug().
struct Hello {
  std::string protocol_version;
  // Has its own helper in the JSON table, `nullable`, where the optional members after it use
  // `optional`. A further secret member would need the same care in `debug()` as this one.
  std::optional<std::string> token;
  // A log position as the client knows it from `Welcome::seq` or `Applied::seq`. There is one for
  // the whole connection, not one for each project. It is absent when the client has no position
  // to continue from.
  std::optional<std::int64_t> after;
  // Names the log that `after` counts in. A position means nothing in another log: 120 in one and
  // 120 in another are unrelated points, so the two members belong together.
  std::optional<LogId> log;
  std::optional<DeviceId> device;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// Names no project id, since the project does not exist yet from the client's view. `name` and
// `folder` must be present in the text; `repo` may be missing.
struct CreateProject {
  std::string name;
  std::string folder;
  std::optional<std::string> repo;
  friend bool operator==(const CreateProject&, const CreateProject&) = default;
};
// Identifies the suggestion by its repository text, not by an id. The host's lists of dismissed
// suggestions, `Welcome::dismissed` and `SuggestionsDismissed::repos`, hold the same sort of text.
struct DismissSuggestion {
  std::string repo;
  friend bool operator==(const DismissSuggestion&, const DismissSuggestion&) = default;
};
// Several operations on one project sent as a unit. The optional `batch` is the client's handle on
// the outcome: `Applied` can carry it back, and `Refused` must. Operations sent without one cannot
// be named in a refusal.
struct ApplyOps {
  ProjectId project;
  std::vector<WorkspaceOp> ops;
  std::optional<BatchId> batch;
  friend bool operator==(const ApplyOps&, const ApplyOps&) = default;
};
// Moves a canvas with its contents to another project.
struct MoveCanvas {
  // The project the canvas leaves; `into` is the one it goes to. Both are `ProjectId`, so the
  // compiler does not catch the two being swapped.
  ProjectId project;
  ObjectId canvas;
  ProjectId into;
  // Absent for no container, which `SeatOrder` takes to mean the project root. `before` is a
  // separate choice about order, so either of the two can be given without the other.
  std::optional<ObjectId> container;
  std::optional<PlacementId> before;
  PlacementId placement;
  std::optional<BatchId> batch;
  friend bool operator==(const MoveCanvas&, const MoveCanvas&) = default;
};
// Concerns a whole project, where `MoveCanvas` takes one canvas between projects. The target is a
// `Place`, the same type that the snapshot and the delta use for `moved_to`.
struct MoveProjectToHost {
  ProjectId project;
  Place into;
  friend bool operator==(const MoveProjectToHost&, const MoveProjectToHost&) = default;
};
// A person's action queued for an agent.
struct SubmitIntent {
  ProjectId project;
  // Optional here but not in `HumanIntent`, where each intent has a canvas. A submission without
  // one therefore needs a canvas settled before the intent can be built.
  std::optional<ObjectId> canvas;
  std::optional<BindingId> binding;
  // Operations that travel with the intent in one message, so the person's changes and the request
  // that relies on them arrive together. May be missing from the text, which reads as none.
  std::vector<WorkspaceOp> ops;
  // Ids only. `HumanIntent` holds full `ObjectRef` values with kind and label instead, which are
  // built from the objects' state, so a client does not send labels that might be out of date.
  std::vector<ObjectId> references;
  // May hold the same kind twice. `HumanIntent::make` drops repeats and keeps the first of each:
  // note, file, note becomes note, file.
  std::vector<ObjectKind> wanted;
  // The intent's kind is not sent beside it, because `IntentPayload::kind()` derives it from the
  // variant held. A value built in code without a payload holds the first variant, an ask with
  // empty text.
  IntentPayload payload;
  std::optional<BatchId> batch;
  friend bool operator==(const SubmitIntent&, const SubmitIntent&) = default;
};
// Starts an agent session for a canvas.
struct SpawnSession {
  ProjectId project;
  ObjectId canvas;
  // The choices from here down are optional one by one. The message itself gives no fallback for
  // them, so an absent one must be read as "not chosen", not as an empty name.
  std::optional<BindingId> binding;
  std::optional<RuntimeId> runtime;
  std::optional<std::string> bridge;
  std::optional<MachineId> machine;
  friend bool operator==(const SpawnSession&, const SpawnSession&) = default;
};
// Carries no project: like `Welcome::live_mode` and `LiveModeChanged`, it treats live mode as one
// switch and not as a setting of each project. It states the wanted value and does not toggle, so
// sending it twice asks for the same state.
struct SetLiveMode {
  bool enabled = false;
  friend bool operator==(const SetLiveMode&, const SetLiveMode&) = default;
};
// Names the project but not the change to take back, so what is undone depends on the host's
// history at that time. `server::HistoryState` tells the client for the same project whether there
// is anything to undo.
struct Undo {
  ProjectId project;
  friend bool operator==(const Undo&, const Undo&) = default;
};
// The counterpart of `Undo`, with its availability in `HistoryState::can_redo`.
struct Redo {
  ProjectId project;
  friend bool operator==(const Redo&, const Redo&) = default;
};
// Takes back the operations of the session's last turn.
struct RevertTurn {
  ProjectId project;
  SessionId session;
  friend bool operator==(const RevertTurn&, const RevertTurn&) = default;
};
// Brings an object back to its state at log position `as_of`.
struct Restore {
  ProjectId project;
  ObjectId object;
  // The default serves values built in code. In the JSON text the member is required, so a message
  // that leaves it out is an error and does not restore to position 0.
  std::int64_t as_of = 0;
  friend bool operator==(const Restore&, const Restore&) = default;
};
// Takes a list of paths with one machine for all of them, so directories on two machines need two
// messages. `DirectoryChanged` and `GitChanged` name a single path and use the same optional
// machine.
struct WatchDirectories {
  std::vector<std::string> paths;
  std::optional<MachineId> machine;
  friend bool operator==(const WatchDirectories&, const WatchDirectories&) = default;
};
// Asks for one page of a session's transcript; no `before` means the newest.
struct FetchTranscript {
  ProjectId project;
  SessionId session;
  // An opaque cursor to hand back as received, taken from `Transcript::earlier`. To walk back: ask
  // without it for the newest page, then ask with that page's `earlier`, and go on until a page
  // has none.
  std::optional<std::string> before;
  friend bool operator==(const FetchTranscript&, const FetchTranscript&) = default;
};
// Has no members and so no `Record` below: its tag in the table of `ClientMessage` is its whole
// content. The same holds for `server::Pong`.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace client

// One frame from a client, as exactly one of these alternatives. The inherited constructors let an
// alternative convert directly, and a default-built value holds the first one, a `Hello` with
// empty fields. A new message needs its struct, a place in this list, an entry in the `Tagged`
// table and, if it has members, a `Record`; the alias keeps it reachable as `ClientMessage::Name`.
struct ClientMessage
    : std::variant<client::Hello, client::CreateProject, client::DismissSuggestion, client::ApplyOps,
                   client::MoveCanvas, client::MoveProjectToHost, client::SubmitIntent,
                   client::SpawnSession, client::SetLiveMode, client::Undo, client::Redo,
                   client::RevertTurn, client::Restore, client::WatchDirectories,
                   client::FetchTranscript, client::Ping> {
  using Hello = client::Hello;
  using CreateProject = client::CreateProject;
  using DismissSuggestion = client::DismissSuggestion;
  using ApplyOps = client::ApplyOps;
  using MoveCanvas = client::MoveCanvas;
  using MoveProjectToHost = client::MoveProjectToHost;
  using SubmitIntent = client::SubmitIntent;
  using SpawnSession = client::SpawnSession;
  using SetLiveMode = client::SetLiveMode;
  using Undo = client::Undo;
  using Redo = client::Redo;
  using RevertTurn = client::RevertTurn;
  using Restore = client::Restore;
  using WatchDirectories = client::WatchDirectories;
  using FetchTranscript = client::FetchTranscript;
  using Ping = client::Ping;
  using variant::variant;
  // True when both hold the same alternative with equal members. An `Undo` and a `Redo` for the
  // same project are unequal, although their contents look alike.
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// What the host sends (tag "type").
namespace server {
// The host's first message on a connection, the answer to "hello". Each
// project's snapshot is held as a `Snapshot`: a value, or the text the host
// kept of it (`KeptWelcome`), and each delta as a `Delta`: a value, or the
// records of the host's state (`KeptWelcome`); both are written alike.
template <class Snapshot, class Delta = ProjectDelta>
struct WelcomeOf {
  std::string protocol_version;
  // A snapshot stands on its own, while an entry of `deltas` is a change that makes sense just on
  // top of state the client already holds. A client has to handle both lists.
  std::vector<Snapshot> snapshots;
  std::vector<SessionInfo> sessions;
  bool live_mode = false;
  bool spawn_available = false;
  std::optional<std::string> bridge;
  std::vector<BridgeInfo> bridges;
  std::vector<RuntimeInfo> runtimes;
  // The ordered map keeps the entries sorted by project id, so the same contents are walked in the
  // same order each time. A project without an entry has no runtime named for it here.
  std::map<ProjectId, RuntimeId> spawn_runtimes;
  // Plain text, not a `MachineId`, so it cannot be used where the other messages expect a
  // machine's id.
  std::string machine;
  std::optional<std::string> workspace_dir;
  bool signed_in = false;
  // The log position this welcome brings the client to, counted in the log named by `log`. Later
  // `Applied` messages carry the position on from here.
  std::int64_t seq = 0;
  std::vector<Delta> deltas;
  // Batches by the ids that clients put on what they send. A client that lost its connection
  // before an `Applied` arrived can look here for its own ids and need not send those batches
  // again.
  std::vector<BatchId> landed;
  // A welcome read without `log` gets a fresh identity that matches no log.
  LogId log = default_log_id();
  // Ids in display order; `ProjectsOrdered` carries a list of the same form when the order changes
  // later.
  std::vector<ProjectId> projects;
  std::vector<std::string> dismissed;
  std::vector<ProjectId> minted;
  std::vector<MachineInfo> machines;
  // Absent and 0 are different statements: absent names no cap at all, so it must not be read as a
  // cap of zero.
  std::optional<std::uint64_t> blob_cap;
  // Two default-built welcomes are unequal, because each gets its own fresh `log`. Code that
  // compares welcomes has to set `log` on both sides first.
  friend bool operator==(const WelcomeOf&, const WelcomeOf&) = default;
};
using Welcome = WelcomeOf<WorkspaceSnapshot>;
// The welcome as the host builds it: each snapshot the text its store kept
// (packed), each delta the records of its store's state.
using KeptWelcome = WelcomeOf<json::Packed, ProjectDeltaOf<SharedDelta>>;
// The full list in its new order, not a move of one project, so a client can replace the order it
// has without knowing the previous one.
struct ProjectsOrdered {
  std::vector<ProjectId> projects;
  friend bool operator==(const ProjectsOrdered&, const ProjectsOrdered&) = default;
};
// The full list again, where the client's `DismissSuggestion` names one repository. Replacing the
// known list with it is enough, and receiving it twice does no harm.
struct SuggestionsDismissed {
  std::vector<std::string> repos;
  friend bool operator==(const SuggestionsDismissed&, const SuggestionsDismissed&) = default;
};
// Carries the entire state of the project, so it needs nothing the client had before. The
// project's id is inside the snapshot and is not repeated beside it.
struct ProjectOpened {
  WorkspaceSnapshot snapshot;
  friend bool operator==(const ProjectOpened&, const ProjectOpened&) = default;
};
// A change of one project; `seq` is the log position it brings the client to.
struct Applied {
  ProjectId project;
  WorkspaceDelta delta;
  // Present when the change has a cause of this type to report; absent for the others. It does not
  // affect how the delta is applied.
  std::optional<CompensationCause> cause;
  // The id from the client's message when the change came from one sent with a batch. A client
  // finds its own changes by comparing this with the ids it sent; absent means there is nothing to
  // match.
  std::optional<BatchId> batch;
  // The client keeps the latest value and sends it as `Hello::after` when it connects again. A
  // text without the member reads as 0.
  std::int64_t seq = 0;
  friend bool operator==(const Applied&, const Applied&) = default;
};
// The negative counterpart of `Applied` for a batch. `batch` is not optional here: a refusal
// without it would not tell the client which of its pending changes to take back.
struct Refused {
  BatchId batch;
  std::string message;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// Sends the whole intent, so a new status replaces the record the client has and nothing needs
// patching. `project` repeats the id within the intent; both should be filled from the same value.
struct IntentUpdated {
  ProjectId project;
  HumanIntent intent;
  friend bool operator==(const IntentUpdated&, const IntentUpdated&) = default;
};
// Holds the complete session record, which the client can put in place of the one it knows from
// the welcome or a snapshot.
struct SessionUpdated {
  SessionInfo session;
  friend bool operator==(const SessionUpdated&, const SessionUpdated&) = default;
};
// The record names its own project and machine id, so this message needs no further address. The
// pair decides which record of the client it replaces.
struct MachineUpdated {
  MachineInfo machine;
  friend bool operator==(const MachineUpdated&, const MachineUpdated&) = default;
};
// Reports the value in force, not that it was toggled, so a client that missed one message is
// right again after the next.
struct LiveModeChanged {
  bool enabled = false;
  friend bool operator==(const LiveModeChanged&, const LiveModeChanged&) = default;
};
// Both flags are required in the text and describe one project. Each message replaces the earlier
// answer for that project; the flags are independent, and after an undo in the middle of a history
// both can be true.
struct HistoryState {
  ProjectId project;
  bool can_undo = false;
  bool can_redo = false;
  friend bool operator==(const HistoryState&, const HistoryState&) = default;
};
// A file card's file changed; `hash` is its content hash now.
struct FileChanged {
  ObjectId object;
  // Lets a client tell a real change from one it has already shown: an equal hash means the
  // content it has is current. The content itself is not in the message.
  std::string hash;
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
// Names the directory but not what changed in it, so the client has to read the listing again.
// Match on path and machine together, since the same path can exist on two machines.
struct DirectoryChanged {
  std::string path;
  std::optional<MachineId> machine;
  friend bool operator==(const DirectoryChanged&, const DirectoryChanged&) = default;
};
// The same members as `DirectoryChanged`, kept a type of its own so that the tag tells a client
// which of its views is out of date.
struct GitChanged {
  std::string path;
  std::optional<MachineId> machine;
  friend bool operator==(const GitChanged&, const GitChanged&) = default;
};
// One page of a session's transcript; `earlier` is the cursor of the next
// older page.
struct Transcript {
  ProjectId project;
  SessionId session;
  // The cursor the page was asked with, in the same form as `FetchTranscript::before`. It lets the
  // client match a reply to its request when several are under way; absent for the newest page.
  std::optional<std::string> before;
  // The braces give the enum a defined value in a default-built page; without them it would be
  // indeterminate. When read from JSON the member is required, so this value does not hide a
  // missing status.
  TranscriptStatus status{};
  std::optional<std::string> path;
  std::vector<TranscriptEntry> entries;
  // Absent when there is no older page to ask for. Example: a newest page with `earlier` "c7"
  // leads to a request with `before` "c7", and the page that answers it carries `before` "c7" and
  // the next cursor.
  std::optional<std::string> earlier;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};
// Announces a change without its content. A client that shows the session asks again with
// `FetchTranscript`, which also needs the project id; the others can ignore it.
struct TranscriptChanged {
  SessionId session;
  friend bool operator==(const TranscriptChanged&, const TranscriptChanged&) = default;
};
// A message to the client, not to be mixed up with `json::Error`, which describes a failed read.
// Unlike `Refused` it names no batch, so a client can show it but cannot tie it to a pending
// change.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// The answer to `client::Ping`. Neither carries a number, so a client with two pings under way
// cannot tell from a pong which one it answers.
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
}  // namespace server

// One frame from the host, as exactly one of these alternatives. A default-built value holds a
// `Welcome`, which also draws a fresh log id. A new message must be added here, as an alias and in
// the `Tagged` table, or it cannot be sent under a tag. The host's own form of the welcome is not
// among them: it goes out through `KeptGreeting`.
struct ServerMessage
    : std::variant<server::Welcome, server::ProjectsOrdered, server::SuggestionsDismissed,
                   server::ProjectOpened, server::Applied, server::Refused, server::IntentUpdated,
                   server::SessionUpdated, server::MachineUpdated, server::LiveModeChanged,
                   server::HistoryState, server::FileChanged, server::DirectoryChanged,
                   server::GitChanged, server::Transcript, server::TranscriptChanged, server::Error,
                   server::Pong> {
  using Welcome = server::Welcome;
  using ProjectsOrdered = server::ProjectsOrdered;
  using SuggestionsDismissed = server::SuggestionsDismissed;
  using ProjectOpened = server::ProjectOpened;
  using Applied = server::Applied;
  using Refused = server::Refused;
  using IntentUpdated = server::IntentUpdated;
  using SessionUpdated = server::SessionUpdated;
  using MachineUpdated = server::MachineUpdated;
  using LiveModeChanged = server::LiveModeChanged;
  using HistoryState = server::HistoryState;
  using FileChanged = server::FileChanged;
  using DirectoryChanged = server::DirectoryChanged;
  using GitChanged = server::GitChanged;
  using Transcript = server::Transcript;
  using TranscriptChanged = server::TranscriptChanged;
  using Error = server::Error;
  using Pong = server::Pong;
  using variant::variant;
  // Compares the alternative first and then its members, so a `DirectoryChanged` never equals a
  // `GitChanged` with the same path and machine.
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// A kept welcome as the host sends it: written as `ServerMessage` writes a
// welcome, and read back as any welcome.
struct KeptGreeting : std::variant<server::KeptWelcome> {
  using variant::variant;
  friend bool operator==(const KeptGreeting&, const KeptGreeting&) = default;
};

// The diagnostic and log form of a client message: its JSON text with the
// access token of a "hello" replaced by "[redacted]", so the token never
// reaches a log.
std::string debug(const ClientMessage& message);

// The host's answer to a frame that does not read as a client message:
// an "error" whose text is "undecodable message: " and the reading error.
ServerMessage undecodable_message(const json::Error& error);

}  // namespace corvane::protocol

// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::WorkspaceSnapshot> {
  using T = corvane::protocol::WorkspaceSnapshot;
  // The table below is the wire form of the struct: each entry ties a JSON key to a member through
  // a pointer to member. Renaming a C++ member is harmless as long as the quoted key stays;
  // changing the key breaks peers that use the old one.
  static constexpr std::string_view name = "WorkspaceSnapshot";
  // The helper chosen for each entry decides what a missing key means. `required` makes it an
  // error, while `defaulted` gives the member its default, so a text without "bindings" still
  // reads, with an empty list.
  static constexpr auto members = Table{
      required("project", &T::project),
      optional("former_root", &T::former_root),
      required("objects", &T::objects),
      required("placements", &T::placements),
      required("intents", &T::intents),
      required("sessions", &T::sessions),
      defaulted("bindings", &T::bindings),
      required("project_record", &T::project_record),
      omit_default("machines", &T::machines),
      optional("moved_to", &T::moved_to),
  };
};

// The container may be missing, which stands for the project root; the placements may not, so an
// empty order has to be written as an empty list.
template <>
struct corvane::json::Record<corvane::protocol::SeatOrder> {
  using T = corvane::protocol::SeatOrder;
  static constexpr std::string_view name = "SeatOrder";
  static constexpr auto members = Table{
      optional("container", &T::container),
      required("placements", &T::placements),
  };
};

namespace corvane::protocol::detail {
// The members of a delta, whichever way it holds its records.
template <class T>
constexpr auto delta_members() {
  using namespace corvane::json;
  // These unqualified names are found through the using directive above. The `Record` bodies
  // elsewhere need none, as they are members of `corvane::json` themselves. The table is built
  // once for each `T`, so the keys and their order cannot drift apart between the two delta types.
  return Table{
      required("objects", &T::objects),
      required("removed_objects", &T::removed_objects),
      required("placements", &T::placements),
      required("removed_placements", &T::removed_placements),
      defaulted("bindings", &T::bindings),
      defaulted("removed_bindings", &T::removed_bindings),
      optional("project", &T::project),
      optional("moved_to", &T::moved_to),
      optional("seats", &T::seats),
      optional("machines", &T::machines),
  };
}
}  // namespace corvane::protocol::detail

// Has to come after `delta_members`: a function with a deduced return type cannot be used before
// its definition.
template <>
struct corvane::json::Record<corvane::protocol::WorkspaceDelta> {
  static constexpr std::string_view name = "WorkspaceDelta";
  // Here the objects and placements are plain values; the entries for them in the shared table
  // deduce that from the type of `&T::objects`.
  static constexpr auto members = corvane::protocol::detail::delta_members<corvane::protocol::WorkspaceDelta>();
};

template <>
struct corvane::json::Record<corvane::protocol::SharedDelta> {
  // Deliberately the name of the other type: both produce one wire type, so anything that reports
  // this name speaks of a `WorkspaceDelta` in both cases.
  static constexpr std::string_view name = "WorkspaceDelta";
  // The same keys as above, but the pointers to members lead to lists of shared pointers. The text
  // has to show the records pointed to, as a client reads it back as a `WorkspaceDelta`.
  static constexpr auto members = corvane::protocol::detail::delta_members<corvane::protocol::SharedDelta>();
};

// One partial specialization serves both kinds of delta, and the nested `Record<Delta>` settles
// how "delta" is written. The name leaves out `Delta`, so the two read as one type on the wire.
template <class Delta>
struct corvane::json::Record<corvane::protocol::ProjectDeltaOf<Delta>> {
  using T = corvane::protocol::ProjectDeltaOf<Delta>;
  static constexpr std::string_view name = "ProjectDelta";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("delta", &T::delta),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::MachineInfo> {
  using T = corvane::protocol::MachineInfo;
  static constexpr std::string_view name = "MachineInfo";
  // "host" and "terminal" may be missing and then read as false, while "reachable" must be stated.
  // A sender that does not know whether a machine can be reached cannot leave the question open.
  static constexpr auto members = Table{
      required("project", &T::project),
      required("id", &T::id),
      required("name", &T::name),
      required("folder", &T::folder),
      optional("repository", &T::repository),
      defaulted("host", &T::host),
      required("reachable", &T::reachable),
      optional("last_seen_at", &T::last_seen_at),
      defaulted("terminal", &T::terminal),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::RuntimeInfo> {
  using T = corvane::protocol::RuntimeInfo;
  static constexpr std::string_view name = "RuntimeInfo";
  // "bridges" may be missing, which reads as an empty list, so a reader cannot tell "not said"
  // from "no bridge can start it".
  static constexpr auto members = Table{
      required("id", &T::id),
      required("label", &T::label),
      omit_default("bridges", &T::bridges),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::BridgeInfo> {
  using T = corvane::protocol::BridgeInfo;
  static constexpr std::string_view name = "BridgeInfo";
  // Both flags are required, so the false defaults in the struct apply to values built in code and
  // never stand in for a key that is missing in a text.
  static constexpr auto members = Table{
      required("name", &T::name),
      required("available", &T::available),
      required("terminal", &T::terminal),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::OpenClaim> {
  using T = corvane::protocol::OpenClaim;
  static constexpr std::string_view name = "OpenClaim";
  static constexpr auto members = Table{
      required("claim", &T::claim),
      required("intents", &T::intents),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::DepartedSubtree> {
  using T = corvane::protocol::DepartedSubtree;
  static constexpr std::string_view name = "DepartedSubtree";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      required("placements", &T::placements),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::Floor> {
  using T = corvane::protocol::Floor;
  static constexpr std::string_view name = "Floor";
  // "claims" and "departed" may be missing and then read as empty lists, so a floor written
  // without them can still be read. Position and snapshot are required, as neither makes sense
  // without the other.
  static constexpr auto members = Table{
      required("seq", &T::seq),
      required("snapshot", &T::snapshot),
      defaulted("claims", &T::claims),
      defaulted("departed", &T::departed),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::Hello> {
  using T = corvane::protocol::client::Hello;
  static constexpr std::string_view name = "Hello";
  // A client must state its protocol version; the other members can go without a value. A first
  // connection, with no position and no log, is therefore a valid hello.
  static constexpr auto members = Table{
      required("protocol_version", &T::protocol_version),
      nullable("token", &T::token),
      optional("after", &T::after),
      optional("log", &T::log),
      optional("device", &T::device),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::CreateProject> {
  using T = corvane::protocol::client::CreateProject;
  static constexpr std::string_view name = "CreateProject";
  // `names_a_path()` marks the key as holding a file system path, which the table cannot tell from
  // the string type. "repo" is text of another sort and goes without the mark.
  static constexpr auto members = Table{
      required("name", &T::name),
      required("folder", &T::folder).names_a_path(),
      optional("repo", &T::repo),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::DismissSuggestion> {
  using T = corvane::protocol::client::DismissSuggestion;
  static constexpr std::string_view name = "DismissSuggestion";
  static constexpr auto members = Table{
      required("repo", &T::repo),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::ApplyOps> {
  using T = corvane::protocol::client::ApplyOps;
  static constexpr std::string_view name = "ApplyOps";
  // "ops" is required even when empty, unlike in `SubmitIntent`, where the operations are an extra
  // and their key may be missing.
  static constexpr auto members = Table{
      required("project", &T::project),
      required("ops", &T::ops),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::MoveCanvas> {
  using T = corvane::protocol::client::MoveCanvas;
  static constexpr std::string_view name = "MoveCanvas";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("canvas", &T::canvas),
      required("into", &T::into),
      optional("container", &T::container),
      optional("before", &T::before),
      required("placement", &T::placement),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::MoveProjectToHost> {
  using T = corvane::protocol::client::MoveProjectToHost;
  static constexpr std::string_view name = "MoveProjectToHost";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("into", &T::into),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::SubmitIntent> {
  using T = corvane::protocol::client::SubmitIntent;
  static constexpr std::string_view name = "SubmitIntent";
  // The keys that may be missing mirror what a person can leave out. "references" and "payload"
  // are required: a request without a selection is written with an empty list.
  static constexpr auto members = Table{
      required("project", &T::project),
      optional("canvas", &T::canvas),
      optional("binding", &T::binding),
      defaulted("ops", &T::ops),
      required("references", &T::references),
      defaulted("wanted", &T::wanted),
      required("payload", &T::payload),
      optional("batch", &T::batch),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::SpawnSession> {
  using T = corvane::protocol::client::SpawnSession;
  static constexpr std::string_view name = "SpawnSession";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("canvas", &T::canvas),
      optional("binding", &T::binding),
      optional("runtime", &T::runtime),
      optional("bridge", &T::bridge),
      optional("machine", &T::machine),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::SetLiveMode> {
  using T = corvane::protocol::client::SetLiveMode;
  static constexpr std::string_view name = "SetLiveMode";
  static constexpr auto members = Table{
      required("enabled", &T::enabled),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::Undo> {
  using T = corvane::protocol::client::Undo;
  static constexpr std::string_view name = "Undo";
  static constexpr auto members = Table{
      required("project", &T::project),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::Redo> {
  using T = corvane::protocol::client::Redo;
  static constexpr std::string_view name = "Redo";
  static constexpr auto members = Table{
      required("project", &T::project),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::RevertTurn> {
  using T = corvane::protocol::client::RevertTurn;
  static constexpr std::string_view name = "RevertTurn";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("session", &T::session),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::Restore> {
  using T = corvane::protocol::client::Restore;
  static constexpr std::string_view name = "Restore";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("object", &T::object),
      required("as_of", &T::as_of),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::WatchDirectories> {
  using T = corvane::protocol::client::WatchDirectories;
  static constexpr std::string_view name = "WatchDirectories";
  // Here the path mark sits on a list, so it concerns each string in "paths" and not one value as
  // in `CreateProject`.
  static constexpr auto members = Table{
      required("paths", &T::paths).names_a_path(),
      optional("machine", &T::machine),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::client::FetchTranscript> {
  using T = corvane::protocol::client::FetchTranscript;
  static constexpr std::string_view name = "FetchTranscript";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("session", &T::session),
      optional("before", &T::before),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::ClientMessage> {
  // `tag` is the key that holds the alternative's word, within the same object as its members: an
  // undo is an object with "type" set to "undo" and its "project". No alternative may therefore
  // have a member with the key "type".
  static constexpr std::string_view name = "ClientMessage", tag = "type";
  // The words are the wire names and independent of the C++ names. The entries follow the order of
  // the `std::variant` list; keep them so, to make a missing one easy to spot.
  static constexpr auto variants = Table{
      variant<corvane::protocol::client::Hello>("hello"),
      variant<corvane::protocol::client::CreateProject>("create_project"),
      variant<corvane::protocol::client::DismissSuggestion>("dismiss_suggestion"),
      variant<corvane::protocol::client::ApplyOps>("apply_ops"),
      variant<corvane::protocol::client::MoveCanvas>("move_canvas"),
      variant<corvane::protocol::client::MoveProjectToHost>("move_project_to_host"),
      variant<corvane::protocol::client::SubmitIntent>("submit_intent"),
      variant<corvane::protocol::client::SpawnSession>("spawn_session"),
      variant<corvane::protocol::client::SetLiveMode>("set_live_mode"),
      variant<corvane::protocol::client::Undo>("undo"),
      variant<corvane::protocol::client::Redo>("redo"),
      variant<corvane::protocol::client::RevertTurn>("revert_turn"),
      variant<corvane::protocol::client::Restore>("restore"),
      variant<corvane::protocol::client::WatchDirectories>("watch_directories"),
      variant<corvane::protocol::client::FetchTranscript>("fetch_transcript"),
      variant<corvane::protocol::client::Ping>("ping"),
  };
};

// Covers `Welcome` and `KeptWelcome` with one table, which is what makes both produce the same
// keys. The element types of "snapshots" and "deltas" come from the template arguments.
template <class Snapshot, class Delta>
struct corvane::json::Record<corvane::protocol::server::WelcomeOf<Snapshot, Delta>> {
  using T = corvane::protocol::server::WelcomeOf<Snapshot, Delta>;
  static constexpr std::string_view name = "Welcome";
  // Few keys are required, so a welcome that lacks the others still reads. "log" is given a
  // function in place of a plain default: it is called for each read, so two welcomes without a
  // log do not end up sharing one identity.
  static constexpr auto members = Table{
      required("protocol_version", &T::protocol_version),
      required("snapshots", &T::snapshots),
      defaulted("sessions", &T::sessions),
      required("live_mode", &T::live_mode),
      defaulted("spawn_available", &T::spawn_available),
      optional("bridge", &T::bridge),
      omit_default("bridges", &T::bridges),
      defaulted("runtimes", &T::runtimes),
      defaulted("spawn_runtimes", &T::spawn_runtimes),
      defaulted("machine", &T::machine),
      optional("workspace_dir", &T::workspace_dir),
      defaulted("signed_in", &T::signed_in),
      defaulted("seq", &T::seq),
      defaulted("deltas", &T::deltas),
      defaulted("landed", &T::landed),
      defaulted("log", &T::log, corvane::protocol::default_log_id),
      defaulted("projects", &T::projects),
      defaulted("dismissed", &T::dismissed),
      defaulted("minted", &T::minted),
      omit_default("machines", &T::machines),
      optional("blob_cap", &T::blob_cap),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::ProjectsOrdered> {
  using T = corvane::protocol::server::ProjectsOrdered;
  static constexpr std::string_view name = "ProjectsOrdered";
  static constexpr auto members = Table{
      required("projects", &T::projects),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::SuggestionsDismissed> {
  using T = corvane::protocol::server::SuggestionsDismissed;
  static constexpr std::string_view name = "SuggestionsDismissed";
  static constexpr auto members = Table{
      required("repos", &T::repos),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::ProjectOpened> {
  using T = corvane::protocol::server::ProjectOpened;
  static constexpr std::string_view name = "ProjectOpened";
  static constexpr auto members = Table{
      required("snapshot", &T::snapshot),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::Applied> {
  using T = corvane::protocol::server::Applied;
  static constexpr std::string_view name = "Applied";
  // "seq" may be missing and then reads as 0, which is not a real advance: a client that stores
  // the position has to take care not to step back from a higher one.
  static constexpr auto members = Table{
      required("project", &T::project),
      required("delta", &T::delta),
      optional("cause", &T::cause),
      optional("batch", &T::batch),
      defaulted("seq", &T::seq),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::Refused> {
  using T = corvane::protocol::server::Refused;
  static constexpr std::string_view name = "Refused";
  static constexpr auto members = Table{
      required("batch", &T::batch),
      required("message", &T::message),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::IntentUpdated> {
  using T = corvane::protocol::server::IntentUpdated;
  static constexpr std::string_view name = "IntentUpdated";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("intent", &T::intent),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::SessionUpdated> {
  using T = corvane::protocol::server::SessionUpdated;
  static constexpr std::string_view name = "SessionUpdated";
  static constexpr auto members = Table{
      required("session", &T::session),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::MachineUpdated> {
  using T = corvane::protocol::server::MachineUpdated;
  static constexpr std::string_view name = "MachineUpdated";
  static constexpr auto members = Table{
      required("machine", &T::machine),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::LiveModeChanged> {
  using T = corvane::protocol::server::LiveModeChanged;
  static constexpr std::string_view name = "LiveModeChanged";
  static constexpr auto members = Table{
      required("enabled", &T::enabled),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::HistoryState> {
  using T = corvane::protocol::server::HistoryState;
  static constexpr std::string_view name = "HistoryState";
  static constexpr auto members = Table{
      required("project", &T::project),
      required("can_undo", &T::can_undo),
      required("can_redo", &T::can_redo),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::FileChanged> {
  using T = corvane::protocol::server::FileChanged;
  static constexpr std::string_view name = "FileChanged";
  static constexpr auto members = Table{
      required("object", &T::object),
      required("hash", &T::hash),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::DirectoryChanged> {
  using T = corvane::protocol::server::DirectoryChanged;
  static constexpr std::string_view name = "DirectoryChanged";
  static constexpr auto members = Table{
      required("path", &T::path),
      optional("machine", &T::machine),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::GitChanged> {
  using T = corvane::protocol::server::GitChanged;
  static constexpr std::string_view name = "GitChanged";
  static constexpr auto members = Table{
      required("path", &T::path),
      optional("machine", &T::machine),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::Transcript> {
  using T = corvane::protocol::server::Transcript;
  static constexpr std::string_view name = "Transcript";
  // "entries" may be missing, which reads as an empty page. "status" is required, so that an empty
  // page still comes with its explanation.
  static constexpr auto members = Table{
      required("project", &T::project),
      required("session", &T::session),
      optional("before", &T::before),
      required("status", &T::status),
      optional("path", &T::path),
      defaulted("entries", &T::entries),
      optional("earlier", &T::earlier),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::TranscriptChanged> {
  using T = corvane::protocol::server::TranscriptChanged;
  static constexpr std::string_view name = "TranscriptChanged";
  static constexpr auto members = Table{
      required("session", &T::session),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::server::Error> {
  using T = corvane::protocol::server::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto members = Table{
      required("message", &T::message),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::KeptGreeting> {
  // Carries the name of `ServerMessage` and the same tag key, since the text is meant to be read
  // back as that type.
  static constexpr std::string_view name = "ServerMessage", tag = "type";
  // One entry, whose word must stay equal to the one for `Welcome` in the table below. With a
  // different word the client could not read the host's first message.
  static constexpr auto variants = Table{
      variant<corvane::protocol::server::KeptWelcome>("welcome"),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::ServerMessage> {
  // The key "type" is also used by `ClientMessage`. The two sets of words are separate, so which
  // table applies follows from the direction of the frame, not from its text.
  static constexpr std::string_view name = "ServerMessage", tag = "type";
  // The entries match the alternatives of the variant one to one and in the same order. "pong"
  // belongs to a type without members and needs no `Record`, so its frame consists of the tag
  // alone.
  static constexpr auto variants = Table{
      variant<corvane::protocol::server::Welcome>("welcome"),
      variant<corvane::protocol::server::ProjectsOrdered>("projects_ordered"),
      variant<corvane::protocol::server::SuggestionsDismissed>("suggestions_dismissed"),
      variant<corvane::protocol::server::ProjectOpened>("project_opened"),
      variant<corvane::protocol::server::Applied>("applied"),
      variant<corvane::protocol::server::Refused>("refused"),
      variant<corvane::protocol::server::IntentUpdated>("intent_updated"),
      variant<corvane::protocol::server::SessionUpdated>("session_updated"),
      variant<corvane::protocol::server::MachineUpdated>("machine_updated"),
      variant<corvane::protocol::server::LiveModeChanged>("live_mode_changed"),
      variant<corvane::protocol::server::HistoryState>("history_state"),
      variant<corvane::protocol::server::FileChanged>("file_changed"),
      variant<corvane::protocol::server::DirectoryChanged>("directory_changed"),
      variant<corvane::protocol::server::GitChanged>("git_changed"),
      variant<corvane::protocol::server::Transcript>("transcript"),
      variant<corvane::protocol::server::TranscriptChanged>("transcript_changed"),
      variant<corvane::protocol::server::Error>("error"),
      variant<corvane::protocol::server::Pong>("pong"),
  };
};
