/*
 * Builds checkpoints of a project's state, turns them into JSON and back, and checks that nothing
 * is lost, reordered or wrongly accepted on the way. The path runs from a WorkspaceState through
 * StateCheckpoint::of to to_json, then from_json and into_state, and the tests compare both ends
 * as well as the text between. Two fixtures feed most of this: a state with many kinds of content
 * for the round trips, and a small written checkpoint that the reading tests edit before parsing.
 * Further tests hand-build checkpoints with repeated or mismatched ids to fix how into_state
 * resolves them. The last part covers the JSON forms of the persistent map, set and vector.
 */
#include "corvane/reducer/checkpoint.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/json/json.hpp"
#include "corvane/persistent/json.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer {
namespace checkpoint_test {

using protocol::AgentBinding;
using protocol::BindingId;
using protocol::ClaimId;
using protocol::EditSummary;
using protocol::Geometry;
using protocol::HumanIntent;
using protocol::IntentId;
using protocol::IntentStatus;
using protocol::MachineId;
using protocol::ObjectContent;
using protocol::ObjectId;
using protocol::ObjectKind;
using protocol::ObjectRef;
using protocol::Place;
using protocol::Placement;
using protocol::PlacementId;
using protocol::ProjectId;
using protocol::ProjectMachine;
using protocol::Provenance;
using protocol::SessionId;
using protocol::SessionInfo;
using protocol::Timestamp;
using protocol::TranscriptLink;
using protocol::WorkspaceObject;

const ProjectId kProject("prj_home");
// The expected JSON texts spell this id out, and several tests rely on WorkspaceState::empty
// giving this root the seat plc_top_root0001, so a new value here means changing those literals
// too.
const ObjectId kRoot("obj_root0001");

Provenance by_person() {
  return Provenance{protocol::Actor::human("web"), Timestamp("2024-05-01T10:00:00.000Z"), std::nullopt};
}

// Unlike by_person(), this fills the optional last member, so provenance both with and without it
// goes through the round trip.
Provenance by_agent() {
  return Provenance{protocol::Actor::agent(SessionId("ses-1"), protocol::RuntimeId("claude")),
                    Timestamp("2024-05-01T11:00:00.000Z"), std::string("cli")};
}

// Builds a complete object whose kind is derived from its content, so the two cannot disagree in a
// fixture.
WorkspaceObject object(const char* id, ObjectContent content, const char* label = "") {
  WorkspaceObject o;
  o.id = ObjectId(id);
  o.project = kProject;
  // The kind must be read before content is moved from two lines below.
  o.kind = content.kind();
  o.label = label;
  o.content = std::move(content);
  o.provenance = by_person();
  o.version = 3;
  // This differs from the time in by_person(), so swapping the two timestamps on the way through
  // JSON would show up as an inequality.
  o.updated_at = Timestamp("2024-05-02T09:30:00.000Z");
  return o;
}

// A placement on a canvas (with geometry) or at the top level (without).
Placement placement(const char* id, std::optional<const char*> container, const char* shows) {
  Placement p;
  p.id = PlacementId(id);
  p.project = kProject;
  if (container) p.container = ObjectId(*container);
  p.object = ObjectId(shows);
  // Geometry depends only on whether a container was given, not on what kind of container it is. A
  // caller that seats something in a folder has to reset the geometry itself, as rich_state()
  // does.
  if (container) p.geometry = Geometry{10, 20, 200, 120, 1, 0};
  p.provenance = by_person();
  return p;
}

// The kind comes from the payload, and the canvas is the root in every case. delivered_at stays
// unset even for a delivered status, so the caller fills it in.
HumanIntent intent(const char* id, IntentStatus status, protocol::IntentPayload payload) {
  HumanIntent i;
  i.id = IntentId(id);
  i.project = kProject;
  i.canvas = kRoot;
  // As in object(), the kind is taken before the payload is moved away.
  i.kind = payload.kind();
  i.payload = std::move(payload);
  i.created_at = Timestamp("2024-05-03T08:00:00.000Z");
  i.status = status;
  return i;
}

ObjectRef ref(const char* id, const char* kind, const char* label) {
  return ObjectRef{ObjectId(id), ObjectKind(kind), label, std::nullopt};
}

// Sessions built here differ only in id and connected flag, which lets a test tell which of two
// records under the same key survived.
SessionInfo session(const char* id, bool connected) {
  SessionInfo s;
  s.id = SessionId(id);
  s.runtime = protocol::RuntimeId("claude");
  s.label = "helper";
  s.connected = connected;
  s.started_at = Timestamp("2024-05-01T07:00:00.000Z");
  s.last_seen_at = Timestamp("2024-05-01T07:05:00.000Z");
  s.state = protocol::AgentState::working;
  s.projects = {kProject};
  return s;
}

// A project with something in every field: objects of several kinds,
// placements in several containers (the seat order interleaving them) with a
// group, intents in every status, claims, sessions, bindings, transcript
// links, pins, activity, arrivals, departed subtrees, machines and the
// project record.
WorkspaceState rich_state() {
  // A state made with a root already holds the root object and its top-level seat. The nine
  // objects and nine placements added below therefore give totals of 10 and 10, the figures the
  // round-trip test expects.
  WorkspaceState s = WorkspaceState::empty(kProject, kRoot);

  protocol::CanvasContent board;
  board.emoji = "🧭";
  board.layout = protocol::CanvasLayout{1200.0, std::nullopt, protocol::Overlap::refused, 40.0, true};
  s.objects.set(object("obj_board001", board, "Plans"));
  s.objects.set(object("obj_folder01", protocol::FolderContent{std::string("📁")}, "Notes"));
  s.objects.set(object("obj_text0001", protocol::TextContent::markdown("# Goals\n\nShip *it*."), "Goals"));
  // The same object is seated twice further down, in the folder and on the board, so its
  // appearance count must come out as 2 after a restore.
  s.objects.set(object("obj_text0002", protocol::TextContent{std::nullopt, "raw source", true}, "Raw"));
  s.objects.set(object("obj_code0001", protocol::CodeContent{"int main() {}", "cpp"}, "main"));
  protocol::InkContent ink;
  ink.color = "#224466";
  ink.width = 2.5;
  ink.points = "AAAA";
  s.objects.set(object("obj_ink00001", ink));
  protocol::RelationContent rel;
  rel.from = ObjectId("obj_text0001");
  rel.to = ObjectId("obj_text0002");
  rel.to_project = ProjectId("prj_other");
  rel.kind = protocol::RelationKind("supports");
  rel.dash = protocol::RelationDash::dashed;
  s.objects.set(object("obj_rel00001", rel));
  // The group object has no seat of its own. Two placements on the board refer to it through their
  // group member.
  s.objects.set(object("obj_group001", protocol::GroupContent{}));
  protocol::QuestionContent question;
  question.prompt = "Which one?";
  question.options = {protocol::QuestionOption(std::string("neither")),
                      protocol::QuestionOption(protocol::QuestionCandidate{"goals", ObjectId("obj_text0001")})};
  s.objects.set(object("obj_quest001", question, "Pick"));

  s.placements.insert(placement("plc_board001", "obj_root0001", "obj_board001"));
  // Insertion order is seat order. The containers alternate here (root, board, root, folder,
  // board), so a checkpoint that grouped seats by container would restore a different order.
  Placement goals = placement("plc_text0001", "obj_board001", "obj_text0001");
  goals.group = ObjectId("obj_group001");
  s.placements.insert(goals);
  s.placements.insert(placement("plc_folder01", "obj_root0001", "obj_folder01"));
  Placement raw_in_folder = placement("plc_text0002", "obj_folder01", "obj_text0002");
  // placement() gave this seat a geometry because it has a container, but that container is a
  // folder, not a canvas.
  raw_in_folder.geometry.reset();
  s.placements.insert(raw_in_folder);
  Placement raw = placement("plc_text0003", "obj_board001", "obj_text0002");
  raw.group = ObjectId("obj_group001");
  raw.locked = true;
  s.placements.insert(raw);
  Placement stroke = placement("plc_ink00001", "obj_board001", "obj_ink00001");
  stroke.provenance = by_agent();
  stroke.transient = true;
  s.placements.insert(stroke);
  s.placements.insert(placement("plc_rel00001", "obj_board001", "obj_rel00001"));
  // Apart from the root's own seat, this is the one placement without a container, so a null
  // container and absent geometry are covered too.
  s.placements.insert(placement("plc_code0001", std::nullopt, "obj_code0001"));
  Placement borrowed = placement("plc_quest001", "obj_board001", "obj_quest001");
  borrowed.object_project = ProjectId("prj_other");
  s.placements.insert(borrowed);

  // This intent fills the binding, references, wanted kinds and edits, which the other two leave
  // at their defaults. Its edit names obj_gone0001, which is not among the objects, so an edit has
  // to be kept without looking its target up.
  HumanIntent ask = intent("int_ask00001", IntentStatus::pending, protocol::AskPayload{"tidy this"});
  ask.binding = BindingId("bnd-1");
  ask.references = {ref("obj_text0001", "text", "Goals")};
  ask.wanted = {ObjectKind("code")};
  ask.edits = {EditSummary(protocol::ObjectDeletedEdit{ref("obj_gone0001", "text", "Old")})};
  s.intents.push_back(ask);
  s.intents.push_back(intent("int_ans00001", IntentStatus::claimed,
                             protocol::AnswerPayload{ObjectId("obj_quest001"), "neither", std::nullopt, "because"}));
  HumanIntent done = intent("int_cmd00001", IntentStatus::delivered, protocol::CommandPayload{"review", "--fast"});
  done.delivered_at = Timestamp("2024-05-03T09:00:00.000Z");
  s.intents.push_back(done);

  // The claim ids go in as b then a, so a test can tell key order from insertion order. The second
  // claim has an empty list, which must come back as an entry with no intents, not vanish.
  s.claims.set(ClaimId("clm_b0000001"), {IntentId("int_ans00001")});
  s.claims.set(ClaimId("clm_a0000001"), {});
  s.sessions.set(SessionId("ses-2"), session("ses-2", false));
  s.sessions.set(SessionId("ses-1"), session("ses-1", true));
  // These edits belong to the state itself, separate from the edits carried by the ask intent
  // above.
  s.pending_edits.push_back(EditSummary(protocol::RelationAddedEdit{
      ref("obj_text0001", "text", "Goals"), ref("obj_text0002", "text", "Raw"), "supports"}));
  s.pending_edits.push_back(EditSummary(protocol::ComponentStateSetEdit{
      ref("obj_comp0001", "component_instance", "Card"), "open", json::Value(true)}));
  // Pins and activity receive the same two ids in the same order. The set gives them back sorted,
  // with plc_board001 first, while the vector keeps plc_text0003 first.
  s.pinned.insert(PlacementId("plc_text0003"));
  s.pinned.insert(PlacementId("plc_board001"));
  s.activity.push_back(PlacementId("plc_text0003"));
  s.activity.push_back(PlacementId("plc_board001"));
  s.arrivals.push_back(PlacementId("plc_ink00001"));
  s.bindings.set(BindingId("bnd-2"),
                 AgentBinding{BindingId("bnd-2"), kProject, ObjectId("obj_board001"), std::nullopt, "/src", by_person()});
  s.bindings.set(BindingId("bnd-1"),
                 AgentBinding{BindingId("bnd-1"), kProject, kRoot, SessionId("ses-1"), std::nullopt, by_agent()});
  s.transcripts.set(SessionId("ses-1"),
                    TranscriptLink{SessionId("ses-1"), protocol::RuntimeId("claude"), "/t/1.jsonl", "ab12"});
  s.project_path = "/home/me/proj";
  s.project_repo = "git@example.org:me/proj.git";
  s.project_mark = protocol::ProjectMark(protocol::BuiltMark{"sunset", "P", std::nullopt});
  // The spaces on both sides are deliberate input: if writing or reading trimmed the name, the
  // restored state would no longer equal this one. In the JSON this field appears as project_name.
  s.recorded_name = "  Proj  ";
  // Departed placements are kept in their own map, keyed by the container they left with, and do
  // not enter s.placements. They therefore add nothing to the placement count of 10.
  persistent::Vector<Placement> gone;
  gone.push_back(placement("plc_gone0001", "obj_gone0001", "obj_text0001"));
  gone.push_back(placement("plc_gone0002", "obj_gone0001", "obj_code0001"));
  s.departed.set(ObjectId("obj_gone0001"), gone);
  // An entry with no placements is a distinct state from no entry, and the round trip must
  // preserve it.
  s.departed.set(ObjectId("obj_empty001"), {});
  // Zed comes before Abe, so sorting the machines by name or by id would be noticed.
  s.machines.push_back(ProjectMachine{MachineId("mch_zed00001"), "Zed", "/work", "git@z"});
  s.machines.push_back(ProjectMachine{MachineId("mch_abe00001"), "Abe", "/home", std::nullopt});
  s.moved_to = Place(protocol::place::Machine{MachineId("mch_zed00001"), "Zed"});
  return s;
}

// Turns a range of ids into plain strings, in the range's own order, so that a failed comparison
// prints readable lists and order is part of what is compared.
template <class R>
std::vector<std::string> texts(const R& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text());
  return out;
}

// Does the same as texts() for a list of pairs, reading the first element only. Ids stored inside
// the values play no part in the result.
template <class P>
std::vector<std::string> keys(const P& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) out.push_back(k.text());
  return out;
}

// ---------------------------------------------------------------------------
// From state to checkpoint and back.

TEST(Checkpoint, RichStateComesBackEqualDirectlyAndThroughText) {
  const WorkspaceState s = rich_state();
  ASSERT_TRUE(s.placements.consistent());

  const StateCheckpoint c = StateCheckpoint::of(s, 4711);
  EXPECT_TRUE(c.self_consistent());
  EXPECT_EQ(c.at, 4711);
  // Ten objects and ten placements each include the root that the empty state starts with. The
  // three intents are the pending, claimed and delivered ones.
  EXPECT_EQ(c.counts, (Counts{10, 10, 3}));

  // into_state consumes its checkpoint, so it is given a copy here. c itself is still needed for
  // the text and for the comparison below.
  WorkspaceState direct = StateCheckpoint(c).into_state();
  EXPECT_TRUE(direct == s) << "into_state(of(s)) differs from s";
  EXPECT_TRUE(direct.placements.consistent());
  // The checkpoint stores the list of seats but no appearance counts, so into_state has to rebuild
  // them. They are compared on their own to check that rebuilt index.
  EXPECT_EQ(direct.placements.appearance_counts(), s.placements.appearance_counts());

  const std::string text = c.to_json();
  auto read = StateCheckpoint::from_json(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read == c) << "the checkpoint read back differs from the one written";
  // Writing the parsed checkpoint again must give the same bytes, which pins member order and
  // number formatting as well as the values.
  EXPECT_EQ(read->to_json(), text);
  WorkspaceState through_text = std::move(*read).into_state();
  EXPECT_TRUE(through_text == s) << "the state read back from text differs";
  EXPECT_EQ(through_text.snapshot(), s.snapshot());
  EXPECT_EQ(through_text.floor_at(4711), s.floor_at(4711));
  // The restored state has its indexes: queries over the seats answer alike.
  EXPECT_EQ(through_text.seat_list(ObjectId("obj_board001")), s.seat_list(ObjectId("obj_board001")));
  // obj_text0002 is shown by plc_text0002 in the folder and by plc_text0003 on the board. The
  // departed placements are not counted.
  EXPECT_EQ(through_text.placements.appearances(ObjectId("obj_text0002")), 2u);
}

TEST(Checkpoint, ListsFollowTheStatesOrders) {
  WorkspaceState s = rich_state();
  // The seat order changes after insertion; the maps were filled out of key
  // order above.
  s.placements.move(PlacementId("plc_code0001"), PlacementId("plc_top_root0001"));
  const StateCheckpoint c = StateCheckpoint::of(s, 1);

  EXPECT_EQ(keys(c.placements), texts(s.placements.order()));
  EXPECT_EQ(keys(c.placements).front(), "plc_code0001");
  EXPECT_EQ(keys(c.claims), (std::vector<std::string>{"clm_a0000001", "clm_b0000001"}));
  EXPECT_EQ(keys(c.sessions), (std::vector<std::string>{"ses-1", "ses-2"}));
  EXPECT_EQ(keys(c.bindings), (std::vector<std::string>{"bnd-1", "bnd-2"}));
  EXPECT_EQ(keys(c.departed), (std::vector<std::string>{"obj_empty001", "obj_gone0001"}));
  EXPECT_EQ(texts(c.pinned), (std::vector<std::string>{"plc_board001", "plc_text0003"}));
  EXPECT_EQ(texts(c.activity), (std::vector<std::string>{"plc_text0003", "plc_board001"}));
  // Machines are a plain list, so the first one inserted stays first although Abe would sort
  // before Zed.
  EXPECT_EQ(c.machines.front().name, "Zed");
  const std::vector<std::string> object_ids = keys(c.objects);
  EXPECT_TRUE(std::is_sorted(object_ids.begin(), object_ids.end()));

  // The seat order survives text exactly.
  auto back = StateCheckpoint::from_json(c.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::move(*back).into_state().placements.order(), s.placements.order());
}

// The smallest state with a root: one object and one seat. It checks that into_state restores
// exactly that seat and does not add a second one for the root on its own account.
TEST(Checkpoint, FreshProjectWithRootComesBackWithItsOneSeat) {
  const WorkspaceState s = WorkspaceState::empty(kProject, kRoot);
  auto back = StateCheckpoint::from_json(StateCheckpoint::of(s, 0).to_json());
  ASSERT_TRUE(back) << back.error().message;
  const WorkspaceState restored = std::move(*back).into_state();
  EXPECT_EQ(restored.snapshot(), s.snapshot());
  EXPECT_EQ(texts(restored.placements.order()), (std::vector<std::string>{"plc_top_root0001"}));
  EXPECT_EQ(restored.placements.appearances(kRoot), 1u);
  EXPECT_EQ(restored.former_root, kRoot);
}

// Hand-builds lists in which ids repeat, which a checkpoint taken from a state's maps and sets
// would not contain, and fixes the outcome: maps keep the last value, sets collapse repeats and
// vectors keep them.
TEST(Checkpoint, IntoStateResolvesRepeatsAsInsertionWould) {
  StateCheckpoint c;
  c.project = kProject;
  const Placement first = placement("plc_twice001", "obj_board001", "obj_text0001");
  const Placement other = placement("plc_other001", "obj_board001", "obj_text0001");
  const Placement later = placement("plc_twice001", "obj_board001", "obj_text0002");
  // The three pairs hold two distinct ids. plc_twice001 takes seat one, plc_other001 seat two, and
  // the third pair replaces the value in seat one without moving it.
  c.placements = {{first.id, first}, {other.id, other}, {later.id, later}};
  const WorkspaceObject a = object("obj_dup00001", protocol::CodeContent{"a", std::nullopt});
  const WorkspaceObject b = object("obj_dup00001", protocol::CodeContent{"b", std::nullopt});
  c.objects = {{a.id, a}, {b.id, b}};
  c.sessions = {{SessionId("ses-1"), session("ses-1", false)}, {SessionId("ses-1"), session("ses-1", true)}};
  c.pinned = {PlacementId("plc_b"), PlacementId("plc_a"), PlacementId("plc_b")};
  c.activity = {PlacementId("plc_a"), PlacementId("plc_a")};
  // Keys are taken from the pairs, never from the values.
  c.bindings = {{BindingId("bnd-key"), AgentBinding{BindingId("bnd-inner"), kProject, kRoot, {}, {}, by_person()}}};
  // The lists hold two objects and three placements, so these counts match neither their length
  // before repeats are resolved nor, for the sum of both, anything into_state checks.
  c.counts = Counts{1, 2, 0};  // of no concern to into_state
  EXPECT_FALSE(c.self_consistent());

  const WorkspaceState s = std::move(c).into_state();
  EXPECT_EQ(texts(s.placements.order()), (std::vector<std::string>{"plc_twice001", "plc_other001"}))
      << "a repeated id keeps the seat of its first occurrence";
  ASSERT_NE(s.placements.get(PlacementId("plc_twice001")), nullptr);
  EXPECT_EQ(*s.placements.get(PlacementId("plc_twice001")), later) << "the later placement wins";
  // Before the repeat is resolved, obj_text0001 is shown by two placements. Replacing plc_twice001
  // must take one appearance away from it and give one to obj_text0002, leaving one each.
  EXPECT_EQ(s.placements.appearances(ObjectId("obj_text0001")), 1u);
  EXPECT_EQ(s.placements.appearances(ObjectId("obj_text0002")), 1u);
  EXPECT_TRUE(s.placements.consistent());
  EXPECT_EQ(s.objects.size(), 1u);
  EXPECT_EQ(s.objects.find(ObjectId("obj_dup00001"))->content,
            ObjectContent(protocol::CodeContent{"b", std::nullopt}));
  EXPECT_TRUE(s.sessions.find(SessionId("ses-1"))->connected) << "the later session wins";
  EXPECT_EQ(texts(s.pinned), (std::vector<std::string>{"plc_a", "plc_b"}));
  EXPECT_EQ(texts(s.activity), (std::vector<std::string>{"plc_a", "plc_a"})) << "vectors keep duplicates";
  EXPECT_NE(s.bindings.find(BindingId("bnd-key")), nullptr);
  EXPECT_EQ(s.bindings.find(BindingId("bnd-inner")), nullptr);
}

TEST(Checkpoint, ARecordNamingAnotherIdInsideTakesItsPairsKey) {
  // Only a damaged or hand-made checkpoint holds such pairs; the key is the
  // id every query answers, so the placement can still be removed.
  StateCheckpoint c;
  c.project = kProject;
  const WorkspaceObject card = object("obj_inner01", protocol::CodeContent{"c", std::nullopt});
  const WorkspaceObject board = object("obj_board001", protocol::CanvasContent{});
  c.objects = {{ObjectId("obj_board001"), board}, {ObjectId("obj_key0001"), card}};
  const Placement top = placement("plc_board001", std::nullopt, "obj_board001");
  // The placement points at obj_key0001, the pair's key, and not at the id written inside the
  // card. Its own inner id, plc_inner01, differs from its key as well.
  const Placement shown = placement("plc_inner01", "obj_board001", "obj_key0001");
  c.placements = {{top.id, top}, {PlacementId("plc_key0001"), shown}};
  c.sessions = {{SessionId("ses-key"), session("ses-inner", true)}};
  c.bindings = {{BindingId("bnd-key"), AgentBinding{BindingId("bnd-inner"), kProject, ObjectId("obj_board001"),
                                                    {}, {}, by_person()}}};

  WorkspaceState s = std::move(c).into_state();
  // From here on the inner ids are gone: the placement, object, binding and session each report
  // the key they were stored under.
  EXPECT_EQ(texts(s.placements_of(ObjectId("obj_key0001"))), (std::vector<std::string>{"plc_key0001"}));
  EXPECT_EQ(s.placements.get(PlacementId("plc_key0001"))->id, PlacementId("plc_key0001"));
  EXPECT_EQ(s.object(ObjectId("obj_key0001"))->id, ObjectId("obj_key0001"));
  EXPECT_EQ(s.bindings.find(BindingId("bnd-key"))->id, BindingId("bnd-key"));
  EXPECT_EQ(s.sessions.find(SessionId("ses-key"))->id, SessionId("ses-key"));

  // Removing by key exercises the indexes as well as the map. If the seat still carried its inner
  // id, a lookup by one id and an erase by the other could leave the indexes disagreeing.
  const protocol::WorkspaceOp removal = protocol::ops::RemovePlacement{.id = PlacementId("plc_key0001")};
  ASSERT_TRUE(s.validate(removal).has_value());
  // validate_batch judges the recorded delta against the state it started from, so that state has
  // to be copied before apply_op changes s.
  const WorkspaceState before = s;
  protocol::WorkspaceDelta delta;
  s.apply_op(removal, protocol::Actor::human("web"), Timestamp("2024-05-02T09:31:00.000Z"), &delta);
  EXPECT_TRUE(s.validate_batch(delta, before).has_value());
  EXPECT_TRUE(s.placements_of(ObjectId("obj_key0001")).empty());
  // Only the board's own top-level seat is left.
  EXPECT_EQ(s.placements.size(), 1u);
  EXPECT_TRUE(s.placements.consistent());
}

// Shifts one count at a time by one in either direction. This shows that each of the three is
// compared with its own list, and that too high is caught as well as too low.
TEST(Checkpoint, SelfConsistentComparesEachCountWithItsList) {
  const StateCheckpoint c = StateCheckpoint::of(rich_state(), 9);
  ASSERT_TRUE(c.self_consistent());
  struct Case {
    const char* name;
    // A pointer to member lets one loop body alter whichever count the case names.
    std::uint64_t Counts::*count;
    std::int64_t delta;
  };
  const Case cases[] = {
      {"objects one more", &Counts::objects, +1},       {"objects one less", &Counts::objects, -1},
      {"placements one more", &Counts::placements, +1}, {"placements one less", &Counts::placements, -1},
      {"intents one more", &Counts::intents, +1},       {"intents one less", &Counts::intents, -1},
  };
  for (const Case& k : cases) {
    StateCheckpoint changed = c;
    // Converting -1 to an unsigned 64-bit number gives 2^64 - 1, and unsigned addition wraps
    // around, so adding it subtracts one: 10 objects become 9.
    changed.counts.*k.count += static_cast<std::uint64_t>(k.delta);
    EXPECT_FALSE(changed.self_consistent()) << k.name;
    // Reading does not enforce the counts. A caller that cares about them has to ask
    // self_consistent() after from_json has succeeded.
    EXPECT_TRUE(StateCheckpoint::from_json(changed.to_json())) << k.name << ": such a checkpoint still reads";
  }
}

// ---------------------------------------------------------------------------
// The written form.

TEST(CheckpointText, EmptyProjectWritesEveryMemberInOrder) {
  const StateCheckpoint c = StateCheckpoint::of(WorkspaceState::empty(kProject, std::nullopt), 0);
  EXPECT_EQ(c.to_json(),
            R"({"at":0,"project":"prj_home","former_root":null,)"
            R"("counts":{"objects":0,"placements":0,"intents":0},)"
            R"("objects":[],"placements":[],"intents":[],"claims":[],"sessions":[],)"
            R"("pending_edits":[],"pinned":[],"activity":[],"arrivals":[],"bindings":[],)"
            R"("transcripts":[],"project_path":null,"project_repo":null,"project_mark":null,)"
            R"("project_name":null,"departed":[],"machines":[],"moved_to":null})");
}

// Fixes the layout of the keyed lists with real entries: sorted claims, repeated arrivals, and a
// departed entry whose value is itself a list.
TEST(CheckpointText, PairsAreTwoElementArraysKeyFirst) {
  WorkspaceState s = WorkspaceState::empty(kProject, kRoot);
  s.claims.set(ClaimId("clm_z0000001"), {IntentId("int_a0000001"), IntentId("int_b0000001")});
  s.claims.set(ClaimId("clm_a0000001"), {});
  s.pinned.insert(PlacementId("plc_top_root0001"));
  s.activity.push_back(PlacementId("plc_top_root0001"));
  s.arrivals.push_back(PlacementId("plc_x"));
  s.arrivals.push_back(PlacementId("plc_x"));
  const Placement away = placement("plc_away0001", "obj_gone0001", "obj_x0000001");
  s.departed.set(ObjectId("obj_gone0001"), {away});
  const ProjectMachine machine{MachineId("mch_m0000001"), "Box", "/srv", std::nullopt};
  s.machines.push_back(machine);
  s.recorded_name = "Home";
  s.moved_to = Place(protocol::place::Cloud{});

  const WorkspaceObject& root = *s.objects.find(kRoot);
  const Placement& top = *s.placements.get(PlacementId("plc_top_root0001"));
  // Nested records are inserted through json::to_text, so this text pins the frame around them and
  // not their own fields. Those references point into s, which is not modified after they are
  // taken.
  const std::string expected =
      R"({"at":-3,"project":"prj_home","former_root":"obj_root0001",)"
      R"("counts":{"objects":1,"placements":1,"intents":0},)"
      R"("objects":[["obj_root0001",)" + json::to_text(root) + R"(]],)" +
      R"("placements":[["plc_top_root0001",)" + json::to_text(top) + R"(]],)" +
      R"("intents":[],"claims":[["clm_a0000001",[]],["clm_z0000001",["int_a0000001","int_b0000001"]]],)"
      R"("sessions":[],"pending_edits":[],"pinned":["plc_top_root0001"],"activity":["plc_top_root0001"],)"
      R"("arrivals":["plc_x","plc_x"],"bindings":[],"transcripts":[],"project_path":null,)"
      R"("project_repo":null,"project_mark":null,"project_name":"Home",)"
      R"("departed":[["obj_gone0001",[)" + json::to_text(away) + R"(]]],)" +
      R"("machines":[)" + json::to_text(machine) + R"(],"moved_to":{"place":"cloud"}})";
  EXPECT_EQ(StateCheckpoint::of(s, -3).to_json(), expected);
}

// Covers both ends of the range. The largest value, 2^63 - 1, cannot be held exactly by a double,
// so the test would fail if numbers passed through floating point while being read.
TEST(CheckpointText, SequenceNumbersAreSigned64Bit) {
  for (const std::int64_t at : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min()}) {
    StateCheckpoint c;
    c.project = kProject;
    c.at = at;
    auto back = StateCheckpoint::from_json(c.to_json());
    ASSERT_TRUE(back) << at;
    EXPECT_EQ(back->at, at);
  }
}

// ---------------------------------------------------------------------------
// Reading.

// The written form of a small checkpoint, as a parsed value to take apart.
json::Value written() {
  WorkspaceState s = WorkspaceState::empty(kProject, kRoot);
  s.machines.push_back(ProjectMachine{MachineId("mch_m0000001"), "Box", "/srv", std::nullopt});
  s.transcripts.set(SessionId("ses-1"), TranscriptLink{SessionId("ses-1"), protocol::RuntimeId("r"), "/t", "00"});
  s.project_path = "/p";
  s.moved_to = Place(protocol::place::Cloud{});
  return json::to_value(StateCheckpoint::of(s, 12));
}

// Works on its own copy, so the caller's value stays whole. A key that does not occur leaves the
// value unchanged instead of failing.
json::Value without(json::Value v, std::string_view key) {
  std::erase_if(v.as_object().members(), [&](const auto& m) { return m.first == key; });
  return v;
}

TEST(CheckpointRead, EachRequiredMemberIsNamedWhenMissing) {
  for (const char* key : {"at", "project", "counts", "objects", "placements", "intents", "claims", "sessions",
                          "pending_edits", "pinned", "activity", "arrivals", "bindings", "departed"}) {
    auto r = StateCheckpoint::from_json(json::write(without(written(), key)));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`") << key;
  }
  // The message gives the bare field name without a path, so a lost counts.objects reads the same
  // as a lost objects list. The added "counts." text tells them apart in test output.
  for (const char* key : {"objects", "placements", "intents"}) {
    json::Value v = written();
    json::Value& counts = *v.as_object().find("counts");
    // without() receives a copy of counts before the assignment overwrites it, so reading and
    // writing the same value here does no harm.
    counts = without(counts, key);
    auto r = StateCheckpoint::from_json(json::write(v));
    ASSERT_FALSE(r) << "counts." << key;
    EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`") << "counts." << key;
  }
}

// Separates two kinds of leniency: transcripts and machines become empty lists when absent, while
// the six optional members become unset when absent or null.
TEST(CheckpointRead, DefaultedAndOptionalMembersMayBeMissingOrNull) {
  auto r = StateCheckpoint::from_json(json::write(without(without(written(), "transcripts"), "machines")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->transcripts.empty());
  EXPECT_TRUE(r->machines.empty());

  const char* optional_keys[] = {"former_root", "project_path", "project_repo",
                                 "project_mark", "project_name", "moved_to"};
  json::Value missing = written();
  json::Value nulls = written();
  for (const char* key : optional_keys) {
    missing = without(missing, key);
    *nulls.as_object().find(key) = nullptr;
  }
  for (const json::Value& v : {missing, nulls}) {
    r = StateCheckpoint::from_json(json::write(v));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->former_root);
    EXPECT_FALSE(r->project_path);
    EXPECT_FALSE(r->moved_to);
    // The fixture's one machine must still be there, which shows that dropping the optional
    // members did not disturb the others.
    EXPECT_EQ(r->machines.size(), 1u);
  }
}

TEST(CheckpointRead, UnknownMembersAreSkippedWhateverTheirValue) {
  json::Value v = written();
  v.as_object().emplace("zeta", json::Value(json::Array{json::Value(1), json::Value(json::Object{{"x", nullptr}})}));
  auto& members = v.as_object().members();
  // This puts an unknown member ahead of "at", so the reader has to skip one before it has seen
  // any member it knows.
  members.insert(members.begin(), {"alpha", json::Value("anything")});
  v.as_object().find("counts")->as_object().emplace("extra", json::Value(true));
  auto r = StateCheckpoint::from_json(json::write(v));
  ASSERT_TRUE(r) << r.error().message;
  // Writing the result again must give the untouched fixture, so the unknown members are dropped
  // and not carried along.
  EXPECT_EQ(json::to_value(*r), written());
}

// Each case damages the good text in one place and expects the exact message. Wrong JSON types
// give "invalid type", while integers that do not fit the target give "invalid value".
TEST(CheckpointRead, RefusalsCarryTheReadersSentences) {
  const std::string good = json::write(written());
  // Replaces the first occurrence only. The check inside is EXPECT_NE because a fatal assertion
  // cannot be used in a function that returns a value, and the guard after it keeps replace() from
  // being called with npos, which would throw.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The integer case uses 2^63, one more than the largest signed 64-bit value. It is still a whole
  // number, hence "invalid value", unlike 12.5, which is refused for its type.
  const Case cases[] = {
      {"objects twice", replace(R"("objects":[)", R"("objects":[],"objects":[)"), "duplicate field `objects`"},
      {"a count twice", replace(R"("intents":0})", R"("intents":0,"intents":0})"), "duplicate field `intents`"},
      {"not an object", "[1,2]", "invalid type: sequence, expected struct StateCheckpoint"},
      {"counts not an object", replace(R"("counts":{"objects":1,"placements":1,"intents":0})", R"("counts":5)"),
       "invalid type: integer `5`, expected struct Counts"},
      {"at as text", replace(R"("at":12)", R"("at":"12")"), "invalid type: string \"12\", expected i64"},
      {"at beyond i64", replace(R"("at":12)", R"("at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"at as float", replace(R"("at":12)", R"("at":12.5)"), "invalid type: floating point `12.5`, expected i64"},
      {"negative count", replace(R"("intents":0})", R"("intents":-1})"), "invalid value: integer `-1`, expected u64"},
      {"required list null", replace(R"("pinned":[])", R"("pinned":null)"), "invalid type: null, expected a sequence"},
      {"project null", replace(R"("project":"prj_home")", R"("project":null)"), "invalid type: null, expected a string"},
      {"pair of three", replace(R"("bindings":[])", R"("bindings":[["b",1,2]])"),
       "invalid length 3, expected a tuple of size 2"},
      {"pair not an array", replace(R"("claims":[])", R"("claims":[{"clm_1":[]}])"),
       "invalid type: map, expected a tuple of size 2"},
      {"departed list not placements", replace(R"("departed":[])", R"("departed":[["obj_1",[7]]])"),
       "invalid type: integer `7`, expected struct Placement"},
  };
  for (const Case& k : cases) {
    auto r = StateCheckpoint::from_json(k.text);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message, k.error) << k.name;
  }
  // Dropping the final closing brace leaves incomplete JSON. Only the refusal is checked here, not
  // its wording.
  EXPECT_FALSE(StateCheckpoint::from_json(good.substr(0, good.size() - 1))) << "cut short";
}

// Goes through the generic json::to_text and json::from_text instead of the checkpoint's own
// to_json and from_json, so the type also works as a value inside another structure.
TEST(CheckpointRead, EmbedsInAnotherRecordThroughItsCodec) {
  const StateCheckpoint c = StateCheckpoint::of(rich_state(), 77);
  const std::map<std::string, StateCheckpoint> payload{{"state", c}};
  auto back = json::from_text<std::map<std::string, StateCheckpoint>>(json::to_text(payload));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->at("state") == c);
}

// ---------------------------------------------------------------------------
// JSON forms of the persistent collections.

enum class Tone { warm, cool };

}  // namespace checkpoint_test
}  // namespace corvane::reducer

// A specialization has to be declared in a namespace that encloses the primary template, which
// lives in corvane::json. That is why the test namespaces are closed before it and opened again
// afterwards.
template <>
struct corvane::json::Enum<corvane::reducer::checkpoint_test::Tone> {
  static constexpr std::string_view name = "Tone";
  static constexpr auto words = std::array{word(corvane::reducer::checkpoint_test::Tone::warm, "warm"),
                                           word(corvane::reducer::checkpoint_test::Tone::cool, "cool")};
};

namespace corvane::reducer {
namespace checkpoint_test {

// A persistent map is written as a JSON object keyed by id, unlike the checkpoint's own keyed
// lists, which are arrays of pairs. Sets are written as sorted arrays, and repeats are dropped
// when they are read.
TEST(PersistentJson, CollectionsWriteLikeTheirStandardCounterparts) {
  persistent::Map<ObjectId, persistent::Vector<int>> map;
  map.set(ObjectId("obj_b"), {2, 1});
  map.set(ObjectId("obj_a"), {});
  const persistent::Set<std::string> words{"pear", "apple"};
  const persistent::Set<Tone> tones{Tone::cool, Tone::warm};

  EXPECT_EQ(json::to_text(map), R"({"obj_a":[],"obj_b":[2,1]})");
  EXPECT_EQ(json::to_text(words), R"(["apple","pear"])");
  // The order follows the enumerators, warm before cool, and not the words, since "cool" would
  // come first alphabetically.
  EXPECT_EQ(json::to_text(tones), R"(["warm","cool"])");
  EXPECT_EQ(*json::from_text<decltype(map)>(json::to_text(map)), map);
  EXPECT_EQ(*json::from_text<persistent::Set<std::string>>(R"(["pear","apple","pear"])"), words);
  EXPECT_EQ(*json::from_text<persistent::Set<Tone>>(R"(["cool","warm"])"), tones);
  EXPECT_EQ(json::from_text<decltype(map)>(R"({"obj_a":[1,"x"]})").error().message,
            "invalid type: string \"x\", expected i32");
  EXPECT_EQ(json::from_text<persistent::Set<std::string>>("{}").error().message,
            "invalid type: map, expected a sequence");
}

}  // namespace checkpoint_test
}  // namespace corvane::reducer
