// A removing batch on a sound state is checked near what it reached; the
// answer must be exactly the whole sweep's, refusals included. Generated
// projects with folders, nested canvases, groups, relations, bindings,
// templates and their instances meet random removing batches, and both
// checks are compared. A store opened on a log that already breaks a rule
// far away is not sound and sweeps the whole state, found out when the first
// removing batch needs it.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "support.hpp"

namespace corvane::core {
namespace near_check_test {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;
using reducer::WorkspaceState;

// Compares two ways of checking a removing batch on random projects held in memory, then watches
// stores on disk meet an old breach of the rules. A generator with one seeded random engine grows
// each project by single operations. Removing batches are staged on a copy, so both checks judge
// the same staged state, delta and previous state, and some that pass are kept for later rounds.
// The store tests write the breach straight into the log, reopen the directory and see an
// unrelated removal refused because of it.
const ProjectId kProject("prj_near");

// A project in memory, grown at random from a seed. The building steps and the test's own choices
// draw from the same engine, so adding or dropping a single draw changes everything generated
// after it.
class Project {
 public:
  explicit Project(std::uint32_t seed) : rng_(seed), state_(WorkspaceState::empty(kProject, std::nullopt)) {}

  WorkspaceState& state() { return state_; }
  std::mt19937& rng() { return rng_; }

  // Stages the batch; the staged state and its delta, or none when an
  // operation is refused on its own.
  std::optional<std::pair<WorkspaceState, WorkspaceDelta>> stage(const Ops& ops) {
    // Works on a copy and leaves state_ alone, because the batch checks need the state before the
    // batch as well as the one after it.
    WorkspaceState staged = state_;
    WorkspaceDelta delta;
    for (const Op& op : ops) {
      // Each operation is validated against the copy with the earlier ones already applied, so it
      // meets what they created or removed.
      if (!staged.validate(op)) return std::nullopt;
      delta.merge(staged.apply(WorkspaceEvent{.seq = 0, .project = kProject, .actor = Actor::human("web"),
                                              .at = Timestamp("2026-01-01T00:00:00.000Z"),
                                              .payload = EventPayload::Op{.op = op}}));
    }
    return std::pair{std::move(staged), std::move(delta)};
  }
  // Two hurdles: each operation must be valid on its own, and then the batch as a whole against
  // the state before it. When either fails, state_ is untouched and the answer is false.
  bool commit(const Ops& ops) {
    auto staged = stage(ops);
    if (!staged || !staged->first.validate_batch(staged->second, state_)) return false;
    state_ = std::move(staged->first);
    return true;
  }

  void grow(std::size_t steps) {
    // The result is dropped on purpose of simplicity: a refused step adds nothing, so steps is an
    // upper bound on how many operations land.
    for (std::size_t i = 0; i < steps; ++i) commit({build()});
  }

  // Needs n of at least 1, since n - 1 would wrap round for 0. The result lies between 0 and n -
  // 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // The reference points into the vector passed in. With a temporary, as in the removing batches
  // below, it lasts until the end of the full expression, so the id has to be copied there.
  template <class T>
  const T& one_of(const std::vector<T>& items) { return items[pick(items.size())]; }
  std::vector<ObjectId> objects() const {
    std::vector<ObjectId> out;
    for (const auto& [id, object] : state_.objects) out.push_back(id);
    return out;
  }
  std::vector<PlacementId> placements() const {
    std::vector<PlacementId> out;
    for (const reducer::Seat& seat : state_.placements) out.push_back(seat.id);
    return out;
  }
  // Copies the ids of the objects with content C into a vector, because picking one needs an
  // index.
  template <class C>
  std::vector<ObjectId> holding() const {
    const auto& ids = state_.objects.holding<C>();
    return std::vector<ObjectId>(ids.begin(), ids.end());
  }

 private:
  // Objects, placements and bindings share this one counter, and it moves on even when the step is
  // refused, so no number is handed out twice in a project.
  ObjectId fresh_object() { return ObjectId("obj_n" + std::to_string(++n_)); }
  PlacementId fresh_placement() { return PlacementId("plc_n" + std::to_string(++n_)); }
  Geometry spot() { return Geometry{.x = double(pick(900)), .y = double(pick(900)), .width = 80, .height = 40}; }

  // Makes one random operation from a roll of 0 to 99 without asking whether the rules allow it;
  // commit() decides that. A branch whose needs are not met falls through to the next: a roll of
  // 30 with no template yet becomes a relation, or a group if there are fewer than two cards.
  Op build() {
    const std::vector<ObjectId> canvases = holding<CanvasContent>(), folders = holding<FolderContent>();
    const std::size_t roll = pick(100);
    // With no canvas yet any roll makes one, so the branches below can pick from canvases without
    // finding it empty.
    if (canvases.empty() || roll < 10) {
      std::optional<ObjectId> in;
      if (!folders.empty() && pick(2) == 0) in = one_of(folders);
      return Op::CreateObject{.id = fresh_object(), .label = "C", .content = CanvasContent{},
                              .placement = PlacementRequest{.id = fresh_placement(), .container = in}};
    }
    if (roll < 14) {
      return Op::CreateObject{.id = fresh_object(), .label = "F", .content = FolderContent{},
                              .placement = PlacementRequest{.id = fresh_placement()}};
    }
    if (roll < 20) {  // a canvas shown once more, on another canvas
      // Both canvases are drawn independently and may be the same one, or already hold each other;
      // the checks sort that out.
      return Op::PlaceObject{.id = fresh_placement(), .object = one_of(canvases), .container = one_of(canvases),
                             .geometry = spot()};
    }
    if (roll < 26) {
      return Op::CreateObject{.id = fresh_object(), .label = "T",
                              .content = ComponentTemplateContent{.name = "t", .versions = {{.source = "x"}}},
                              .placement = PlacementRequest{.id = fresh_placement(), .container = one_of(canvases),
                                                            .geometry = spot()}};
    }
    const std::vector<ObjectId> templates = holding<ComponentTemplateContent>();
    if (roll < 36 && !templates.empty()) {
      // Version 1 fits because the templates made above are created with exactly one version.
      return Op::CreateObject{.id = fresh_object(), .label = "I",
                              .content = ComponentInstanceContent{.template_ = one_of(templates), .version = 1},
                              .placement = PlacementRequest{.id = fresh_placement(), .container = one_of(canvases),
                                                            .geometry = spot()}};
    }
    const std::vector<ObjectId> cards = holding<TextContent>();
    if (roll < 46 && cards.size() >= 2) {
      return Op::CreateRelation{.id = fresh_object(), .from = one_of(cards), .to = one_of(cards),
                                .kind = RelationKind("supports")};
    }
    if (roll < 56) {
      // Not empty here: growing removes nothing, and a canvas, which must exist by now, is created
      // together with a placement.
      const std::vector<PlacementId> all = placements();
      const Placement& first = *state_.placements.get(one_of(all));
      const Placement& second = *state_.placements.get(one_of(all));
      // The two members may turn out to be the same placement or stand on different canvases; such
      // a group is offered all the same and left to the checks.
      return Op::GroupPlacements{.group = fresh_object(), .members = {first.id, second.id}};
    }
    if (roll < 62) {
      // Only five session names, ses_n0 to ses_n4, so several bindings can come to share a
      // session.
      return Op::BindAgent{.id = BindingId("bnd_n" + std::to_string(++n_)), .canvas = one_of(canvases),
                           .session = SessionId("ses_n" + std::to_string(pick(5)))};
    }
    // What remains, rolls 62 to 99, makes cards, the most frequent kind of step.
    return Op::CreateObject{.id = fresh_object(), .label = "card", .content = TextContent{.text = "t"},
                            .placement = PlacementRequest{.id = fresh_placement(), .container = one_of(canvases),
                                                          .geometry = spot()}};
  }

  std::mt19937 rng_;
  WorkspaceState state_;
  std::uint64_t n_ = 0;
};

// Turns a check's result into text, so that comparing two answers also compares the wording of a
// refusal, not just whether there was one.
std::string answer(const reducer::Checked& checked) { return checked ? "passes" : checked.error().message(); }

TEST(NearCheck, GivesTheWholeSweepsAnswerOnGeneratedProjects) {
  std::size_t compared = 0, refused = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    Project project(seed);
    project.grow(400);
    // The near check is meant for a state that already keeps the rules, so the comparison starts
    // from one that does.
    ASSERT_TRUE(project.state().validate_whole()) << seed;
    for (int round = 0; round < 150; ++round) {
      Ops batch;
      const std::size_t n = 1 + project.pick(3);
      for (std::size_t i = 0; i < n; ++i) {
        // Half the draws delete an object, a quarter remove a placement and a quarter end a
        // canvas's appearance. With no canvas left the last adds nothing, so a batch can stay
        // empty.
        switch (project.pick(4)) {
          case 0:
          case 1: batch.push_back(Op::DeleteObject{.id = project.one_of(project.objects())}); break;
          case 2: batch.push_back(Op::RemovePlacement{.id = project.one_of(project.placements())}); break;
          default: {
            const std::vector<ObjectId> canvases = project.holding<CanvasContent>();
            if (!canvases.empty()) batch.push_back(Op::EndCanvasAppearance{.id = project.one_of(canvases)});
          }
        }
      }
      auto staged = project.stage(batch);
      // Leaves out batches with an operation refused on its own and those that removed no object,
      // such as an empty one; they are not counted as compared.
      if (!staged || staged->second.removed_objects.empty()) continue;
      const reducer::Checked whole = staged->first.validate_batch(staged->second, project.state());
      const reducer::Checked near = staged->first.validate_batch_near(staged->second, project.state());
      ++compared;
      if (!whole) ++refused;
      ASSERT_EQ(answer(near), answer(whole)) << "seed " << seed << " round " << round;
      // About one passing batch in three is kept, so later rounds meet a project with gaps in it.
      // Refused batches are never kept, which holds the state to the rules for the next round.
      if (whole && project.pick(3) == 0) project.commit(batch);
    }
  }
  // Both kinds of answer were compared.
  EXPECT_GT(compared, 200u);
  // Of at most 900 rounds, six seeds by 150, enough must have been compared and both answers seen;
  // otherwise the equality above could hold while proving little.
  EXPECT_GT(refused, 10u);
  EXPECT_GT(compared - refused, 50u);
}

// A log with a canvas holding a card, and a card that an old build logged at
// the project's top level, which never validated.
void log_far_violation(const std::filesystem::path& dir) {
  // The store is local, so it is closed on return and the callers' own open reads the breach from
  // disk. The function returns void because the ASSERT macros require it.
  auto store = Store::open(dir, kProject, std::nullopt);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply_batch(Actor::human("web"),
                                 {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                                                   .placement = PlacementRequest{.id = PlacementId("plc_c")}},
                                  Op::CreateObject{.id = ObjectId("obj_card"), .label = "x",
                                                   .content = TextContent{.text = "x"},
                                                   .placement = PlacementRequest{.id = PlacementId("plc_card"),
                                                                                 .container = ObjectId("obj_c"),
                                                                                 .geometry = Geometry{.width = 1, .height = 1}}}},
                                 std::nullopt, std::nullopt));
  // Appends straight to the log, past the validation that apply_batch makes. The placement names
  // no container, which puts a text card at the top level.
  ASSERT_TRUE(store->log().append(NewEvent{
      kProject, Timestamp::now(), Actor::system(),
      EventPayload::Op{.op = Op::CreateObject{.id = ObjectId("obj_far"), .label = "far",
                                              .content = TextContent{.text = "far"},
                                              .placement = PlacementRequest{.id = PlacementId("plc_far")}}}}));
}

// Names plc_far and obj_far, which the removals below never touch, so meeting this message shows
// that the check looked beyond what the batch reached.
constexpr const char* kFarViolation =
    "containment invariant violated: plc_far stands obj_far at the project's top level, which holds canvases and "
    "folders and nothing else";

TEST(NearCheck, AStoreWithAFarViolationSweepsTheWholeState) {
  testing::ScratchDir scratch;
  {
    // A store just made is sound. The block closes it before the helper opens the same directory.
    auto store = Store::open(scratch.path(), kProject, std::nullopt);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->sound());
  }
  ASSERT_NO_FATAL_FAILURE(log_far_violation(scratch.path()));
  auto store = Store::open(scratch.path(), kProject, std::nullopt);
  ASSERT_TRUE(store);
  // Here soundness is asked for before any batch; the next test leaves that question until after
  // the removal.
  EXPECT_FALSE(store->sound());
  auto removed = store->apply_batch(Actor::human("web"), {Op::DeleteObject{.id = ObjectId("obj_card")}}, std::nullopt,
                                    std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), kFarViolation);
}

// The sweep is made when the first removing batch needs it, not at open:
// batches that remove nothing go by first, and the one that removes still
// meets the violation far away.
TEST(NearCheck, TheFirstRemovingBatchSweepsAStoreNobodyAsked) {
  testing::ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(log_far_violation(scratch.path()));
  auto store = Store::open(scratch.path(), kProject, std::nullopt);
  ASSERT_TRUE(store);
  // Moving a placement removes nothing, so it goes through although the state already breaks a
  // rule.
  ASSERT_TRUE(store->apply_batch(Actor::human("web"),
                                 {Op::MovePlacement{.id = PlacementId("plc_card"),
                                                    .geometry = Geometry{.x = 5, .width = 1, .height = 1}}},
                                 std::nullopt, std::nullopt));
  auto removed = store->apply_batch(Actor::human("web"), {Op::DeleteObject{.id = ObjectId("obj_card")}}, std::nullopt,
                                    std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), kFarViolation);
  EXPECT_FALSE(store->sound());

  // Without the violation, the same removal passes.
  testing::ScratchDir clean;
  {
    // Opened and closed once first, so that the store used below is a reopened one, as in the case
    // with the violation.
    auto fresh = Store::open(clean.path(), kProject, std::nullopt);
    ASSERT_TRUE(fresh);
  }
  auto sound = Store::open(clean.path(), kProject, std::nullopt);
  ASSERT_TRUE(sound);
  ASSERT_TRUE(sound->apply_batch(Actor::human("web"),
                                 {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                                                   .placement = PlacementRequest{.id = PlacementId("plc_c")}}},
                                 std::nullopt, std::nullopt));
  EXPECT_TRUE(sound->apply_batch(Actor::human("web"), {Op::DeleteObject{.id = ObjectId("obj_c")}}, std::nullopt,
                                 std::nullopt));
  // The state still counts as sound after a removing batch has been accepted.
  EXPECT_TRUE(sound->sound());
}

}  // namespace near_check_test
}  // namespace corvane::core
