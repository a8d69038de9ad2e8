// A client greeted with the changes it missed, applied the way a client
// applies them to the snapshots it kept, sees what a client greeted with
// fresh snapshots sees. Histories are generated: seeded batches of people
// and agents, through the host, over two projects.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;
using testing::canvas;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::Writer;

// ---- what a client does with a delta ------------------------------------

template <class Record, class Id>
void upsert(std::vector<Record>& records, Record record, Id Record::*id) {
  // The pointer to member serves both to read the new record's id and as the projection of the
  // search, so one template covers objects, placements and bindings. A known record is replaced
  // where it stands and a new one goes to the end; for placements that position matters, because
  // it is their order within a container.
  const auto at = std::ranges::find(records, record.*id, id);
  if (at == records.end()) {
    records.push_back(std::move(record));
  } else {
    *at = std::move(record);
  }
}

// An id that is not held removes nothing. The reference must not point into the records
// themselves, since erase_if moves elements while it is still comparing.
template <class Record, class Id>
void drop(std::vector<Record>& records, const Id& gone, Id Record::*id) {
  std::erase_if(records, [&](const Record& record) { return record.*id == gone; });
}

// Records are replaced whole or added; removed ids go; a seat order puts the
// named items of its container in the slots that container's items hold.
void apply(WorkspaceSnapshot& snapshot, const WorkspaceDelta& delta) {
  // Additions come before removals, so an id named in both ends up gone. Both come before the seat
  // orders, which may name placements added here and must count slots only over the items that
  // remain.
  for (const WorkspaceObject& object : delta.objects) upsert(snapshot.objects, object, &WorkspaceObject::id);
  for (const ObjectId& id : delta.removed_objects) drop(snapshot.objects, id, &WorkspaceObject::id);
  for (const Placement& placement : delta.placements) upsert(snapshot.placements, placement, &Placement::id);
  for (const PlacementId& id : delta.removed_placements) drop(snapshot.placements, id, &Placement::id);
  for (const AgentBinding& binding : delta.bindings) upsert(snapshot.bindings, binding, &AgentBinding::id);
  for (const BindingId& id : delta.removed_bindings) drop(snapshot.bindings, id, &AgentBinding::id);
  // An absent member means unchanged. A machine list that is present but empty does replace the
  // old one and so clears it.
  if (delta.project) snapshot.project_record = *delta.project;
  if (delta.machines) snapshot.machines = *delta.machines;
  if (delta.moved_to) snapshot.moved_to = *delta.moved_to;
  for (const SeatOrder& order : delta.seats.value_or(std::vector<SeatOrder>{})) {
    // Example: the list A, B, C, D with B in another container gives slots 0, 2, 3 and items A, C,
    // D. An order naming D, A makes ordered D, A, C, and writing that back into the slots gives D,
    // B, A, C, with B untouched.
    std::vector<std::size_t> slots;
    std::vector<Placement> items;
    for (std::size_t i = 0; i < snapshot.placements.size(); ++i) {
      if (snapshot.placements[i].container != order.container) continue;
      slots.push_back(i);
      items.push_back(snapshot.placements[i]);
    }
    std::vector<Placement> ordered;
    // A placement named in the order but not held in this container is passed over.
    for (const PlacementId& id : order.placements) {
      if (auto it = std::ranges::find(items, id, &Placement::id); it != items.end()) ordered.push_back(*it);
    }
    // Items the order does not name follow in their present order. Each item is thus either named
    // or appended, so with unique ids ordered has an entry for every slot and the indexing below
    // stays in range.
    for (const Placement& item : items) {
      if (std::ranges::find(order.placements, item.id) == order.placements.end()) ordered.push_back(item);
    }
    for (std::size_t i = 0; i < slots.size(); ++i) snapshot.placements[slots[i]] = ordered[i];
  }
}

// What a client shows: records by id, each container's items in order.
std::string shown(const WorkspaceSnapshot& snapshot) {
  std::string out;
  const auto line = [&out](const auto& record) { out += json::to_text(record) + "\n"; };
  line(snapshot.project);
  line(snapshot.former_root);
  // Sorted copies, because upsert appends new records and their position in the list is therefore
  // no part of the comparison.
  std::vector<WorkspaceObject> objects = snapshot.objects;
  std::ranges::sort(objects, {}, &WorkspaceObject::id);
  for (const auto& object : objects) line(object);
  // Placements are grouped but not sorted: their order within a container is compared, while the
  // way items of different containers interleave drops out. Items without a container form a group
  // of their own.
  std::map<std::optional<ObjectId>, std::vector<Placement>> by_container;
  for (const Placement& placement : snapshot.placements) by_container[placement.container].push_back(placement);
  for (const auto& [container, items] : by_container) {
    out += "in " + (container ? container->text() : std::string("the top level")) + ":\n";
    for (const Placement& item : items) line(item);
  }
  std::vector<AgentBinding> bindings = snapshot.bindings;
  std::ranges::sort(bindings, {}, &AgentBinding::id);
  for (const auto& binding : bindings) line(binding);
  // Machines, intents and sessions are written in the order they stand. apply leaves intents and
  // sessions alone, so they match only if they are the same in both greetings.
  for (const auto& machine : snapshot.machines) line(machine);
  line(snapshot.project_record);
  line(snapshot.moved_to);
  for (const auto& intent : snapshot.intents) line(intent);
  for (const auto& session : snapshot.sessions) line(session);
  return out;
}

// ---- the generator ---------------------------------------------------------

class History {
 public:
  // Keeps a reference, so the host must outlive the history. The seed fixes the stream of draws,
  // and one instance is used for both calls to grow so that its counter carries on and no id comes
  // twice.
  History(Host& host, std::uint32_t seed) : host_(host), rng_(seed) {}

  // Applies `steps` generated batches; the ones the rules refuse are dropped.
  void grow(std::size_t steps) {
    for (std::size_t i = 0; i < steps; ++i) {
      // The order is read again at each step because an earlier batch may have moved a project.
      // The batch is likewise proposed from the state it will be applied to, so the ids it picks
      // exist there.
      const ProjectId project = host_.stores().order()[pick(host_.stores().size())];
      Ops batch = propose(host_.store(project).value()->state().snapshot());
      // The kind of change drawn had nothing to act on. The step still counts, so steps is an
      // upper limit on the batches sent.
      if (batch.empty()) continue;
      Effects effects;
      const Actor actor = chance(70) ? Actor::human("web") : Actor::agent(SessionId("s-gen"), RuntimeId("codex"));
      (void)host_.apply_ops(project, actor, batch, std::nullopt, effects);
    }
  }

 private:
  // n must be at least 1, since 0 - 1 wraps round; propose therefore checks a list for being empty
  // before drawing from it.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(70) holds for 0 to 69.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }
  // Gives g1, g2 and so on. The ids the test writes by hand, such as obj_first, do not have this
  // form and so cannot clash.
  std::string fresh() { return "g" + std::to_string(++counter_); }
  Geometry somewhere() {
    return Geometry{.x = static_cast<double>(pick(900)), .y = static_cast<double>(pick(900)), .width = 120,
                    .height = 60};
  }

  // Draws one kind of change and fills it from the snapshot. The batch is only a proposal and may
  // break the host's rules.
  Ops propose(const WorkspaceSnapshot& s) {
    std::vector<ObjectId> canvases, cards;
    for (const WorkspaceObject& object : s.objects) {
      if (object.content.holds<CanvasContent>()) canvases.push_back(object.id);
      if (object.content.holds<TextContent>()) cards.push_back(object.id);
    }
    // Only placements inside a container are moved or removed below; those at the top level take
    // part in reordering alone.
    std::vector<Placement> on_canvas;
    for (const Placement& placement : s.placements) {
      if (placement.container) on_canvas.push_back(placement);
    }
    // Must come first: several cases below draw from canvases without checking. The extra 5
    // percent adds further canvases, so cards and groups spread over more than one container.
    if (canvases.empty() || chance(5)) {
      const std::string id = fresh();
      return {Op::CreateObject{.id = ObjectId("obj_" + id), .label = "Canvas " + id, .content = CanvasContent{},
                               .placement = PlacementRequest{.id = PlacementId("plc_" + id)}}};
    }
    // Fourteen equal draws: 0 to 2 make a card, so that cards outpace the single draw that deletes
    // them, and 13 falls to the default.
    switch (pick(14)) {
      case 0:
      case 1:
      case 2: {
        const std::string id = fresh();
        return {Op::CreateObject{
            .id = ObjectId("obj_" + id), .label = "card " + id, .content = TextContent{.text = "note " + id},
            .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = one_of(canvases),
                                          .geometry = chance(80) ? std::optional(somewhere()) : std::nullopt}}};
      }
      case 3:
        if (cards.empty()) return {};
        // The text is new each time, while the label is sent in only half of the updates, so the
        // delta has to carry records changed in one member or in two.
        return {Op::UpdateObject{.id = one_of(cards), .content = TextContent{.text = "changed " + fresh()},
                                 .label = chance(50) ? std::optional<std::string>("renamed") : std::nullopt}};
      case 4:
        if (cards.empty()) return {};
        return {Op::DeleteObject{.id = one_of(cards)}};
      case 5:
        if (on_canvas.empty()) return {};
        return {Op::MovePlacement{.id = one_of(on_canvas).id, .geometry = somewhere()}};
      case 6:
        if (cards.empty()) return {};
        // The card may already have a placement, even on this same canvas, so one object can be
        // held by several placements.
        return {Op::PlaceObject{.id = PlacementId("plc_" + fresh()), .object = one_of(cards),
                                .container = one_of(canvases), .geometry = somewhere()}};
      case 7:
        if (on_canvas.empty()) return {};
        return {Op::RemovePlacement{.id = one_of(on_canvas).id}};
      case 8: {  // reorder within a container
        if (s.placements.size() < 2) return {};
        const Placement& moving = one_of(s.placements);
        std::vector<PlacementId> neighbours;
        for (const Placement& other : s.placements) {
          // Two absent containers count as equal, so top-level items are neighbours of each other.
          // Leaving out the moving item keeps before from naming it.
          if (other.container == moving.container && other.id != moving.id) neighbours.push_back(other.id);
        }
        std::optional<PlacementId> before;
        if (!neighbours.empty() && chance(80)) before = one_of(neighbours);
        return {Op::MoveSeat{.placement = moving.id, .before = before}};
      }
      case 9: {
        if (!s.bindings.empty() && chance(40)) {
          // A binding with a session is detached; one without is either ended or given a new
          // session. An end is therefore proposed only for a binding that has no session.
          const AgentBinding& bound = one_of(s.bindings);
          if (bound.session) return {Op::DetachSession{.binding = bound.id}};
          return {chance(50) ? Op(Op::EndBinding{.id = bound.id})
                             : Op(Op::AttachSession{.binding = bound.id, .session = SessionId("s-" + fresh())})};
        }
        return {Op::BindAgent{.id = BindingId("bnd_" + fresh()), .canvas = one_of(canvases),
                              .session = chance(50) ? std::optional(SessionId("s-" + fresh())) : std::nullopt}};
      }
      case 10:
        if (!s.machines.empty() && chance(40)) return {Op::UnplugMachine{.machine = one_of(s.machines).id}};
        return {Op::PlugMachine{.machine = MachineId("mch_" + fresh()), .name = "box", .folder = "/src/" + fresh()}};
      case 11:
        return {Op::SetProjectName{.name = "Project " + fresh()}};
      case 12: {
        const std::vector<ProjectId> order = host_.stores().order();
        // The project moved need not be the one the batch is applied to, and before may name that
        // same project.
        return {Op::MoveProject{.project = one_of(order), .before = chance(50) ? std::optional(one_of(order))
                                                                               : std::nullopt}};
      }
      default: {  // two cards grouped, in one batch
        // The group names placements that exist only because the two operations before it made
        // them, so the order within the batch matters. Both cards go on one canvas.
        const ObjectId on = one_of(canvases);
        const std::string a = fresh(), b = fresh();
        return {Op::CreateObject{.id = ObjectId("obj_" + a), .label = a, .content = TextContent{},
                                 .placement = PlacementRequest{.id = PlacementId("plc_" + a), .container = on,
                                                               .geometry = somewhere()}},
                Op::CreateObject{.id = ObjectId("obj_" + b), .label = b, .content = TextContent{},
                                 .placement = PlacementRequest{.id = PlacementId("plc_" + b), .container = on,
                                                               .geometry = somewhere()}},
                Op::GroupPlacements{.group = ObjectId("obj_grp" + fresh()),
                                    .members = {PlacementId("plc_" + a), PlacementId("plc_" + b)}}};
      }
    }
  }

  Host& host_;
  std::mt19937 rng_;
  std::uint64_t counter_ = 0;
};

// The welcome as a client reads the text the host writes of it.
server::Welcome read_back(const server::KeptWelcome& kept) {
  // A text that cannot be read is recorded as a failure and gives an empty welcome, because ASSERT
  // needs a function returning void. A message of another kind makes std::get throw.
  auto read = json::from_text<ServerMessage>(json::to_text(KeptGreeting(kept)));
  EXPECT_TRUE(read) << read.error().message;
  return read ? std::get<server::Welcome>(*read) : server::Welcome{};
}

// Keyed by project, so the order in which a welcome lists the projects does not affect the
// comparison.
std::map<ProjectId, WorkspaceSnapshot> by_project(const std::vector<WorkspaceSnapshot>& snapshots) {
  std::map<ProjectId, WorkspaceSnapshot> out;
  for (const WorkspaceSnapshot& snapshot : snapshots) out.emplace(snapshot.project, snapshot);
  return out;
}

TEST(WelcomeDeltas, AppliedToTheOldSnapshotsGiveTheNewOnes) {
  const auto none = [] { return std::vector<std::string>{}; };
  std::size_t told_as_delta = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    ScratchDir dir;
    {
      // The writers live in their own block, so they are gone before open_store opens the same
      // directories. prj_a has a root object and prj_b has none, so both forms are greeted.
      Writer a(dir.path(), "prj_a", ObjectId("obj_root"));
      a.write(Actor::human("web"), {testing::card("obj_first", "obj_root")});
      Writer b(dir.path(), "prj_b");
      b.write(Actor::human("web"), {canvas("obj_home")});
    }
    // Given to the host here and handed back with before.seq below, so the returning client names
    // the same log the host holds.
    const LogId log = Store::identity_of(dir.path()).value();
    std::vector<Store> stores;
    stores.push_back(open_store(dir.path(), "prj_a", ObjectId("obj_root")));
    stores.push_back(open_store(dir.path(), "prj_b"));
    Host host(std::move(stores), SessionLedger{}, log, std::make_shared<StillMachine>());
    History history(host, seed);

    history.grow(20 + seed * 3);
    const auto before = read_back(host.greeting(std::nullopt, std::nullopt, ShellFacts{}, none));
    // Seeds 4, 8 and 12 add nothing, which covers a client that missed nothing. The others add
    // from 9 steps for seed 1 to 49 for seed 11.
    history.grow(seed % 4 == 0 ? 0 : 5 + seed * 4);
    const auto missed = read_back(host.greeting(before.seq, log, ShellFacts{}, none));
    // No batch runs between these two greetings, so they describe the same state and may be
    // compared.
    const auto fresh = read_back(host.greeting(std::nullopt, std::nullopt, ShellFacts{}, none));

    std::map<ProjectId, WorkspaceSnapshot> kept = by_project(before.snapshots);
    // A delta needs a snapshot to build on; at throws if the client kept none for that project.
    for (const ProjectDelta& change : missed.deltas) apply(kept.at(change.project), change.delta);
    // A project may also be told as a whole snapshot, which replaces what was kept.
    for (const WorkspaceSnapshot& snapshot : missed.snapshots) kept[snapshot.project] = snapshot;
    told_as_delta += missed.deltas.size();

    const std::map<ProjectId, WorkspaceSnapshot> now = by_project(fresh.snapshots);
    // Equal sizes, and an at below that succeeds for each project, mean that both sides hold the
    // same projects.
    ASSERT_EQ(kept.size(), now.size()) << "seed " << seed;
    for (const auto& [project, snapshot] : now) {
      EXPECT_EQ(shown(kept.at(project)), shown(snapshot)) << "seed " << seed << ", " << project.text();
      // The text kept since the last greeting went with the change.
      EXPECT_EQ(snapshot, host.stores().find(project)->state().snapshot()) << "seed " << seed << ", " << project.text();
    }
  }
  // If whole snapshots came each time, the comparison would pass without applying a delta. With
  // one delta per project, twelve seeds and two projects give at most 24, so this leaves room for
  // only three told otherwise.
  EXPECT_GT(told_as_delta, 20u) << "the generated histories mostly greet with deltas";
}

}  // namespace
}  // namespace corvane::host_core
