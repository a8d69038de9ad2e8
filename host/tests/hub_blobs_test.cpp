// The hub's blobs: uploads, kept views, the sweep and its hourly task on a
// driven clock.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "corvane/async/clock.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/core/blobs.hpp"
#include "corvane/host/blob_sweep.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A blob lies in a shard directory named by the first two characters of its hash, so a hash
// starting "ab" is found at blobs/ab/ab.... The tests build the path themselves, which ties them
// to this layout: changing it in the store means changing it here too.
fs::path blob_path(const fs::path& data_dir, const std::string& hash) {
  return data_dir / "blobs" / hash.substr(0, 2) / hash;
}

// Stores the bytes as a blob last written `age` before `now`; its name.
std::string old_blob(const fs::path& data_dir, const std::string& bytes, std::chrono::seconds age,
                     fs::file_time_type now = fs::file_time_type::clock::now()) {
  // Writes through a store of its own on the same directory, not through the hub, so the blob
  // exists without any event naming it.
  core::DirectoryBlobs blobs(data_dir / "blobs");
  auto stored = blobs.put(bytes, "text/plain");
  EXPECT_TRUE(stored);
  // Must come after the put, which leaves the file with a current write time. A caller that hands
  // the same `now` to the sweep gets an age exact to the second, with no time lost between the two
  // calls.
  fs::last_write_time(blob_path(data_dir, stored->hash), now - age);
  return stored->hash;
}

// An image naming the blob, so a logged event names it.
WorkspaceOp image_of(const std::string& id, const std::string& hash) {
  // Only the hash has to be right. The size of 1 is not the real length of the blob ("old and
  // named" has 13 bytes), and the sweep test still expects the blob to be kept.
  return WorkspaceOp::CreateObject{.id = ObjectId(id),
                          .label = id,
                          .content = ImageContent{.blob = BlobRef{.hash = hash, .media_type = "image/png", .size = 1}},
                          .placement = PlacementRequest{.id = PlacementId("plc_" + id),
                                                        .container = ObjectId("obj_canvas_a")}};
}

TEST(HubBlobs, PutStoresOnceAndAnswersEachMediaType) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const auto first = run(fixture.io(), hub.blobs().put("image/png", "same bytes"));
  ASSERT_TRUE(first);
  const auto path = blob_path(fixture.data_dir(), first->hash);
  // Without this step the check on the write time further down would pass even if the second put
  // left the file untouched.
  fs::last_write_time(path, fs::file_time_type::clock::now() - 2h);
  const auto second = run(fixture.io(), hub.blobs().put("application/pdf", "same bytes"));
  ASSERT_TRUE(second);
  // The hash depends on the bytes alone, so both uploads share one file, while the media type in
  // each answer is the one given in that call.
  EXPECT_EQ(first->hash, second->hash);
  EXPECT_EQ(first->size, 10u);
  EXPECT_EQ(second->media_type, "application/pdf");
  // Stored again: made new, so the sweep does not take what was just sent.
  EXPECT_GT(fs::last_write_time(path), fs::file_time_type::clock::now() - 1h);

  // An upload of no bytes is still a blob: it gets the hash of the empty string and a file of its
  // own, not an error.
  const auto empty = run(fixture.io(), hub.blobs().put("text/plain", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hash, core::hash_of(""));
  EXPECT_EQ(empty->size, 0u);
  EXPECT_TRUE(fs::exists(blob_path(fixture.data_dir(), empty->hash)));
}

// One hub serves all the rows, so each row needs a text of its own; a repeated text would find the
// file that an earlier row had left.
TEST(HubBlobs, KeepsOnlyReadableViewsWithTextAndHash) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const struct {
    const char* name;
    FileView view;
    bool kept;
  } cases[] = {
      {"ok", FileView{.status = FileStatus::ok, .text = "kept", .hash = core::hash_of("kept")}, true},
      {"a hash of a section", FileView{.status = FileStatus::ok, .text = "section", .hash = core::hash_of("x")}, true},
      {"not found", FileView{.status = FileStatus::not_found, .text = "a", .hash = core::hash_of("a")}, false},
      {"no anchor", FileView{.status = FileStatus::anchor_not_found, .text = "b", .hash = core::hash_of("b")}, false},
      {"unreadable", FileView{.status = FileStatus::unreadable, .text = "c", .hash = core::hash_of("c")}, false},
      {"empty text", FileView{.status = FileStatus::ok, .text = "", .hash = core::hash_of("")}, false},
      {"empty hash", FileView{.status = FileStatus::ok, .text = "d", .hash = ""}, false},
  };
  for (const auto& c : cases) {
    run(fixture.io(), hub.blobs().keep_view(c.view));
    // The path comes from the hash of the text, not from the hash in the view. In the section row
    // the view carries the hash of "x", yet the bytes "section" must be stored under their own
    // hash.
    EXPECT_EQ(fs::exists(blob_path(fixture.data_dir(), core::hash_of(c.view.text))), c.kept) << c.name;
  }
}

TEST(BlobSweep, RemovesExactlyTheOldUnnamedBlobs) {
  HubOver fixture;
  const auto data_dir = fixture.data_dir();
  // Taken once and used for both the ages and the sweeps, so that the blob exactly at the cutoff
  // cannot drift past it while the test runs. The ages 3599s and 3601s lie on either side of the
  // grace, and a blob of exactly that age counts as old.
  const auto now = fs::file_time_type::clock::now();
  const auto young = old_blob(data_dir, "young and unnamed", 3599s, now);
  const auto old_named = old_blob(data_dir, "old and named", 3601s, now);
  const auto old_unnamed = old_blob(data_dir, "old and unnamed", 3601s, now);
  const auto at_cutoff = old_blob(data_dir, "exactly at the cutoff", kSweepGrace, now);
  // Not blob names: never listed, never removed.
  fs::create_directories(data_dir / "blobs" / "AB");
  // Has the length of a hash but the wrong case. It is made ten hours old below, so its name, not
  // its age, must be what spares it.
  const auto upper = data_dir / "blobs" / "AB" / std::string(64, 'A');
  std::ofstream(upper) << "upper case";
  std::ofstream(data_dir / "blobs" / "stray") << "stray";
  fs::last_write_time(upper, fs::file_time_type::clock::now() - 10h);
  // What interrupted writes left: the old one goes with the removal, the
  // young one may still be written.
  const fs::path shard = blob_path(data_dir, old_unnamed).parent_path();
  const fs::path stale = shard / ("." + old_unnamed + ".t4g5h6.part");
  const fs::path writing = shard / ("." + old_unnamed + ".a1b2c3.part");
  std::ofstream(stale) << "half";
  std::ofstream(writing) << "half";
  fs::last_write_time(stale, now - 3601s);
  // Has to be applied before the sweeps: this logged event is all that sets old_named apart from
  // old_unnamed, which has the same age.
  const auto made = run(fixture.io(), fixture.hub().apply_ops(ProjectId("prj_a"), Actor::system(),
                                                             {image_of("obj_picture", old_named)}, std::nullopt));
  ASSERT_TRUE(made) << made.error().message();

  // The third argument decides whether files are removed. With false the sweep only reports what
  // would go, and the real run below must then report the same list.
  const auto dry = sweep_blobs_at(data_dir, kSweepGrace, false, now);
  ASSERT_TRUE(dry) << dry.error().message();
  // The numbers are the lengths of the stored texts: "old and unnamed" has 15 bytes and "exactly
  // at the cutoff" 21. Sorting is needed because the order of the hashes cannot be read off the
  // texts.
  std::vector<std::pair<std::string, std::uint64_t>> expected{{old_unnamed, 15}, {at_cutoff, 21}};
  std::ranges::sort(expected);
  EXPECT_EQ(dry->removed, expected);
  EXPECT_TRUE(fs::exists(blob_path(data_dir, old_unnamed))) << "a dry run removes nothing";
  EXPECT_TRUE(fs::exists(stale)) << "a dry run removes nothing";

  const auto swept = sweep_blobs_at(data_dir, kSweepGrace, true, now);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, expected);
  // 15 + 21 = 36: the 4 bytes of the stale partial file are not in the sum, as that file is
  // counted under leftovers instead.
  EXPECT_EQ(swept->bytes(), 36u);
  for (const auto& gone : {old_unnamed, at_cutoff}) EXPECT_FALSE(fs::exists(blob_path(data_dir, gone)));
  for (const auto& kept : {young, old_named}) EXPECT_TRUE(fs::exists(blob_path(data_dir, kept)));
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(data_dir / "blobs" / "stray"));
  EXPECT_EQ(swept->leftovers, 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(writing));
}

TEST(BlobSweep, AnEmptyOrMissingDirectorySweepsNothing) {
  host_core::testing::ScratchDir dir;
  // The data directory does not exist yet. The sweep must succeed all the same, and it leaves an
  // empty blobs directory behind.
  const auto swept = sweep_blobs(dir.path() / "data", kSweepGrace, true);
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->removed.empty());
  EXPECT_EQ(swept->bytes(), 0u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "blobs"));
  // Nothing old: the event log is not even opened.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "workspace.db"));
}

TEST(BlobSweep, RunsAtStartThenAfterEachPause) {
  // The hub alone holds the clock, which thus goes before the event loop its sleeper is
  // woken on when the test ends.
  HubOver fixture({"a"}, HubParts{.clock = std::make_shared<async::TestClock>()});
  // A plain pointer, because a shared one held here would keep the clock alive after the hub. The
  // cast relies on the TestClock passed in just above.
  auto* const clock = static_cast<async::TestClock*>(fixture.hub().clock.get());
  const auto data_dir = fixture.data_dir();
  const auto first = old_blob(data_dir, "swept at start", 2h);
  async::detach(fixture.io().get_executor(), fixture.hub().blobs().run_sweep());
  // A sleeper on the clock means that the first pass is over and the loop has begun its pause, so
  // the check that follows cannot run too early.
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return clock->sleepers() == 1; }));
  EXPECT_FALSE(fs::exists(blob_path(data_dir, first)));

  // Already two hours old when it is written, so it is the pause, not its age, that holds back its
  // removal.
  const auto second = old_blob(data_dir, "swept an hour later", 2h);
  // One second short of the pause. Settling then lets the loop run whatever is ready, so a task
  // that woke too soon would show by removing the blob.
  clock->advance(kSweepPause - 1s);
  async::testing::settle(fixture.io());
  EXPECT_TRUE(fs::exists(blob_path(data_dir, second))) << "the pause has not ended";
  clock->advance(1s);
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return !fs::exists(blob_path(data_dir, second)); }));
  // Waiting for a new sleeper shows that the loop went back to its pause after the second pass
  // instead of ending.
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return clock->sleepers() == 1; }));
}

}  // namespace
}  // namespace corvane::host::testing
