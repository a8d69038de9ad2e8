/*
 * Checks how the hub finds its way among bridges, machines and session handles, and how it reads
 * remembered runtimes from disk. Bridges are handed to the hub as an ordered list, and a bridge's
 * place in that list is the number by which choices and keys name it; a key joins that number to a
 * machine. The tests put plugged machines and handles straight into the hub's maps and then ask
 * the lookups about them. The last two go through the spawn ledger in the data directory, first
 * for its content and then for the thread on which it is read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "hub_fakes.hpp"
#include "hub_support.hpp"

#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/starts.hpp"

namespace corvane::host {
namespace {

using namespace testing;

// The order matters: acp becomes bridge 0 and tavix bridge 1 of this host. Both can start claude
// but only acp can start codex, which gives the tests a shared and an unshared runtime.
std::vector<std::shared_ptr<Bridge>> acp_and_tavix() {
  return {bridge("acp", {"claude", "codex"}), bridge("tavix", {"claude"})};
}

TEST(HubBridges, TheRuntimesThisHostCanStartWithTheBridgesThatCan) {
  HubOver over({"a"}, HubParts{.adapters = three_adapters()}, acp_and_tavix());
  const auto runtimes = over.hub().bridges().startable_runtimes();
  // A runtime is listed when an adapter and at least one bridge know it. Its bridges are named in
  // the order they were given to the hub.
  EXPECT_EQ(runtimes, (std::vector<RuntimeInfo>{
                          {.id = RuntimeId("claude"), .label = "Fake claude", .bridges = {"acp", "tavix"}},
                          {.id = RuntimeId("codex"), .label = "Fake codex", .bridges = {"acp"}},
                      }))
      << "mcp has an adapter but no bridge that can start it";
}

TEST(HubBridges, WithoutBridgesNothingCanBeStarted) {
  // The adapters are there but no bridges are passed, so this shows that an adapter alone does not
  // make a runtime startable.
  HubOver over({"a"}, HubParts{.adapters = three_adapters()});
  EXPECT_TRUE(over.hub().bridges().startable_runtimes().empty());
  const auto chosen = over.hub().bridges().choose(std::nullopt, std::nullopt, RuntimeId("claude"));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "no bridge on this host can start claude");
}

TEST(HubBridges, ChoosingABridge) {
  // A wanted bridge is binding: if it cannot start the runtime, the choice is refused and the
  // sentence names those that can. A remembered bridge is only a preference: if it is unable or
  // gone, the first able bridge in list order is taken.
  struct Case {
    std::optional<std::string> wanted;
    std::optional<std::string> remembered;
    std::string runtime;
    std::string chosen;  // "<number> <name>" or the refusal's sentence
  };
  HubOver over({"a"}, HubParts{.adapters = three_adapters()},
               {bridge("acp", {"claude", "codex"}), bridge("tavix", {"claude"}), bridge("solo", {"gemini"})});
  // Names are compared with their case, so "ACP" is refused as a bridge that cannot start claude,
  // although acp can. Wanting tavix while acp is remembered gives "1 tavix", because the wish goes
  // before the memory.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "claude", "0 acp"},
      {"tavix", std::nullopt, "claude", "1 tavix"},
      {"tavix", "acp", "claude", "1 tavix"},
      {std::nullopt, "tavix", "claude", "1 tavix"},
      {std::nullopt, "tavix", "codex", "0 acp"},  // remembered but unable: the first able one
      {std::nullopt, "gone", "claude", "0 acp"},
      {"tavix", std::nullopt, "codex", "tavix cannot start codex; acp can"},
      {"solo", std::nullopt, "claude", "solo cannot start claude; acp and tavix can"},
      {"acp", std::nullopt, "cursor", "acp cannot start cursor; none of this host's bridges can"},
      {"ACP", std::nullopt, "claude", "ACP cannot start claude; acp and tavix can"},
      {std::nullopt, std::nullopt, "cursor", "no bridge on this host can start cursor"},
  };
  for (const auto& c : cases) {
    const auto chosen = over.hub().bridges().choose(c.wanted, c.remembered, RuntimeId(c.runtime));
    // Choice and refusal are folded into one string so that a single column of the table can hold
    // either.
    const std::string got = chosen ? std::to_string(chosen->first) + " " + std::string(chosen->second->name())
                                   : chosen.error().message();
    EXPECT_EQ(got, c.chosen) << c.wanted.value_or("-") << " " << c.remembered.value_or("-") << " " << c.runtime;
    if (chosen) {
      // The number handed back must be the bridge's index in own(), since host keys are built from
      // such numbers.
      EXPECT_EQ(chosen->second, over.hub().bridges().own()[chosen->first]);
    }
  }
}

TEST(HubBridges, TheWordOfARuntimeIsItsAdaptersLabelOrItself) {
  HubOver over({"a"}, HubParts{.adapters = three_adapters()});
  // The adapter's label replaces the id here, while gemini further down comes back unchanged.
  EXPECT_EQ(over.hub().bridges().runtime_word(RuntimeId("claude")), "claude-code");
  EXPECT_EQ(over.hub().bridges().runtime_word(RuntimeId("codex")), "codex");
  EXPECT_EQ(over.hub().bridges().runtime_word(RuntimeId("gemini")), "gemini");
}

TEST(HubBridges, ABridgeKeyNamesABridgeOfAReachableMachine) {
  HubOver over({"a"}, {}, acp_and_tavix());
  auto remote = bridge("remote-acp", {"claude"});
  over.hub().machines().plugged.with([&](auto& machines) {
    machines.emplace(MachineId("mch_far"), std::make_shared<PluggedFake>(MachineId("mch_far"),
                                                                         std::vector<std::shared_ptr<Bridge>>{remote}));
  });
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey::host(0)), over.hub().bridges().own()[0]);
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey::host(1)), over.hub().bridges().own()[1]);
  // This host has two bridges, numbered 0 and 1, so 2 is one past the end. A number out of range
  // and a machine that is not plugged both give a null pointer, which callers have to check for.
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey::host(2)), nullptr);
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey{MachineId("mch_far"), 0}), remote);
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey{MachineId("mch_far"), 1}), nullptr);
  EXPECT_EQ(over.hub().bridges().bridge_at(BridgeKey{MachineId("mch_unplugged"), 0}), nullptr);
}

TEST(HubMachines, ThisComputerComesFirstThenThePluggedOnesInIdOrder) {
  HubOver over;
  // Put in against the order of their ids, so that the expected list cannot come from the order of
  // insertion. By id mch_host would stand between mch_abe and mch_zed; it comes first because it
  // is this computer.
  for (const char* id : {"mch_zed", "mch_abe"}) {
    over.hub().machines().plugged.with([&](auto& machines) {
      machines.emplace(MachineId(id), std::make_shared<PluggedFake>(MachineId(id), std::vector<std::shared_ptr<Bridge>>{}));
    });
  }
  std::vector<std::string> ids;
  for (const auto& machine : over.hub().machines().reachable()) ids.push_back(machine->id().text());
  EXPECT_EQ(ids, (std::vector<std::string>{"mch_host", "mch_abe", "mch_zed"}));
  // No machine id and this host's own id both lead to the same object, while an unknown id gives
  // an error sentence instead of a null pointer.
  EXPECT_EQ(*over.hub().machines().machine_of(std::nullopt), over.hub().machines().own());
  EXPECT_EQ(*over.hub().machines().machine_of(MachineId("mch_host")), over.hub().machines().own());
  EXPECT_EQ((*over.hub().machines().machine_of(MachineId("mch_abe")))->id(), MachineId("mch_abe"));
  EXPECT_EQ(over.hub().machines().machine_of(MachineId("mch_gone")).error(),
            "mch_gone is not a machine of a project this host serves, or its plug is not open");
}

TEST(HubBridges, AHandleBelongsToTheSessionOfItsOwnBridge) {
  HubOver over;
  const SessionHandle handle("pane-1");
  // Two sessions share the handle "pane-1" on different bridges, so a handle means nothing without
  // its bridge key. A lookup by handle alone could answer with the wrong session.
  over.hub().bridges().handles.with([&](auto& map) {
    map.emplace(SessionId("s-here"), std::pair(BridgeKey::host(0), handle));
    map.emplace(SessionId("s-far"), std::pair(BridgeKey{MachineId("mch_far"), 0}, handle));
  });
  EXPECT_EQ(over.hub().bridges().session_of_handle(BridgeKey::host(0), handle), SessionId("s-here"));
  EXPECT_EQ(over.hub().bridges().session_of_handle(BridgeKey{MachineId("mch_far"), 0}, handle), SessionId("s-far"));
  EXPECT_EQ(over.hub().bridges().session_of_handle(BridgeKey::host(1), handle), std::nullopt);
  EXPECT_EQ(over.hub().bridges().session_of_handle(BridgeKey::host(0), SessionHandle("pane-2")), std::nullopt);
  // Holds although no machine mch_far is plugged in this test: having a handle on record is
  // enough.
  EXPECT_TRUE(over.hub().bridges().answers_for(SessionId("s-far")));
  EXPECT_FALSE(over.hub().bridges().answers_for(SessionId("s-none")));
}

TEST(HubBridges, TheRememberedRuntimesComeFromTheSpawnLedger) {
  HubOver over;
  EXPECT_TRUE(run(over.io(), over.hub().starts().spawn_runtimes()).empty());
  // Written to the data directory behind the hub's back, after the hub has already answered once.
  // The second question must find it, so the first answer may not be kept and reused.
  ASSERT_TRUE(SpawnLedger::remember_runtime(over.data_dir(), ProjectId("prj_a"), RuntimeId("codex")));
  EXPECT_EQ(run(over.io(), over.hub().starts().spawn_runtimes()),
            (std::map<ProjectId, RuntimeId>{{ProjectId("prj_a"), RuntimeId("codex")}}));
}

// The ledger is read on the blocking pool: a read that blocks (here a pipe
// in the ledger's place, which blocks until something writes to it) leaves
// the hub's own thread running.
TEST(HubBridges, TheSpawnLedgerIsReadOffTheHubsThread) {
  HubOver over;
  // mkfifo makes no parent directories, so the data directory has to exist first.
  std::filesystem::create_directories(over.data_dir());
  const auto path = over.data_dir() / "spawns.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::optional<std::map<ProjectId, RuntimeId>> read;
  // The result is set only by the completion handler, so an empty `read` means the ledger is still
  // being read.
  asio::co_spawn(over.io(), over.hub().starts().spawn_runtimes(), [&](std::exception_ptr, auto runtimes) { read = runtimes; });
  bool ran = false;
  // Posted after the read was started, it can run only if the loop's thread is free. If the ledger
  // were opened on this thread, the loop would hang in the open and `ran` would stay false.
  asio::post(over.io(), [&] { ran = true; });
  EXPECT_TRUE(async::testing::run_until(over.io(), [&] { return ran; }));
  EXPECT_FALSE(read);
  // Opening a pipe for writing waits until a reader has it open, so it is done on a thread of its
  // own while the loop goes on. The two bytes are an empty JSON object, and closing the pipe gives
  // the reader its end of file.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)::write(fd, "{}", 2);
      ::close(fd);
    }
  });
  // The loop has to keep running here, because the completion handler that sets `read` is run by
  // it.
  EXPECT_TRUE(async::testing::run_until(over.io(), [&] { return read.has_value(); }));
  writer.join();
}

}  // namespace
}  // namespace corvane::host
