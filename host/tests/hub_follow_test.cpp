/*
 * Checks what the hub does after a change has settled, when `follow` is handed the resulting
 * effects. Each test puts sessions into the host's records, subscribes to the hub's messages, then
 * either calls `follow` with hand-made effects or places a project through `apply_ops`. The
 * outcome is read from the drained messages, the session records, the ledger file, the scripted
 * adapter's lookup count and the wake-ups of live mode and the file watch. Drains and `try_take`
 * consume what they report, so each check sees what came since the one before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hub_fakes.hpp"
#include "hub_support.hpp"

#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/host/hub/sessions.hpp"

namespace corvane::host {
namespace hub_follow_test {

namespace fs = std::filesystem;
using namespace testing;

const Actor kPerson = Actor::human("web");

void seed(HubOver& over, SessionInfo info) {
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    // Puts the record in as given, without filing it, so a test can start from projects that do
    // not fit the session's folder.
    host->sessions().seed(std::move(info));
  }());
}

// `origin` is the folder the session is filed by, and `projects` is the filing it starts with. A
// start that differs from the right answer is what makes a refile visible.
SessionInfo session_at(const std::string& id, std::optional<std::string> origin,
                       std::vector<ProjectId> projects = {}) {
  return SessionInfo{.id = SessionId(id),
                     .runtime = RuntimeId("codex"),
                     .origin = std::move(origin),
                     .connected = true,
                     .projects = std::move(projects)};
}

std::optional<SessionInfo> recorded(HubOver& over, const std::string& id) {
  return run(over.io(), [&]() -> asio::awaitable<std::optional<SessionInfo>> {
    auto host = co_await over.hub().lock_host();
    // `get` hands back a pointer into the host's records, so the session is copied while the lock
    // is still held. An unknown id becomes `nullopt`.
    const auto* info = host->sessions().get(SessionId(id));
    co_return info ? std::optional(*info) : std::nullopt;
  }());
}

void place_project(HubOver& over, const std::string& project, const fs::path& folder) {
  const auto placed = run(over.io(), over.hub().apply_ops(ProjectId(project), kPerson,
                                                          {WorkspaceOp::SetProjectContext{.path = folder.string()}},
                                                          std::nullopt));
  // A fatal assertion in a helper returns from the helper only; the calling test goes on, with the
  // failure recorded.
  ASSERT_TRUE(placed) << placed.error().message();
}

TEST(HubFollow, NothingToFollowDoesNothing) {
  HubOver over;
  // The origin lies in no project's folder, so a refile would empty this list. Finding `prj_a`
  // still there at the end proves that none took place.
  seed(over, session_at("s-one", (over.dir() / "nowhere").string(), {ProjectId("prj_a")}));
  auto subscription = over.hub().messages.subscribe();
  host_core::Effects effects;
  // A message without any of the flags or links that `follow` acts on; it must not reach the
  // subscriber.
  effects.publish(ServerMessage::Error{.message = "left over"});
  run(over.io(), over.hub().follow(std::move(effects)));
  EXPECT_TRUE(drain(subscription).empty()) << "what settle left is never sent";
  EXPECT_FALSE(over.hub().live_mode().wake.try_take());
  EXPECT_FALSE(over.file_watch_woken());
  EXPECT_EQ(recorded(over, "s-one")->projects, std::vector<ProjectId>{ProjectId("prj_a")});
}

TEST(HubFollow, PlacingAProjectRefilesEverySessionWithAnOrigin) {
  HubOver over({"a", "b"});
  const auto folder = over.dir() / "work";
  fs::create_directories(folder / "deep");
  // The three sessions cover the three outcomes: one gains a project, one loses a project it
  // should not have, and one without an origin keeps what it has because there is no folder to
  // judge it by.
  seed(over, session_at("s-inside", (folder / "deep").string()));
  seed(over, session_at("s-outside", (over.dir() / "elsewhere").string(), {ProjectId("prj_b")}));
  seed(over, session_at("s-no-origin", std::nullopt, {ProjectId("prj_b")}));
  auto subscription = over.hub().messages.subscribe();
  // With the file gone, finding it again below proves that the ledger was saved after this point.
  remove_ledger_file(over.hub());

  place_project(over, "prj_a", folder);

  std::vector<std::string> sessions;
  for (const auto& line : drain(subscription)) {
    // Applying the op can publish lines of its own, so only the session lines are compared.
    if (line.starts_with("session_updated")) sessions.push_back(line);
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"session_updated s-inside", "session_updated s-outside"}));
  EXPECT_EQ(recorded(over, "s-inside")->projects, std::vector<ProjectId>{ProjectId("prj_a")});
  EXPECT_EQ(recorded(over, "s-outside")->projects, std::vector<ProjectId>{}) << "emptied, and told";
  EXPECT_EQ(recorded(over, "s-no-origin")->projects, std::vector<ProjectId>{ProjectId("prj_b")}) << "never touched";
  EXPECT_TRUE(ledger_file_exists(over.hub()));

  // Nothing changed since: nothing returned, saved or published.
  remove_ledger_file(over.hub());
  // The session is already filed correctly, so the result is empty: a refile returns the session
  // only when something in it changed.
  EXPECT_FALSE(run(over.io(), over.hub().sessions().refile(SessionId("s-inside"), (folder / "deep").string())));
  run(over.io(), over.hub().sessions().refile_all());
  EXPECT_TRUE(drain(subscription).empty());
  EXPECT_FALSE(ledger_file_exists(over.hub()));
}

TEST(HubFollow, ASessionJoinsTheProjectsOfItsRepositoryAfterThoseOfItsFolder) {
  HubOver over({"a", "b", "c"});
  const auto repo = over.dir() / "repo";
  fs::create_directories(repo / "app" / "src");
  fs::create_directories(repo / "lib");
  // A real repository is needed, because the test expects the session's repository root to be
  // found from a folder deep inside it.
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  place_project(over, "prj_a", repo / "lib");
  place_project(over, "prj_b", repo / "app");
  place_project(over, "prj_c", repo);

  // Seeded after the three placements, so the refile below is the first to file it.
  seed(over, session_at("s-app", (repo / "app" / "src").string()));
  const auto changed = run(over.io(), over.hub().sessions().refile(SessionId("s-app"), (repo / "app" / "src").string()));
  ASSERT_TRUE(changed);
  // The session works in `repo/app/src`. The folders around it come first, nearest first:
  // `repo/app` is `prj_b`, then `repo` is `prj_c`. `prj_a` sits in `repo/lib`, beside the session
  // and not above it, so it joins last through the shared repository. The projects were placed as
  // a, b, c, so placement order cannot pass for the right one.
  EXPECT_EQ(changed->projects, (std::vector<ProjectId>{ProjectId("prj_b"), ProjectId("prj_c"), ProjectId("prj_a")}));
  // The expected path is made canonical because the scratch directory may be reached through a
  // symbolic link.
  EXPECT_EQ(changed->repo, fs::canonical(repo).string());
  EXPECT_EQ(over.hub().projects().repositories.with([&](const auto& cache) { return cache.size(); }), 4u)
      << "each folder looked up once: three places and the session's";
}

TEST(HubFollow, AnUnknownSessionIsNotRefiled) {
  HubOver over;
  remove_ledger_file(over.hub());
  EXPECT_FALSE(run(over.io(), over.hub().sessions().refile(SessionId("s-ghost"), over.dir().string())));
  EXPECT_FALSE(ledger_file_exists(over.hub()));
}

// A session met through a bridge listing wants a transcript link in the
// project it was bound in.
void discover(HubOver& over, const std::string& id, const std::string& runtime) {
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    // Unlike `seed`, this marks the session as wanting its transcript linked; a seeded session
    // with the same request is passed over without a lookup.
    host->sessions().discover(SessionId(id), RuntimeId(runtime), std::nullopt, std::nullopt, std::nullopt);
  }());
}

TEST(HubFollow, BoundSessionsGetTheirTranscriptLinkedOnce) {
  auto codex = adapter_script("codex", "codex");
  codex->transcript = TranscriptLink{.session = SessionId("s-bound"), .runtime = RuntimeId("codex"),
                                     .path = "/transcripts/s-bound.jsonl", .hash = std::string(64, 'a')};
  HubOver over({"a"}, HubParts{.adapters = registry_of({codex})});
  over.hub().live_mode().enabled.store(true);
  discover(over, "s-bound", "codex");
  auto subscription = over.hub().messages.subscribe();

  host_core::Effects effects;
  // The same pair twice: the first makes the link, and the second must find it there and neither
  // ask the adapter nor publish again.
  effects.transcripts_to_link = {{ProjectId("prj_a"), SessionId("s-bound")},
                                 {ProjectId("prj_a"), SessionId("s-bound")}};
  run(over.io(), over.hub().follow(std::move(effects)));
  EXPECT_EQ(codex->lookups.load(), 1) << "linked by the first pass, the second asks nobody";
  EXPECT_EQ(drain(subscription), std::vector<std::string>{"transcript_changed s-bound"});
  const auto link = run(over.io(), [&]() -> asio::awaitable<std::optional<TranscriptLink>> {
    auto host = co_await over.hub().lock_host();
    co_return host->transcript_link(ProjectId("prj_a"), SessionId("s-bound"));
  }());
  EXPECT_EQ(link, codex->transcript);
}

TEST(HubFollow, ATranscriptLookupThatFindsNothingOrDiesIsOneDebugLine) {
  struct Case {
    std::string name;
    bool throws;
  };
  for (const auto& c : std::vector<Case>{{"nothing found", false}, {"the lookup dies", true}}) {
    auto codex = adapter_script("codex", "codex");
    // The script has no transcript set, so without the throw it answers with nothing. Both cases
    // must end in the same line, and the failed lookup must not escape from `follow`.
    codex->throws = c.throws;
    HubOver over({"a"}, HubParts{.adapters = registry_of({codex})});
    discover(over, "s-bound", "codex");
    // The expected line is at debug level, which "info" would drop. The setting outlives this hub,
    // so it is put back before the checks, where a failure cannot skip it.
    log::configure("info,corvane_host::hub=debug");
    CapturedLog log;
    host_core::Effects effects;
    effects.transcripts_to_link = {{ProjectId("prj_a"), SessionId("s-bound")}};
    run(over.io(), over.hub().follow(std::move(effects)));
    log::configure("info");
    EXPECT_EQ(codex->lookups.load(), 1) << c.name;
    EXPECT_EQ(log.text(), "debug no transcript to link for the session session=s-bound\n") << c.name;
  }
}

TEST(HubFollow, NoAdapterIsAskedWhenNoLinkIsWantedOrNoAdapterServesTheRuntime) {
  auto codex = adapter_script("codex", "codex");
  // The adapter could answer, so a count of zero means it was not asked, not that it had nothing
  // to give.
  codex->transcript = TranscriptLink{.session = SessionId("s"), .runtime = RuntimeId("codex"), .path = "/t", .hash = ""};
  HubOver over({"a"}, HubParts{.adapters = registry_of({codex})});
  seed(over, session_at("s-not-discovered", std::nullopt));
  discover(over, "s-unserved", "gemini");
  log::configure("info,corvane_host::hub=debug");
  CapturedLog log;
  host_core::Effects effects;
  // Three requests that end early: a session that wants no link, a runtime for which no adapter is
  // registered, and a project that does not exist. None leaves even a debug line, unlike a lookup
  // that fails.
  effects.transcripts_to_link = {{ProjectId("prj_a"), SessionId("s-not-discovered")},
                                 {ProjectId("prj_a"), SessionId("s-unserved")},
                                 {ProjectId("prj_nowhere"), SessionId("s-unserved")}};
  run(over.io(), over.hub().follow(std::move(effects)));
  log::configure("info");
  EXPECT_EQ(codex->lookups.load(), 0);
  EXPECT_EQ(log.text(), "");
}

TEST(HubFollow, EverySessionIsRefiledBeforeAnyTranscriptIsLinked) {
  auto codex = adapter_script("codex", "codex");
  codex->transcript = TranscriptLink{.session = SessionId("s-bound"), .runtime = RuntimeId("codex"),
                                     .path = "/transcripts/s-bound.jsonl", .hash = std::string(64, 'b')};
  HubOver over({"a"}, HubParts{.adapters = registry_of({codex})});
  over.hub().live_mode().enabled.store(true);
  discover(over, "s-bound", "codex");
  // Filed in `prj_a` but working outside it, so the refile set off by `folders_changed` has a
  // change to publish. That gives the drained lines an order to compare.
  seed(over, session_at("s-moved", (over.dir() / "elsewhere").string(), {ProjectId("prj_a")}));
  auto subscription = over.hub().messages.subscribe();
  host_core::Effects effects;
  effects.transcripts_to_link = {{ProjectId("prj_a"), SessionId("s-bound")}};
  effects.folders_changed = true;
  effects.live_edit = true;
  effects.changed = true;
  run(over.io(), over.hub().follow(std::move(effects)));
  EXPECT_EQ(drain(subscription),
            (std::vector<std::string>{"session_updated s-moved", "transcript_changed s-bound"}));
  EXPECT_TRUE(over.hub().live_mode().wake.try_take());
  EXPECT_TRUE(over.file_watch_woken());
}

// A person's edit wakes live mode only while it is on; the file watch is
// woken by every change either way.
TEST(HubFollow, AnEditWakesLiveModeOnlyWhileItIsOn) {
  struct Case {
    bool live_edit;
    bool on;
    bool woken;
  };
  for (const auto& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    HubOver over;
    over.hub().live_mode().enabled.store(c.on);
    host_core::Effects effects;
    effects.live_edit = c.live_edit;
    // Set in each case, so the file watch is expected to wake whatever live mode does.
    effects.changed = true;
    run(over.io(), over.hub().follow(std::move(effects)));
    EXPECT_EQ(over.hub().live_mode().wake.try_take(), c.woken) << c.live_edit << c.on;
    EXPECT_TRUE(over.file_watch_woken()) << c.live_edit << c.on;
  }
}

}  // namespace hub_follow_test
}  // namespace corvane::host
