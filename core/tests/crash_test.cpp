// Crash safety: a child process appends batches and is killed with SIGKILL at
// random moments; after each kill, reopening finds every acknowledged batch
// exactly once, no batch in part, and a state equal to a fresh replay.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "support.hpp"

namespace corvane::core {
namespace crash_test {

using namespace protocol;
using Op = WorkspaceOp;

// Each of fifty cycles forks a child that opens the store in one shared scratch directory and
// sends a batch id down a pipe as soon as the batch is applied. The parent collects ids, kills the
// child and waits for its end before it opens the same directory, so the two never hold the store
// together. Ids from all cycles are checked after every kill, so damage done to an older batch by
// a later crash shows up too.
const ProjectId kProject("prj_crash");
constexpr std::size_t kOpsPerBatch = 3;

Geometry at(double x) { return Geometry{.x = x, .y = 0, .width = 10, .height = 10}; }

// The child: appends batches for ever, acknowledging each id on `out` once
// apply_batch has returned.
[[noreturn]] void append_until_killed(const std::filesystem::path& dir, int cycle, int out) {
  auto store = Store::open(dir, kProject, std::nullopt);
  // The exit codes 2, 3 and 4 tell which step failed, and the parent prints the status. _exit
  // skips the exit handlers and buffered output the child inherited through fork.
  if (!store) ::_exit(2);
  for (int i = 0;; ++i) {
    // Each child counts from 0 again, so the cycle number keeps the ids of different children
    // apart.
    const std::string id = "bch_c" + std::to_string(cycle) + "_" + std::to_string(i);
    std::vector<WorkspaceOp> ops;
    for (std::size_t k = 0; k < kOpsPerBatch; ++k) {
      // The moves go to plc_a, plc_b, plc_a, each to a new x: cycle 2, batch 3, k 1 gives 200031.
      ops.push_back(Op::MovePlacement{.id = PlacementId(k % 2 == 0 ? "plc_a" : "plc_b"),
                                      .geometry = at(cycle * 100000.0 + i * 10.0 + double(k))});
    }
    if (!store->apply_batch(Actor::human("web"), ops, std::nullopt, BatchId(id))) ::_exit(3);
    const std::string line = id + "\n";
    // A kill between apply_batch and this write leaves a batch logged but not acknowledged; the
    // test accepts that as long as the batch is whole.
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

// Reads acknowledged ids until `want` arrived (then kills the child) and on
// until the pipe closes; every wait is bounded.
std::vector<std::string> acknowledged(int in, pid_t child, std::size_t want) {
  std::vector<std::string> ids;
  std::string buffer;
  bool killed = false;
  if (want == 0) {
    ::kill(child, SIGKILL);
    killed = true;
  }
  for (;;) {
    pollfd ready{.fd = in, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10'000) <= 0) {
      ADD_FAILURE() << "the appending child went silent";
      ::kill(child, SIGKILL);
      break;
    }
    char chunk[512];
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    // End of file comes only when no process holds the write end, so the caller must close its own
    // copy first.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A read may stop inside an id. From "bch_c1_0\nbch_c1" the first id is taken and "bch_c1"
    // waits in the buffer for the next chunk.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      ids.push_back(buffer.substr(0, end));
    }
    // Reading goes on after the kill, because ids still in the pipe were acknowledged as well.
    if (!killed && ids.size() >= want) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
  return ids;
}

TEST(CrashSafety, AKilledWriterLosesNothingItAcknowledged) {
  testing::ScratchDir scratch;
  {
    auto store = Store::open(scratch.path(), kProject, std::nullopt);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply_batch(
        Actor::human("web"),
        {Op::CreateObject{.id = ObjectId("obj_c"), .label = "C", .content = CanvasContent{},
                          .placement = PlacementRequest{.id = PlacementId("plc_c")}},
         Op::CreateObject{.id = ObjectId("obj_a"), .label = "a", .content = TextContent{.text = "a"},
                          .placement = PlacementRequest{.id = PlacementId("plc_a"), .container = ObjectId("obj_c"),
                                                        .geometry = at(1)}},
         Op::CreateObject{.id = ObjectId("obj_b"), .label = "b", .content = TextContent{.text = "b"},
                          .placement = PlacementRequest{.id = PlacementId("plc_b"), .container = ObjectId("obj_c"),
                                                        .geometry = at(2)}}},
        std::nullopt, BatchId("bch_scene")));
  }

  std::mt19937 rng(20261217);
  std::vector<std::string> all_acknowledged;
  for (int cycle = 0; cycle < 50; ++cycle) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      append_until_killed(scratch.path(), cycle, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    const std::vector<std::string> ids = acknowledged(pipe_ends[0], child, rng() % 8);
    ::close(pipe_ends[0]);
    all_acknowledged.insert(all_acknowledged.end(), ids.begin(), ids.end());

    auto store = Store::open(scratch.path(), kProject, std::nullopt);
    ASSERT_TRUE(store) << store.error().message();
    auto events = store->log().read_visible(kProject);
    ASSERT_TRUE(events);
    std::map<std::string, std::size_t> logged;
    reducer::WorkspaceState replay = reducer::WorkspaceState::empty(kProject, std::nullopt);
    for (const WorkspaceEvent& event : *events) {
      ++logged[std::get<EventPayload::Op>(event.payload).batch->text()];
      (void)replay.apply(event);
    }
    // Indexing the map gives 0 for an id missing from the log, so a lost batch fails here as 0
    // against 3.
    for (const std::string& id : all_acknowledged) EXPECT_EQ(logged[id], kOpsPerBatch) << id << " cycle " << cycle;
    for (const auto& [id, count] : logged) {
      if (id != "bch_scene") {
        EXPECT_EQ(count, kOpsPerBatch) << "a batch in part: " << id << " cycle " << cycle;
      }
    }
    ASSERT_EQ(reducer::StateCheckpoint::of(store->state(), 0).to_json(),
              reducer::StateCheckpoint::of(replay, 0).to_json())
        << "cycle " << cycle;
  }
  // Guards against a run that proves little: the wanted counts are 0 to 7, so about 175 ids are
  // expected over fifty cycles.
  EXPECT_GT(all_acknowledged.size(), 50u);
}

}  // namespace crash_test
}  // namespace corvane::core
