// Moving a project between hosts, the hub's side, against the fake far host.
#include <filesystem>
#include <future>

#include "corvane/core/blobs.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/moves.hpp"
#include "far_host_fake.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {
namespace hub_move_out_test {

namespace fs = std::filesystem;
using move_project::testing::FakeFarHost;
using move_project::testing::Seen;

// One fake far host serves the whole suite, while the scratch directory and the io_context are new
// for each test. A request that a test leaves unread would therefore turn up in the next one, so
// each test reads off what its moves sent through requests().
class HubMoveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeFarHost(fs::temp_directory_path()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Checked before each test and not once for the suite: a fatal failure in SetUp makes gtest skip
  // the test's body, so no test runs against a dead server.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the fake far host did not start"; }

  // A hub over "prj_a" whose cloud is the fake far host in `mode`.
  std::shared_ptr<Hub> hub_with_cloud(std::optional<std::string> mode) {
    auto config = config_in(dir_.path());
    if (mode) {
      // The mode becomes the first segment of the path, so one server can play several hosts: a
      // request in mode "ok" arrives as "/ok/v0/...", and the path checks below include that
      // segment.
      config.cloud_url = server_->base(*mode);
      config.cloud_token = "far-token";
    }
    std::vector<core::Store> stores;
    stores.push_back(open_store(config.data_dir, "prj_a"));
    return Hub::with_bridges(config, std::move(stores), {});
  }

  // Takes up to `count` requests and stops at the first that does not come, so a caller checks the
  // size before it indexes. It then waits 300 ms more for a request that must not follow, which
  // makes requests(0) a check that nothing was sent at all.
  static std::vector<Seen> requests(std::size_t count) {
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < count; ++i) {
      auto next = server_->next();
      if (!next) break;
      seen.push_back(std::move(*next));
    }
    EXPECT_EQ(server_->next(std::chrono::milliseconds(300)), std::nullopt) << "no further request";
    return seen;
  }

  static FakeFarHost* server_;
  ScratchDir dir_;
  asio::io_context io_;
};
FakeFarHost* HubMoveTest::server_ = nullptr;

// The placement's id comes from the object's: "obj_picture" is placed as "plc_obj_picture". The
// container is fixed, so "obj_canvas_a" has to exist before this op is applied. The size of 7 is
// the length of "picture", the bytes the test stores.
WorkspaceOp image_of(const std::string& id, const std::string& hash) {
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id),
      .label = id,
      .content = ImageContent{.blob = BlobRef{.hash = hash, .media_type = "image/png", .size = 7}},
      .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = ObjectId("obj_canvas_a")}};
}

TEST_F(HubMoveTest, APushCarriesTheHistoryAndTheArrivalThenRecordsTheDeparture) {
  auto hub = hub_with_cloud("ok");
  const auto picture = run(io_, hub->blobs().put("image/png", "picture"));
  ASSERT_TRUE(picture);
  // Has the length of a SHA-256 in hex, but nothing was stored under it, so the history names a
  // blob that the disk does not hold.
  const std::string gone(64, 'e');
  // Each inner list is applied as a batch of its own, which gives the three batches expected in
  // the history. The canvas comes first because both images are placed in it, and the project
  // context supplies the folder and repository that the arrival must carry.
  for (const auto& ops : std::vector<std::vector<WorkspaceOp>>{
           {canvas("obj_canvas_a")},
           {WorkspaceOp::SetProjectContext{.path = "/work/site", .repo = "/work"}},
           {image_of("obj_picture", picture->hash), image_of("obj_gone", gone)}}) {
    const auto applied = run(io_, hub->apply_ops(ProjectId("prj_a"), Actor::system(), ops, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().message();
  }

  const auto moved = run(io_, hub->moves().move_to_host(ProjectId("prj_a"), Place::Cloud{}, Actor::human("web")));
  ASSERT_TRUE(moved) << moved.error().chain();

  // No templates: the history page (its one blob on the disk first; the
  // missing one skipped), then the arrival.
  const auto seen = requests(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/ok/v0/blobs");
  EXPECT_EQ(seen[0].sha256, picture->hash);
  EXPECT_EQ(seen[0].authorization, "Bearer far-token");
  EXPECT_EQ(seen[1].path, "/ok/v0/projects/prj_a/arrive");
  auto history = json::from_text<ProjectArrival>(seen[1].body.value_or(""));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->batches.size(), 3u);
  // The origin is this hub's log id together with its machine. The same log id returns below as
  // the id of the plugged machine, "mch_" and then the log id.
  const auto origin = ProjectOrigin{hub->log_id, Place::Machine{host_machine(), hub->machines().own()->name()}};
  EXPECT_EQ(history->from, origin);
  EXPECT_EQ(seen[2].path, "/ok/v0/projects/prj_a/arrive");
  auto arrival = json::from_text<ProjectArrival>(seen[2].body.value_or(""));
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->batches.size(), 1u);
  ASSERT_EQ(arrival->batches[0].events.size(), 2u) << "the machine plugged in, then the project moved in";
  const auto* plugged = std::get_if<EventPayload::Op>(&arrival->batches[0].events[0].payload);
  ASSERT_TRUE(plugged);
  const auto* plug = std::get_if<WorkspaceOp::PlugMachine>(&plugged->op);
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->machine.text(), "mch_" + hub->log_id.text());
  EXPECT_EQ(plug->folder, "/work/site");
  EXPECT_EQ(plug->repository, "/work");

  // Recorded here: the project now lives in the cloud and takes no change.
  const auto after = run(io_, hub->apply_ops(ProjectId("prj_a"), Actor::system(), {card("obj_late", "obj_canvas_a")},
                                             std::nullopt));
  // A plain card on an existing canvas would otherwise be accepted, so the refusal comes from the
  // recorded departure.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "prj_a is not on this host any more; it is in the cloud");
}

TEST_F(HubMoveTest, APushHandsOverEveryBatchOnceInPagesOf200) {
  auto hub = hub_with_cloud("ok");
  const ProjectId project("prj_a");
  ASSERT_TRUE(run(io_, hub->apply_ops(project, Actor::system(), {canvas("obj_canvas_a")}, std::nullopt)));
  // Starts at 1 because the canvas is already the first batch: 1 + 449 cards make 450, which is
  // two full pages of 200 and a last one of 50.
  for (int i = 1; i < 450; ++i) {
    const std::string id = "obj_card_" + std::to_string(i);
    const auto applied = run(io_, hub->apply_ops(project, Actor::system(), {card(id, "obj_canvas_a")},
                                                 std::nullopt));
    ASSERT_TRUE(applied) << applied.error().message();
  }
  std::vector<BatchId> logged;
  {
    // The inner block drops the host lock before the push starts. The limit of 1000 is above 450,
    // so a single call returns the whole log.
    auto locked = run(io_, hub->lock_host());
    auto all = locked->carried_batches(project, 0, 1000);
    ASSERT_TRUE(all);
    for (const CarriedBatch& batch : all->batches) logged.push_back(batch.batch);
  }
  ASSERT_EQ(logged.size(), 450u);

  // The far host's report of a run this long outgrows its pipe: it is read
  // while the push goes on.
  auto reading = std::async(std::launch::async, [] { return requests(4); });
  const auto moved = run(io_, hub->moves().move_to_host(project, Place::Cloud{}, Actor::human("web")));
  const auto seen = reading.get();
  ASSERT_TRUE(moved) << moved.error().chain();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::size_t> sizes;
  std::vector<BatchId> carried;
  // The first three requests are the pages of history; the fourth, at index 3, is the arrival and
  // is checked apart.
  for (std::size_t i = 0; i < 3; ++i) {
    auto run = json::from_text<ProjectArrival>(seen[i].body.value_or(""));
    ASSERT_TRUE(run) << i;
    sizes.push_back(run->batches.size());
    for (const CarriedBatch& batch : run->batches) carried.push_back(batch.batch);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // Comparing the ordered ids, and not just the sizes, shows that no batch is lost, repeated or
  // moved at a page's edge, such as between the 200th and the 201st.
  EXPECT_EQ(carried, logged);
  auto arrival = json::from_text<ProjectArrival>(seen[3].body.value_or(""));
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->batches.size(), 1u) << "then the arrival";
}

TEST_F(HubMoveTest, WithoutACloudOrWithARefusalNothingMoves) {
  auto without = hub_with_cloud(std::nullopt);
  // The cloud as target is a push and this machine as target is a pull; without a cloud both fail
  // with the same message.
  for (const Place& into : {Place(Place::Cloud{}), Place(Place::Machine{host_machine(), "here"})}) {
    const auto moved = run(io_, without->moves().move_to_host(ProjectId("prj_a"), into, Actor::human("web")));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "this build has no cloud to move a project to");
  }
  EXPECT_EQ(requests(0).size(), 0u);

  auto refused = hub_with_cloud("status-409-json");
  ASSERT_TRUE(run(io_, refused->apply_ops(ProjectId("prj_a"), Actor::system(), {canvas("obj_canvas_a")},
                                          std::nullopt)));
  const auto moved = run(io_, refused->moves().move_to_host(ProjectId("prj_a"), Place::Cloud{}, Actor::human("web")));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message.starts_with("the far host refused it (409)")) << moved.error().message;
  // The project has one batch, so its history is one request. Once that is refused, the arrival
  // that would have been the second is not sent.
  EXPECT_EQ(requests(1).size(), 1u) << "the first run ends the push";
  // A departure on record would make this change fail, as it does after a push that succeeds.
  EXPECT_TRUE(run(io_, refused->apply_ops(ProjectId("prj_a"), Actor::system(), {card("obj_still", "obj_canvas_a")},
                                          std::nullopt)))
      << "the project stays here";
}

TEST_F(HubMoveTest, APullOpensTheProjectTakesItsPagesAndRecordsTheArrival) {
  auto hub = hub_with_cloud("ok");
  const ProjectId pulled("prj_pulled");
  // Subscribed before the move, so that what is published during the pull is waiting to be drained
  // at the end.
  auto subscription = hub->messages.subscribe();
  const auto moved = run(io_, hub->moves().move_to_host(pulled, Place::Machine{host_machine(), "here"},
                                                        Actor::human("web")));
  ASSERT_TRUE(moved) << moved.error().chain();

  const auto seen = requests(4);
  ASSERT_EQ(seen.size(), 4u);
  // The departure is asked for before any page is read. Each page then starts where the one before
  // it ended, at 0, 200 and 400, and the pull stops after the third.
  EXPECT_EQ(seen[0].path, "/ok/v0/projects/prj_pulled/depart");
  EXPECT_EQ(seen[1].path, "/ok/v0/projects/prj_pulled/batches?after=0&limit=200");
  EXPECT_EQ(seen[2].path, "/ok/v0/projects/prj_pulled/batches?after=200&limit=200");
  EXPECT_EQ(seen[3].path, "/ok/v0/projects/prj_pulled/batches?after=400&limit=200");

  auto locked = run(io_, hub->lock_host());
  // The hub was opened with "prj_a" alone, so a store found under this id can only come from the
  // pull.
  auto store = locked->store(pulled);
  ASSERT_TRUE(store) << "the pull opened the project's store";
  const auto& record = (*store)->state();
  EXPECT_EQ(record.moved_to, std::nullopt);
  EXPECT_FALSE(drain(subscription).empty()) << "the arrival was told to clients";
}

}  // namespace hub_move_out_test
}  // namespace corvane::host::testing
