// The toolchain's pieces that need no server: a process run to its end, the
// install that already stands, the PATH of a launchable and the error texts.
#include "corvane/bridge_acp/toolchain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "../../mcp-tools/tests/support.hpp"

namespace corvane::bridge_acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp_tools::testing::Scratch;

// The script travels as one argument after `-c`, so redirections, pipes, background jobs and `$$`
// in the tests below are read by the shell itself.
process::Command shell(std::string script) {
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// The flag stays down and 10 s is ample, so these runs end by themselves. A program that fails or
// dies from a signal still yields a `Ran`, with `success` false; an error is kept for runs that
// were stopped or never started.
TEST(RunToEnd, KeepsTheTrimmedTailOfBothStreamsAndTheExit) {
  const std::atomic<bool> stop = false;
  struct Case {
    std::string script;
    Ran ran;
  };
  // In the third script `$$` is the shell's own pid, so it kills itself without an exit status. In
  // the last, printf turns `\377` into the byte 0xFF, which comes back as U+FFFD (EF BF BD). The
  // expected literal is split before "b" because "b" would otherwise be read as a further hex
  // digit of `\xBD`.
  const std::vector<Case> cases = {
      {"echo '  out  '; exit 0", {"out", true}},
      {"echo err >&2; exit 3", {"err", false}},
      {"kill -9 $$", {"", false}},
      // Invalid UTF-8 is replaced, not dropped.
      {"printf 'a\\377b'", {"a\xEF\xBF\xBD" "b", true}},
  };
  for (const auto& c : cases) {
    auto ran = run_to_end(shell(c.script), 10s, stop);
    ASSERT_TRUE(ran) << c.script;
    EXPECT_EQ(*ran, c.ran) << c.script;
  }

  // Both streams are kept; which comes first depends on which read came first.
  auto both = run_to_end(shell("echo out; echo err >&2"), 10s, stop);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->output.find("out") != std::string::npos && both->output.find("err") != std::string::npos)
      << both->output;

  // 10000 bytes of "x" then "END": the last 4096 bytes, cut before trimming.
  // One stream, so the order of the reads cannot change the tail.
  auto long_run = run_to_end(shell("head -c 10000 /dev/zero | tr '\\0' x; echo END"), 10s, stop);
  ASSERT_TRUE(long_run);
  // The program writes 10004 bytes: 10000 "x", "END" and a line feed. The last 4096 are 4092 "x"
  // plus "END\n", and trimming leaves 4095; trimming before the cut would leave 4096. The
  // assertion also ends the test on a wrong size, before the `substr` below could start past the
  // end of a short text.
  ASSERT_EQ(long_run->output.size(), kept_output - 1);  // the line feed after END trimmed
  EXPECT_TRUE(long_run->output.ends_with("xEND")) << long_run->output.substr(long_run->output.size() - 10);
}

TEST(RunToEnd, StopsOnTheFlagAndTheLimitAndKillsTheProcess) {
  Scratch scratch;
  // Appears only if the background child lives through its one second of sleep.
  const fs::path alive = scratch / "alive";
  // The pid is written under another name and then moved here, so whoever sees this path exist can
  // read a whole pid from it.
  const fs::path left = scratch / "left";
  // The program leaves a child of its own that would write the file later,
  // and names it: the kill reaches it too.
  const std::string script = "(sleep 1; touch '" + alive.string() + "') & echo $! > '" + left.string() +
                             ".new'; mv '" + left.string() + ".new' '" + left.string() + "'; echo started; sleep 30";

  // Raised once the child it leaves is there.
  std::atomic<bool> stop = false;
  // Polls for at most about 10 s and then raises the flag regardless, so a child that never
  // appears cannot leave the run waiting for its own limit. Declared after `stop` and `left`, the
  // thread is joined before either is destroyed, also when an assertion returns early.
  std::jthread raiser([&] {
    for (int i = 0; i < 1000 && !fs::exists(left); ++i) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  auto begun = std::chrono::steady_clock::now();
  auto cancelled = run_to_end(shell(script), 30s, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Stopped::Kind::cancelled);
  // The script sleeps for 30 s and the limit is 30 s as well, so an end within 5 s can only come
  // from the flag.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(cancelled.error().for_install("Node"), PrepareError::cancelled());

  // `stop` stays raised from the first run, so the runs below need a flag of their own to end for
  // their own reasons.
  const std::atomic<bool> never = false;
  begun = std::chrono::steady_clock::now();
  auto timed_out = run_to_end(shell("sleep 30"), 300ms, never);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Stopped::Kind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(timed_out.error().for_install("codex"), PrepareError::install("codex", "it took too long"));

  process::Command missing;
  missing.program = (scratch / "no-such-program").string();
  auto not_started = run_to_end(missing, 10s, never);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, Stopped::Kind::not_started);
  // The detail depends on how the start failed, so only the kind and the presence of some text are
  // checked.
  const PrepareError error = not_started.error().for_install("Node");
  EXPECT_EQ(error.kind, PrepareError::Kind::install);
  EXPECT_FALSE(error.detail.empty());

  // The child it left is gone (or a zombie, which writes nothing) before
  // the time it would have written the file.
  std::string pid;
  std::ifstream(left) >> pid;
  ASSERT_FALSE(pid.empty());
  // The first three fields of the stat file are the pid, the name in parentheses and the state
  // letter. A file that cannot be opened or read makes the extraction fail, which counts as gone.
  const auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string number, name, state;
    return !(stat >> number >> name >> state) || state == "Z";
  };
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "a process the program left behind outlived the kill";
  // A child that was never killed would also be gone after its second of sleep, but would have
  // left this file. Both checks together tell a killed child from one that finished.
  EXPECT_FALSE(fs::exists(alive)) << "a process the program left behind outlived the kill";
}

TEST(PrepareError, Texts) {
  const std::vector<std::pair<PrepareError, std::string>> cases = {
      {PrepareError::unpreparable("gemini"), "gemini cannot be made ready on this computer"},
      {PrepareError::not_installed("claude"), "claude is not installed on this computer yet"},
      {PrepareError::no_node("linux-riscv64"), "there is no Node for this computer (linux-riscv64)"},
      {PrepareError::download("Node", "timeout"), "the download of Node did not finish: timeout"},
      {PrepareError::digest("Node"), "Node did not match its published digest, so it was not used"},
      {PrepareError::install("codex", "npm said no"), "codex could not be installed: npm said no"},
      {PrepareError::sign_in_check("claude", "it did not answer in time"),
       "whether claude is signed in could not be read: it did not answer in time"},
      {PrepareError::sign_in("codex", "it offers no way to sign in here"),
       "signing in to codex did not finish: it offers no way to sign in here"},
      {PrepareError::cancelled(), "stopped before it finished"},
  };
  // Whole sentences are compared, so a change of wording in `message()` must be made in this table
  // too.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(Launchable, PathPutsTheNodeBinFirst) {
  // Without a `node_bin` there is nothing to put in front, so both path functions give none and
  // the command sets no variable.
  const Launchable on_path{.program = "/usr/bin/gemini", .args = {"--experimental-acp"}, .node_bin = std::nullopt};
  EXPECT_EQ(on_path.path_over("/usr/bin"), std::nullopt);
  EXPECT_EQ(on_path.path(), std::nullopt);
  EXPECT_TRUE(on_path.command().set.empty());

  const Launchable here{
      .program = "/t/node/v1/bin/node", .args = {"/t/lines/claude/index.js"}, .node_bin = "/t/node/v1/bin"};
  EXPECT_EQ(here.path_over("/usr/local/bin:/usr/bin"), "/t/node/v1/bin:/usr/local/bin:/usr/bin");
  // With no PATH to extend, the Node directory is followed by the fallback "/usr/bin:/bin".
  EXPECT_EQ(here.path_over(std::nullopt), "/t/node/v1/bin:/usr/bin:/bin");
  const process::Command command = here.command();
  EXPECT_EQ(command.program, "/t/node/v1/bin/node");
  EXPECT_EQ(command.args, here.args);
  // Asserted rather than expected, since the next lines index the first entry.
  ASSERT_EQ(command.set.size(), 1u);
  EXPECT_EQ(command.set[0].first, "PATH");
  // Only the front is compared, as what follows can differ between machines.
  EXPECT_TRUE(command.set[0].second.starts_with("/t/node/v1/bin:"));
  EXPECT_EQ(command.directory, fs::temp_directory_path());
}

TEST(Toolchain, AnInstallStandsOnlyWhole) {
  Scratch scratch;
  const NodeRelease release{.version = "v9.9.9", .dist = "https://127.0.0.1/dist", .archives = {}};
  const Toolchain toolchain(scratch.path(), release);
  const AgentPackage package{.name = "@scope/agent", .version = "1.2.3", .entry = "node_modules/@scope/agent/index.js"};
  // These three checks fix the layout and the marker text that the steps below write by hand.
  EXPECT_EQ(toolchain.node_home(), scratch / "node/v9.9.9");
  EXPECT_EQ(toolchain.prefix("claude"), scratch / "lines/claude");
  EXPECT_EQ(marker_text(package), "@scope/agent@1.2.3");

  // Each step below adds one piece; only the last makes it stand.
  EXPECT_EQ(toolchain.installed("claude", package), std::nullopt);
  scratch.write("lines/claude/.installed", "@scope/agent@1.2.3");
  scratch.write("lines/claude/node_modules/@scope/agent/index.js", "");
  EXPECT_EQ(toolchain.installed("claude", package), std::nullopt) << "no Node";
  // A directory under the program's name shows that existence alone is not enough. It must be
  // removed again before a file can take that name.
  fs::create_directories(scratch / "node/v9.9.9/bin/node");
  EXPECT_EQ(toolchain.node(), std::nullopt) << "a directory is no Node";
  fs::remove(scratch / "node/v9.9.9/bin/node");
  scratch.write("node/v9.9.9/bin/node", "");
  ASSERT_EQ(toolchain.node(), scratch / "node/v9.9.9/bin/node");

  const Launchable expected{.program = scratch / "node/v9.9.9/bin/node",
                            .args = {(scratch / "lines/claude/node_modules/@scope/agent/index.js").string()},
                            .node_bin = scratch / "node/v9.9.9/bin"};
  // White space around the marker is ignored, but the rest must match in full: "1.2.3x" begins
  // with the right text and still does not count.
  const std::vector<std::pair<std::string, bool>> markers = {
      {"@scope/agent@1.2.3", true},
      {"@scope/agent@1.2.3\n", true},
      {"  @scope/agent@1.2.3 \r\n", true},
      {"@scope/agent@1.2.4", false},
      {"@scope/agent@1.2.3x", false},
      {"", false},
  };
  // The entry script and Node stay in place throughout, so the marker alone decides each result.
  for (const auto& [marker, stands] : markers) {
    scratch.write("lines/claude/.installed", marker);
    EXPECT_EQ(toolchain.installed("claude", package), stands ? std::optional(expected) : std::nullopt) << marker;
  }
  // The table ends with an empty marker. Without a matching one put back, the next check would
  // pass because of the marker and not because of the missing script.
  scratch.write("lines/claude/.installed", "@scope/agent@1.2.3");
  fs::remove(scratch / "lines/claude/node_modules/@scope/agent/index.js");
  EXPECT_EQ(toolchain.installed("claude", package), std::nullopt) << "the entry script is gone";
  EXPECT_EQ(toolchain.installed("codex", package), std::nullopt) << "another runtime's prefix";
}

// The pinned release carries the published digest of every archive: 64
// lowercase hexadecimal digits each, these four exactly, so a digest left
// empty or mistyped never ships.
TEST(NodeRelease, PinnedArchivesCarryTheirPublishedDigests) {
  const NodeRelease pinned = NodeRelease::pinned();
  EXPECT_EQ(pinned.version, "v24.21.0");
  EXPECT_EQ(pinned.dist, "https://nodejs.org/dist");
  const std::vector<std::pair<std::string, std::string>> published = {
      {"darwin-arm64", "bed7eea5325e1108f32ce5228ddd6a5f0f08a499ee42aa7442aea583702f6057"},
      {"darwin-x64", "1462cb3b3046b815cf8ea436d3da450ec1a9f11dac7e5a46b0ada5305d7e8097"},
      {"linux-arm64", "724282c3b43aec998aa9527380465b45d229e021b58035f5f4f63095eabfe5d5"},
      {"linux-x64", "6e1db87ef58b8819e5d5402eff1536491b18edd8eb7bee5ef7897876e88dc5ff"},
  };
  std::vector<std::pair<std::string, std::string>> carried;
  for (const Archive& archive : pinned.archives) {
    carried.emplace_back(archive.platform, archive.sha256);
    EXPECT_EQ(archive.sha256.size(), 64u) << archive.platform;
    // Spelled out as ranges because upper-case digits must fail, which a general hexadecimal test
    // would let through.
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    EXPECT_TRUE(std::ranges::all_of(archive.sha256, lower_hex)) << archive.platform << " " << archive.sha256;
  }
  // Compares order and count as well, so an archive added, dropped or moved in the pinned release
  // needs the same change in `published`.
  EXPECT_EQ(carried, published);
  // Depends on the machine running the tests: on a platform outside the four above, this check
  // fails.
  EXPECT_TRUE(std::ranges::any_of(pinned.archives, [](const Archive& a) { return a.platform == platform_word(); }))
      << "no archive for " << platform_word();
}

}  // namespace
}  // namespace corvane::bridge_acp
