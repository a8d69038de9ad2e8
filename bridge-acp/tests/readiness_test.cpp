// How far an ACP agent is ready: the table and the PATH, versions, and
// readiness, preparing and signing in against agents on a PATH of the
// test's own: shell scripts that print versions, exit with a status or hang
// (under limits shortened to a second), an install in a toolchain (laid out
// by the test, or installed from a loopback server), and the fake SDK agent
// as codex-acp, probed for a session and signed in by its methods.
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "acp_support.hpp"
#include "toolchain_fixture.hpp"
#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {
namespace readiness_test {

using namespace testing;

// Adds nothing to the shared fixture but a name to group the tests under. In this namespace that
// name hides the bridge's own Readiness, so the helper below must write bridge_acp::Readiness in
// full.
class Readiness : public AgentsOnPath {};

// Flattens a verdict or an error into one string, so that a case table can hold either in the same
// column. Errors carry the prefix "error: " and cannot be mistaken for a verdict.
std::string text_of(const std::expected<bridge_acp::Readiness, PrepareError>& readiness) {
  if (!readiness) return "error: " + readiness.error().message();
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // added later. A value without a label falls through to "?", which no case expects.
  switch (*readiness) {
    case bridge_acp::Readiness::Ready: return "ready";
    case bridge_acp::Readiness::NeedsInstall: return "needs install";
    case bridge_acp::Readiness::NeedsSignIn: return "needs sign-in";
    case bridge_acp::Readiness::Unsupported: return "unsupported";
  }
  return "?";
}

// The same for preparing and signing in, which yield no value: "done" stands for success.
std::string text_of(const std::expected<void, PrepareError>& result) {
  return result ? "done" : "error: " + result.error().message();
}

TEST(Versions, AreReadFromTheFirstPieceThatHasThree) {
  // A piece with fewer than three numbers is passed over, so "1.2 then 3.4.5" gives 3.4.5, and
  // numbers after the third are dropped. The two long rows sit on either side of the 64-bit limit:
  // 2^64 - 1 is read whole, while 2^64 gives no version rather than wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases{
      {"2.1.251 (Claude Code)", Version{2, 1, 251}},
      {"v24.21.0", Version{24, 21, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"engine=2.1.300;build 7", Version{2, 1, 300}},
      {"1.2 then 3.4.5", Version{3, 4, 5}},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
      {"", std::nullopt},
  };
  for (const auto& [text, wanted] : cases) EXPECT_EQ(version_in(text), wanted) << text;
  EXPECT_LT((Version{2, 1, 250}), (Version{2, 1, 251}));
  // The first number decides before the others are looked at, so 99 in the later places does not
  // lift 1.99.99 over 2.0.0.
  EXPECT_LT((Version{1, 99, 99}), (Version{2, 0, 0}));
}

TEST(Versions, TheEngineSentence) {
  const Engine engine{{"--cli", "--version"}, "2.1.251"};
  EXPECT_EQ(engine_sentence("claude", Version{2, 1, 250}, engine),
            "claude here runs engine 2.1.250, older than the 2.1.251 it needs, so it is not started");
  EXPECT_EQ(engine_sentence("claude", Version{2, 1, 250}, std::nullopt),
            "claude here runs engine 2.1.250, older than the a newer one it needs, so it is not started");
  // With no version reported there is nothing to compare, so the sentence leaves the minimum out
  // even though the engine has one.
  EXPECT_EQ(engine_sentence("claude", std::nullopt, engine),
            "claude here did not say which engine it runs, so it is not started");
}

TEST_F(Readiness, FindsProgramsOnThePathOnly) {
  script("agent", "exit 0");
  fs::create_directories(scratch_ / "dir/agent");  // a folder is no program
  const std::string bin = (scratch_ / "bin").string();
  const std::string dir = (scratch_ / "dir").string();
  // In the first row the earlier entry holds a folder called "agent", so the search must pass over
  // it and go on to the next entry. A command that is itself a path needs no PATH, which is why it
  // is found with none set, but it must still exist.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::optional<fs::path>>> cases{
      {"found in the second entry", dir + ":" + bin, "agent", scratch_ / "bin/agent"},
      {"empty entries skipped", "::" + bin, "agent", scratch_ / "bin/agent"},
      {"no PATH", std::nullopt, "agent", std::nullopt},
      {"an empty entry is not the current folder", ":", "agent", std::nullopt},
      {"a path is taken as it is", std::nullopt, bin + "/agent", scratch_ / "bin/agent"},
      {"a missing path", bin, bin + "/other", std::nullopt},
  };
  for (const auto& [name, path, command, wanted] : cases) {
    EXPECT_EQ(agents::find_on(path, command), wanted) << name;
  }
  {
    // The current folder is not looked in for an empty entry.
    const auto here = fs::current_path();
    // This folder does hold an "agent", so looking here for an empty entry would find it. The
    // current folder belongs to the whole process, so it is put back before anything else runs.
    fs::current_path(scratch_ / "bin");
    // A check that lets the test go on after failing, so that the line putting the folder back is
    // still reached.
    EXPECT_EQ(agents::find_on("::", "agent"), std::nullopt);
    fs::current_path(here);
  }
  // The cases above hand their PATH in; this one takes it out of the environment, to show that the
  // bridge copes with having none. gemini has no package to install, so the PATH is the one place
  // it could come from.
  EnvSet unset("PATH", std::nullopt);
  EXPECT_EQ(bridge()->launchable("gemini"), std::nullopt);
}

TEST_F(Readiness, ARuntimeOutsideTheTableIsUnsupportedEverywhere) {
  auto tried = bridge();
  // Names must match the table exactly: "claude-code" is not "claude", and the capital in "Gemini"
  // is enough to miss "gemini".
  for (const std::string runtime : {"claude-code", "Gemini", "opencode"}) {
    EXPECT_EQ(tried->line_for(runtime), std::nullopt) << runtime;
    EXPECT_EQ(tried->launchable(runtime), std::nullopt) << runtime;
    EXPECT_FALSE(tried->installable(runtime)) << runtime;
    EXPECT_EQ(tried->strategy(runtime).second, std::nullopt) << runtime;
    EXPECT_EQ(text_of(tried->readiness(runtime)), "unsupported") << runtime;
    EXPECT_EQ(text_of(tried->prepare(runtime, progress_, stop_)),
              "error: " + runtime + " cannot be made ready on this computer");
    // Signing in needs an agent that can be launched, so it complains of the missing install and
    // not of an unknown runtime.
    EXPECT_EQ(text_of(tried->sign_in(runtime, progress_, stop_)),
              "error: " + runtime + " is not installed on this computer yet");
  }
  // Without a toolchain nothing is installable, so codex off the PATH is unsupported.
  EXPECT_EQ(text_of(tried->readiness("codex")), "unsupported");
  EXPECT_EQ(text_of(tried->prepare("codex", progress_, stop_)), "error: codex cannot be made ready on this computer");
  // Each refusal came before any work began, so no activity was reported through progress_.
  EXPECT_TRUE(steps_.empty());
}

TEST_F(Readiness, ClaudesEngineAndSignInStatus) {
  struct Case {
    std::string name, version, status, readiness;
  };
  // The engine is judged before the sign-in. The minimum counts as recent enough, and a version
  // printed by a command that then fails does not count, even 2.1.260. A silent version command
  // makes the agent unsupported, but a silent status command is an error, since being signed out
  // was never established.
  const std::vector<Case> cases{
      {"recent and signed in", "echo 2.1.260", "exit 0", "ready"},
      {"the minimum itself", "echo '2.1.251 (Claude Code)'", "exit 0", "ready"},
      {"a version among other words", "echo 'engine=2.1.300;build 7'", "exit 0", "ready"},
      {"not signed in", "echo 2.1.260", "exit 1", "needs sign-in"},
      {"too old", "echo 2.1.250", "exit 0", "unsupported"},
      {"no whole version", "echo 2.1", "exit 0", "unsupported"},
      {"the version command fails", "echo 2.1.260; exit 1", "exit 0", "unsupported"},
      {"the version command hangs", "sleep 30", "exit 0", "unsupported"},
      {"the status command hangs", "echo 2.1.260", "sleep 30",
       "error: whether claude is signed in could not be read: it did not answer in time"},
  };
  for (const Case& c : cases) {
    claude(c.version, c.status);
    // The case's name picks the limits: one ending in "hangs" gets the short ones, so the test
    // does not sit through the 30 second sleep. A new hanging case must be named the same way.
    const bool hangs = c.name.ends_with("hangs");
    EXPECT_EQ(text_of(bridge(hangs ? kShort : kAmple)->readiness("claude")), c.readiness) << c.name;
  }
}

TEST_F(Readiness, AnAgentTooOldOrSilentIsNotStarted) {
  // A command that fails and one that prints only two numbers end in the same sentence, since
  // neither yields a version to compare.
  const std::vector<std::tuple<std::string, std::string>> cases{
      {"echo 2.1.250", "claude here runs engine 2.1.250, older than the 2.1.251 it needs, so it is not started"},
      {"echo 2.1", "claude here did not say which engine it runs, so it is not started"},
      {"exit 1", "claude here did not say which engine it runs, so it is not started"},
  };
  for (const auto& [version, sentence] : cases) {
    claude(version, "exit 0");
    auto tried = bridge();
    auto started = tried->start(protocol::StartRequest{.runtime = protocol::RuntimeId("claude"),
                                                      .project = protocol::ProjectId("prj_acp"),
                                                      .directory = scratch_.path().string()});
    // The test has to stop here if the start succeeded, because the next line reads the error and
    // an expected that holds a value has none.
    ASSERT_FALSE(started) << version;
    EXPECT_EQ(started.error(), protocol::BridgeError(protocol::BridgeError::Protocol{sentence})) << version;
    // The report tells the same, and the start line found on the PATH.
    const auto lines = tried->report({protocol::RuntimeId("claude")});
    // The general line about the bridge comes first, then the engine, then where the program was
    // found. The count is asserted because the lines below index into it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], sentence);
    EXPECT_EQ(lines[2], "claude: `claude-agent-acp` on PATH at " + (scratch_ / "bin/claude-agent-acp").string());
  }
  // With a recent enough engine, the same place in the report gives the version found and the
  // minimum, in place of the refusal.
  claude("echo 2.1.260", "exit 0");
  EXPECT_EQ(bridge()->report({protocol::RuntimeId("claude")})[1], "claude: engine 2.1.260 (needs 2.1.251)");
}

TEST_F(Readiness, ASessionProbeOfTheFakeAgent) {
  ASSERT_TRUE(peer_installed());
  // codex has no status command, so its readiness is learned by asking for a session. A refusal
  // that calls for signing in becomes a verdict; another refusal, such as the -32603 here, is an
  // error that passes on the agent's own words, because it does not tell whether the person is
  // signed in.
  const std::vector<std::tuple<std::string, std::string>> cases{
      {"echo", "ready"},
      {"sign_in", "needs sign-in"},
      {"refuse_session",
       "error: whether codex is signed in could not be read: the agent refused a session: Internal error: no sessions today (code -32603)"},
      {"hang_initialize", "error: whether codex is signed in could not be read: the agent did not answer in time"},
  };
  for (const auto& [scene, readiness] : cases) {
    codex(scene);
    EXPECT_EQ(text_of(bridge(scene.starts_with("hang") ? kShort : kAmple)->readiness("codex")), readiness) << scene;
  }
  // The probe asked for its session in a folder only this user can enter.
  const fs::path probe = scratch_ / ("tmp/corvane-" + std::to_string(::geteuid()) + "/probe");
  struct stat seen {};
  ASSERT_EQ(::stat(probe.parent_path().c_str(), &seen), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: everything
  // for the owner, nothing for the group or others.
  EXPECT_EQ(seen.st_mode & 0777, 0700u);
  const auto news = logged(scratch_.path(), "received");
  bool asked_there = false;
  for (const auto& message : news) {
    const auto* method = message.find("method");
    if (method != nullptr && json::write(*method) == R"("session/new")") {
      // Each session/new overwrites the answer, so the last one in the log decides. The parameters
      // are compared as written text, so the order of the keys matters too.
      asked_there = json::write(*message.find("params")) == R"({"cwd":")" + probe.string() + R"(","mcpServers":[]})";
    }
  }
  EXPECT_TRUE(asked_there);
  // The hanging agent's own process went with it.
  for (const auto& helper : logged(scratch_.path(), "helper")) {
    const auto pid = static_cast<pid_t>(std::stoll(json::write(helper)));
    EXPECT_FALSE(running(pid)) << pid;
  }
  // Each message the fake agent logged as invalid fails the test and is shown, whichever scene it
  // came from.
  for (const auto& invalid : logged(scratch_.path(), "invalid")) ADD_FAILURE() << json::write(invalid);
}

TEST_F(Readiness, AScratchFolderNotOfThisUsersOwnIsRefused) {
  codex("echo");
  // Someone made the user's scratch folder a link to a folder of theirs.
  fs::create_directories(scratch_ / "elsewhere");
  // The link's target was made by this test and so belongs to the same user. Checking only the
  // owner of what the link leads to would let it pass; the link itself has to be refused.
  fs::create_directory_symlink(scratch_ / "elsewhere", scratch_ / ("tmp/corvane-" + std::to_string(::geteuid())));
  const std::string said = text_of(bridge()->readiness("codex"));
  // Only the start of the message and the reason are compared, in two steps, so the wording
  // between them is left open.
  EXPECT_TRUE(said.starts_with("error: whether codex is signed in could not be read: ")) << said;
  EXPECT_NE(said.find("is not a folder of this user's own"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(scratch_ / "agent.log")) << "the agent was started";
  // Signing in meets the same refusal under its own opening words; a find that returns 0 means the
  // message begins with them.
  EXPECT_EQ(text_of(bridge()->sign_in("codex", progress_, stop_)).find("error: signing in to codex did not finish: "), 0u);
}

TEST_F(Readiness, SigningInByTheAgentsMethods) {
  ASSERT_TRUE(peer_installed());
  struct Case {
    std::string scene, login, result;
    std::vector<std::string> logins;  // the "login" records
    std::string authenticated;        // the method authenticate was asked for
  };
  // codex prefers the method "chat-gpt". When the agent does not list it, the first method offered
  // is used, which is "login" in the sign_in scene. The terminal scenes record a login run and no
  // authenticate call, and the failing one shows that the run's outcome decides the result.
  const std::vector<Case> cases{
      // No preferred method listed: the first one, run by the agent itself.
      {"sign_in", "ok", "done", {}, R"("login")"},
      {"refuse_authenticate", "ok", "error: signing in to codex did not finish: Internal error: the key is wrong (code -32603)", {}, ""},
      {"echo", "ok", "error: signing in to codex did not finish: it offers no way to sign in here", {}, ""},
      // The preferred method runs in a terminal: the agent's program again, with its arguments and environment.
      {"terminal_sign_in", "ok", "done", {R"({"args":["--login"],"env":{"FAKE_LOGIN_MODE":"tty"}})"}, ""},
      {"terminal_sign_in", "fail",
       "error: signing in to codex did not finish: the sign-in was closed before it finished",
       {R"({"args":["--login"],"env":{"FAKE_LOGIN_MODE":"tty"}})"}, ""},
      {"hang_initialize", "ok", "error: signing in to codex did not finish: it was not finished in time", {}, ""},
  };
  for (const Case& c : cases) {
    // The log would otherwise still hold the previous case's records, and the login and
    // authenticate checks below would count them.
    fs::remove(scratch_ / "agent.log");
    codex(c.scene);
    // Tells the fake agent how its terminal login should end. It is set before the sign-in, so
    // that the processes started from here on can inherit it.
    EnvSet login("FAKE_ACP_LOGIN", c.login);
    steps_.clear();
    auto said = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream and does not own it, so it must be taken out again
    // before the stream is read and goes away at the end of the round.
    log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*said));
    const std::string result =
        text_of(bridge(c.scene.starts_with("hang") ? kShort : kAmple)->sign_in("codex", progress_, stop_));
    log::set_sink(nullptr);
    EXPECT_EQ(result, c.result) << c.scene;
    std::vector<std::string> logins;
    for (const auto& record : logged(scratch_.path(), "login")) logins.push_back(json::write(record));
    EXPECT_EQ(logins, c.logins) << c.scene;
    const auto authenticated = logged(scratch_.path(), "authenticated");
    // A case that expects no authenticate call leaves its field empty, which is also what an empty
    // record list turns into here.
    EXPECT_EQ(authenticated.empty() ? "" : json::write(authenticated.front()), c.authenticated) << c.scene;
    // A login code the sign-in printed never reaches the log.
    EXPECT_EQ(said->str().find("WXYZ-1234"), std::string::npos) << said->str();
  }
}

TEST_F(Readiness, StoppingASignInThatWaitsForThePerson) {
  ASSERT_TRUE(peer_installed());
  codex("terminal_sign_in");
  EnvSet login("FAKE_ACP_LOGIN", "wait");
  // The sign-in below blocks this thread, so the stop has to come from another one.
  std::thread raise([&] {
    // Raised once the sign-in runs and has started a process of its own.
    for (int i = 0; i < 300 && logged(scratch_.path(), "helper").empty(); ++i) std::this_thread::sleep_for(20ms);
    // Reached after 300 rounds of 20 ms, about 6 seconds, even if no helper appears, so the
    // sign-in is stopped in either case and the test does not hang.
    stop_ = true;
  });
  auto tried = bridge();
  // A minute is far beyond the 6 seconds the other thread waits at most, so it is the stop that
  // ends the sign-in and not the limit.
  tried->with_limits(Limits{.terminal = 60s}, Waits{});
  const std::string result = text_of(tried->sign_in("codex", progress_, stop_));
  // Joined before the checks, because an assertion that fails returns from the test at once, and
  // destroying a thread that was not joined ends the whole program.
  raise.join();
  EXPECT_EQ(result, "error: stopped before it finished");
  EXPECT_EQ(steps_, (std::vector<Activity>{Activity::checking_sign_in, Activity::waiting_for_sign_in}));
  const auto helpers = logged(scratch_.path(), "helper");
  ASSERT_EQ(helpers.size(), 1u);
  const auto pid = static_cast<pid_t>(std::stoll(json::write(helpers.front())));
  EXPECT_FALSE(running(pid)) << "the sign-in's process outlived the stop";
}

TEST(Table, TheThreeAgents) {
  std::vector<std::string> runtimes;
  for (const auto& row : agents::table()) runtimes.push_back(row.runtime);
  // The order is compared as well as the names, so a row that is moved fails here just as a
  // missing one does.
  EXPECT_EQ(runtimes, (std::vector<std::string>{"gemini", "claude", "codex"}));
  EXPECT_EQ(agents::line_for("gemini"), (Line{"gemini", {"--experimental-acp"}}));
  EXPECT_EQ(agents::line_for("codex"), (Line{"codex-acp", {}}));
  // No toolchain and no agent is needed: what is asked of this bridge below does not depend on
  // anything being installed.
  const AcpBridge plain("http://127.0.0.1:9", std::nullopt, "corvane");
  EXPECT_EQ(plain.engine("claude"), (Engine{{"--cli", "--version"}, "2.1.251"}));
  // Without a minimum engine, codex is not held to the version check that claude has to pass.
  EXPECT_EQ(plain.engine("codex"), std::nullopt);
  // The first half says how to find out whether the person is signed in, by a command for claude
  // and by a trial session for codex. The second is the sign-in method to prefer.
  EXPECT_EQ(plain.strategy("claude"),
            (std::pair<Status, std::optional<std::string>>{status::Command{{"--cli", "auth", "status"}},
                                                           "claude-ai-login"}));
  EXPECT_EQ(plain.strategy("codex"), (std::pair<Status, std::optional<std::string>>{status::SessionProbe{}, "chat-gpt"}));
}

}  // namespace readiness_test
}  // namespace corvane::bridge_acp

namespace corvane::bridge_acp {
namespace readiness_test {

// An agent installed in a toolchain of the test's own: a "node" that
// answers for the entry script it is given, and the package's marker.
class Installed : public AgentsOnPath {
 protected:
  // Each call makes a new object over the same folder. What install_claude writes to disk is
  // therefore seen by the toolchain later given to a bridge, though the two objects share nothing
  // else.
  Toolchain toolchain() const { return Toolchain(scratch_ / "agents", NodeRelease::pinned()); }
  // Lays out on disk what an install leaves behind, without running one. The version argument is a
  // shell command, such as "echo 2.1.251", and not a bare number.
  void install_claude(const std::string& version) {
    const Toolchain made = toolchain();
    const AgentPackage& package = *agents::known("claude")->package;
    const fs::path node = made.node_bin() / "node";
    // node receives the entry script as $1, so the agent's own arguments begin at $2. Asked for
    // the version, the script runs the given command; asked for the sign-in status, it exits with
    // 0, which means signed in. The path is made relative because write takes one inside the
    // scratch folder.
    scratch_.write(fs::relative(node, scratch_.path()).string(),
                   "#!/bin/sh\ncase \"$2 $3\" in\n  \"--cli --version\") " + version + ";;\n  \"--cli auth\") exit 0;;\nesac\n");
    fs::permissions(node, fs::perms::owner_all);
    const fs::path prefix = made.prefix("claude");
    // The marker must name this exact package and version, or the folder does not count as an
    // install.
    scratch_.write(fs::relative(prefix / ".installed", scratch_.path()).string(), marker_text(package) + "\n");
    scratch_.write(fs::relative(prefix / package.entry, scratch_.path()).string(), "// the agent\n");
  }
};

TEST_F(Installed, TheFirstCandidateWhoseEngineIsRecentEnough) {
  struct Case {
    std::string name, on_path, installed, outcome;
  };
  // The PATH is tried first and the toolchain second, and the first engine that is recent enough
  // wins. So 2.1.260 on the PATH beats an install of 2.1.251, but 2.1.250 gives way to it. When
  // neither will do, the sentence is about the one on the PATH, the first tried.
  const std::vector<Case> cases{
      {"the installed one is newer", "echo 2.1.250", "echo 2.1.251", "installed"},
      {"the one on the PATH goes first", "echo 2.1.260", "echo 2.1.251", "on PATH"},
      {"both too old: the first one tried",  "echo 2.1.250", "echo 2.1.249",
       "claude here runs engine 2.1.250, older than the 2.1.251 it needs, so it is not started"},
      {"the one on the PATH silent", "exit 1", "echo 2.1.1",
       "claude here did not say which engine it runs, so it is not started"},
  };
  for (const Case& c : cases) {
    claude(c.on_path, "exit 0");
    install_claude(c.installed);
    auto tried = bridge();
    tried->with_toolchain(toolchain());
    const auto usability = tried->usable("claude");
    std::string outcome;
    if (const auto* outdated = std::get_if<usability::Outdated>(&usability)) {
      // The rejected program handed back is the one on the PATH, although the installed one was
      // too old as well.
      EXPECT_EQ(outdated->launchable.program, scratch_ / "bin/claude-agent-acp") << c.name;
      outcome = engine_sentence("claude", outdated->reported, tried->engine("claude"));
    } else if (const auto& found = std::get<usability::Found>(usability).launchable) {
      // Only an agent from the toolchain brings a node folder along, which tells the two sources
      // apart. If nothing was found, the outcome stays empty and matches no case.
      outcome = found->node_bin ? "installed" : "on PATH";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // Without the program on the PATH, the install is what starts, with node's folder first on its PATH.
  fs::remove(scratch_ / "bin/claude-agent-acp");
  // Written again because the last case left an install that answers 2.1.1, which is too old to be
  // launched.
  install_claude("echo 2.1.251");
  auto tried = bridge();
  tried->with_toolchain(toolchain());
  const auto found = tried->launchable("claude");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->args, (std::vector<std::string>{(toolchain().prefix("claude") / agents::known("claude")->package->entry).string()}));
  // Takes the text before the first colon, which is the entry searched first. The agent's install
  // is run by node, so the toolchain's own node must come ahead of any other on the PATH.
  EXPECT_EQ(found->path()->substr(0, found->path()->find(':')), toolchain().node_bin().string());
  EXPECT_EQ(tried->report({protocol::RuntimeId("claude")})[2], "claude: installed here at " + found->args.front());
  EXPECT_EQ(text_of(tried->readiness("claude")), "ready");
  EXPECT_EQ(text_of(tried->prepare("claude", progress_, stop_)), "done");
  EXPECT_TRUE(steps_.empty()) << "nothing to install";
  // An install of another version is no install: the bridge could install it.
  scratch_.write(fs::relative(toolchain().prefix("claude") / ".installed", scratch_.path()).string(),
                 "@agentclientprotocol/claude-agent-acp@0.1.0");
  // The files are all still there; only the version in the marker differs, and that alone turns
  // "ready" into "needs install".
  EXPECT_EQ(text_of(tried->readiness("claude")), "needs install");
  EXPECT_EQ(text_of(tried->readiness("gemini")), "unsupported") << "gemini has no package";
}

}  // namespace readiness_test
}  // namespace corvane::bridge_acp

namespace corvane::bridge_acp {
namespace readiness_test {

// Preparing through a toolchain that installs from a loopback server: the
// release archive's "node" stands in for Node.js and npm, and answers any
// other run by printing its arguments, which name no engine.
TEST_F(Installed, PreparingInstallsThenLooksAgain) {
  const std::string version = "v9.9.9";
  const std::string platform(platform_word());
  FixtureServer server;
  const fs::path packs = scratch_ / "packs";
  fs::create_directories(packs);
  const MadeArchive archive = make_node_archive(scratch_ / "work", version, platform, packs);
  // The route has to match the address the toolchain puts together from the release's dist,
  // version and platform, or the fetch finds nothing.
  server.route("/dist/" + version + "/node-" + version + "-" + platform + ".tar.gz", {.body = archive.bytes});
  for (const std::string runtime : {"claude", "codex"}) {
    const AgentPackage& package = *agents::known(runtime)->package;
    // The entry is given from the install folder, beginning with node_modules and the package's
    // name. Taking that part off leaves the path inside the package, which is what the pack needs.
    pack_package(packs, package.name, package.version, {{fs::relative(package.entry, "node_modules/" + package.name).string(), "// the agent\n"}});
  }
  auto tried = bridge();
  // The checksum is that of the archive just made, so verifying passes, and plain HTTP is allowed
  // because the test's server is on the loopback address.
  tried->with_toolchain(Toolchain(scratch_ / "agents",
                                  NodeRelease{.version = version, .dist = server.base() + "/dist", .archives = {{platform, archive.sha256}}},
                                  Fetching{.plain_http_on_loopback = true}));
  EXPECT_EQ(text_of(tried->readiness("codex")), "needs install");

  EXPECT_EQ(text_of(tried->prepare("codex", progress_, stop_)), "done");
  // The first install has to bring node along, so fetching and verifying come before the install
  // itself.
  EXPECT_EQ(steps_, (std::vector<Activity>{Activity::fetching_support, Activity::verifying_support, Activity::installing}));
  const auto found = tried->launchable("codex");
  ASSERT_TRUE(found);
  // Shows that it is the toolchain's copy that was found, and not a program on the PATH.
  EXPECT_TRUE(found->node_bin);
  // Ready already: nothing more is done.
  steps_.clear();
  EXPECT_EQ(text_of(tried->prepare("codex", progress_, stop_)), "done");
  EXPECT_TRUE(steps_.empty());

  // claude installs, but its install says no engine version.
  EXPECT_EQ(text_of(tried->prepare("claude", progress_, stop_)),
            "error: claude could not be installed: claude here did not say which engine it runs, so it is not started");
  EXPECT_EQ(steps_, (std::vector<Activity>{Activity::installing}));
  // An install whose engine cannot be read is not used for signing in either, so the files on disk
  // do not change this answer.
  EXPECT_EQ(text_of(tried->sign_in("claude", progress_, stop_)), "error: claude is not installed on this computer yet");
}

}  // namespace readiness_test
}  // namespace corvane::bridge_acp
