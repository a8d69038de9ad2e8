/*
 * Runs the move planner against a real store on disk and compares its answer, field by field, with
 * what the log holds. A test first collects events in memory, where the operations among them are
 * validated against a running state. It then writes them in one batch to an SQLite log in a
 * temporary directory and opens a store on that directory. The planner gets that store, so both
 * its view of the state and the history it carries come from the same events. The tests cover
 * refusals, a full plan of two operations, and a log that fails while being read.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host_core/canvas_move.hpp"

namespace corvane::host_core::canvas_move {
namespace {

using namespace corvane::protocol;
using Op = WorkspaceOp;

const ProjectId kSource("prj_src");
const ProjectId kTarget("prj_dst");

// A data directory whose log is written event by event, each operation
// checked against a running state first, and then opened as a store.
class Written {
 public:
  // The random suffix gives each instance its own path, so tests running side by side do not write
  // into one another's log. The directory itself is created in open().
  Written() : dir_(std::filesystem::temp_directory_path() / ("corvane-move-" + random_suffix())) {}
  ~Written() {
    // The overload with an error code does not throw on a filesystem error, which matters in a
    // destructor, and a directory that was not created is no error either.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would share the path, and the first of the two to be destroyed would delete the
  // directory under the other.
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Checks and applies the operations one by one, in one batch.
  void ops(const Actor& actor, const std::vector<Op>& batch) {
    // Each operation is applied before the next is validated, so a batch may build on itself: a
    // card can name a canvas created earlier in the same list.
    for (const Op& op : batch) {
      auto checked = state_.validate(op);
      // A failed ASSERT returns from this helper alone; the calling test goes on with the events
      // recorded so far.
      ASSERT_TRUE(checked) << checked.error().message();
      event(actor, EventPayload::Op{.op = op}, "2026-01-01T00:00:00.000Z");
    }
  }
  // Records a payload without validating it, which is how agent turns and queued intents enter the
  // log, since they are not operations.
  void event(const Actor& actor, EventPayload payload, const char* at) {
    core::NewEvent row{kSource, Timestamp(at), actor, std::move(payload)};
    // The state takes copies of the row's fields, so this has to come before the row is moved into
    // the list below.
    state_.apply(WorkspaceEvent{.project = kSource, .actor = actor, .at = row.at, .payload = row.payload});
    rows_.push_back(std::move(row));
  }

  // Writes the rows collected up to this call, so operations and events added later do not reach
  // the returned store.
  core::Store open() {
    std::filesystem::create_directories(dir_);
    {
      // The inner scope closes this log before the store opens the same directory.
      auto log = core::SqliteLog::open(dir_ / "workspace.db");
      EXPECT_TRUE(log);
      EXPECT_TRUE(log->append_batch(rows_));
    }
    auto store = core::Store::open(dir_, kSource, std::nullopt);
    // EXPECT is used because ASSERT expands to a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

 private:
  std::filesystem::path dir_;
  reducer::WorkspaceState state_ = reducer::WorkspaceState::empty(kSource, std::nullopt);
  std::vector<core::NewEvent> rows_;
};

Op create(const char* id, ObjectContent content, std::optional<const char*> container, const char* placement) {
  std::optional<Geometry> at;
  // Geometry goes with a container: an object placed at the top level gets neither.
  if (container) at = Geometry{.x = 0, .y = 0, .width = 100, .height = 100};
  return Op::CreateObject{.id = ObjectId(id), .label = id, .content = std::move(content),
                          .placement = PlacementRequest{.id = PlacementId(placement),
                                                        .container = container ? std::optional(ObjectId(*container))
                                                                               : std::nullopt,
                                                        .geometry = at}};
}

// The root canvas at the top level, the canvas "obj_c" on it with a card,
// and a canvas "obj_gone" whose appearance has ended.
void scene(Written& written) {
  // Containers come before what stands on them, because each operation is validated against the
  // state left by the ones before it.
  written.ops(Actor::human(), {create("obj_root", CanvasContent{}, std::nullopt, "plc_root"),
                               create("obj_c", CanvasContent{}, "obj_root", "plc_c"),
                               create("obj_card", TextContent{}, "obj_c", "plc_card"),
                               create("obj_gone", CanvasContent{}, "obj_root", "plc_gone")});
  // The object stays in the state without a seat, which sets up the "stands nowhere" refusal apart
  // from "no such object".
  written.ops(Actor::human(), {Op::EndCanvasAppearance{.id = ObjectId("obj_gone")}});
}

TEST(CanvasMovePlan, RefusalsAreContainmentSentences) {
  Written written;
  scene(written);
  core::Store store = written.open();
  struct Case {
    const char* name;
    const char* canvas;
    ProjectId into;
    std::string sentence;
  };
  // The second row breaks two rules at once, an unknown canvas and an unchanged project, and
  // expects the project sentence, which fixes the order of the checks. A card and an unknown id
  // share one sentence.
  const std::vector<Case> cases = {
      {"into its own project", "obj_c", kSource, "obj_c is already in prj_src; a move crosses a boundary"},
      {"into its own project, checked before the canvas", "obj_nothing", kSource,
       "obj_nothing is already in prj_src; a move crosses a boundary"},
      {"a card", "obj_card", kTarget, "obj_card is not a canvas in prj_src, and only a canvas moves between projects"},
      {"no such object", "obj_nothing", kTarget,
       "obj_nothing is not a canvas in prj_src, and only a canvas moves between projects"},
      {"a canvas without a seat", "obj_gone", kTarget,
       "obj_gone stands nowhere in prj_src; a canvas moves out of the list it is in"},
  };
  for (const Case& c : cases) {
    auto planned = plan(store, ObjectId(c.canvas), c.into, std::nullopt, std::nullopt, PlacementId("plc_new"));
    // ASSERT rather than EXPECT, because the lines below read the error, which exists only when
    // the plan was refused.
    ASSERT_FALSE(planned) << c.name;
    EXPECT_EQ(planned.error(),
              core::StoreError(core::StoreError::Invalid{reducer::ReducerError::Containment{c.sentence}}))
        << c.name;
    EXPECT_EQ(planned.error().message(), "containment invariant violated: " + c.sentence) << c.name;
  }
}

TEST(CanvasMovePlan, TheTwoOperationsCarryTheCanvasAndItsHistory) {
  Written written;
  scene(written);
  const Actor agent = Actor::agent(SessionId("ses_a"), RuntimeId("claude"));
  // The session is bound to the canvas before its turn is logged; that binding is what ties the
  // turn to "obj_c", as the agent event names no canvas.
  written.ops(agent, {Op::BindAgent{.id = BindingId("bnd_1"), .canvas = ObjectId("obj_c"), .session = SessionId("ses_a")}});
  written.event(agent, EventPayload::Agent{.event = agent_event::TurnStarted{}}, "2026-01-02T00:00:00.000Z");
  // Shown in a second list too: the origin is still its first seat.
  written.ops(Actor::human(), {Op::PlaceObject{.id = PlacementId("plc_c_top"), .object = ObjectId("obj_c")}});
  // Unlike the turn, the intent names its canvas directly.
  HumanIntent intent{.id = IntentId("int_1"), .project = kSource, .canvas = ObjectId("obj_c")};
  written.event(Actor::human(), EventPayload::IntentQueued{.intent = intent}, "2026-01-03T00:00:00.000Z");
  core::Store store = written.open();

  auto planned = plan(store, ObjectId("obj_c"), kTarget, ObjectId("obj_there"), PlacementId("plc_before"),
                      PlacementId("plc_new"));
  ASSERT_TRUE(planned) << planned.error().message();
  // Stops here on a wrong count, since the checks below index both operations.
  ASSERT_EQ(planned->size(), 2u);
  EXPECT_EQ((*planned)[0], Op(Op::MoveCanvasOutOfProject{.canvas = ObjectId("obj_c"), .project = kSource,
                                                         .into = kTarget}));
  const auto& into = std::get<Op::MoveCanvasIntoProject>((*planned)[1]);
  EXPECT_EQ(into.canvas, ObjectId("obj_c"));
  EXPECT_EQ(into.project, kTarget);
  // "plc_c_top" is the newer seat, at the top level, yet the origin names "plc_c" on the root
  // canvas.
  EXPECT_EQ(into.from, (CanvasOrigin{.project = kSource, .container = ObjectId("obj_root"),
                                     .placement = PlacementId("plc_c")}));
  EXPECT_EQ(into.container, ObjectId("obj_there"));
  EXPECT_EQ(into.before, PlacementId("plc_before"));
  EXPECT_EQ(into.placement, PlacementId("plc_new"));

  ASSERT_EQ(into.records.objects.size(), 2u);
  // Records are compared whole with the source state, so a changed label, version or project would
  // fail here.
  EXPECT_EQ(into.records.objects[0], *store.state().object(ObjectId("obj_c")));
  EXPECT_EQ(into.records.objects[1], *store.state().object(ObjectId("obj_card")));
  // Just the card's placement travels. The canvas's own seats, "plc_c" and "plc_c_top", are
  // absent, and "plc_new" becomes its seat in the target.
  ASSERT_EQ(into.records.placements.size(), 1u);
  EXPECT_EQ(into.records.placements[0], *store.state().placements.get(PlacementId("plc_card")));
  ASSERT_EQ(into.records.bindings.size(), 1u);
  EXPECT_EQ(into.records.bindings[0].id, BindingId("bnd_1"));
  // Of the whole log two events are carried, in log order and with their first time and actor; the
  // operations that built the scene are not among them.
  ASSERT_EQ(into.records.moments.size(), 2u);
  EXPECT_EQ(into.records.moments[0],
            (CarriedMoment{Timestamp("2026-01-02T00:00:00.000Z"), agent,
                           CarriedPayload(carried::Agent{agent_event::TurnStarted{}})}));
  EXPECT_EQ(into.records.moments[1], (CarriedMoment{Timestamp("2026-01-03T00:00:00.000Z"), Actor::human(),
                                                    CarriedPayload(carried::IntentQueued{intent})}));
  EXPECT_TRUE(reaches(*planned).empty()) << "nothing stays behind";
}

TEST(CanvasMovePlan, ALogThatCannotBeReadEndsThePlanWithItsError) {
  Written written;
  scene(written);
  // The store must open while the table still exists, so that the failure arises in the plan and
  // not here.
  core::Store store = written.open();
  // Another program takes the events away under the store.
  const std::string command = "sqlite3 -batch '" + (written.dir() / "workspace.db").string() +
                              "' 'ALTER TABLE events RENAME TO events_gone;' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 256> ignored;
  // Reads until the command closes its output, so it cannot block on a full pipe before pclose
  // collects its exit status.
  while (std::fread(ignored.data(), 1, ignored.size(), pipe) > 0) {
  }
  // A zero status shows that the rename took place; the test needs the sqlite3 program on the path
  // for that.
  ASSERT_EQ(::pclose(pipe), 0);

  // The first test's refusals do not apply to this canvas and target, so the unreadable log is
  // what can stop the plan.
  auto planned = plan(store, ObjectId("obj_c"), kTarget, std::nullopt, std::nullopt, PlacementId("plc_new"));
  ASSERT_FALSE(planned);
  EXPECT_TRUE(std::holds_alternative<core::StoreError::Log>(planned.error())) << planned.error().message();
}

}  // namespace
}  // namespace corvane::host_core::canvas_move
