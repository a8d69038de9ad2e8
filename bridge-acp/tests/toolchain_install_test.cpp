// Installing the toolchain from a loopback server: Node.js from an archive
// made by the test and checked against its digest, then a package through
// the archive's npm stand-in; and every way an install can end early, after
// which nothing half-made may stand as installed.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "../../mcp-tools/tests/support.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "toolchain_fixture.hpp"

namespace corvane::bridge_acp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mcp_tools::testing::Scratch;

// The one release offered here. It names the server's folder, the archive with its top folder, and
// the installed folder, so /dist/v9.9.9/node-v9.9.9-{platform}.tar.gz ends up under node/v9.9.9.
const std::string version = "v9.9.9";

// Plain http has to be allowed because FixtureServer speaks no TLS; a default Fetching is refused,
// as a case below checks. The 60 s default outlasts the deliberate holds in these tests, so only a
// test that passes a shorter time sees a stall.
Fetching from_loopback(std::chrono::seconds stall = 60s) {
  return Fetching{.plain_http_on_loopback = true, .stall_time = stall, .stall_bytes = 1000};
}

// One toolchain root beside a server that offers a release archive and a
// folder of packed tarballs for the npm stand-in.
struct Setting {
  // Members are initialised in the order they are declared: packs and root are built from scratch,
  // and path needs platform. Scratch therefore stays first, which also makes it the last to be
  // destroyed, after the server's threads are joined.
  Scratch scratch;
  fs::path packs = scratch / "packs";
  // Not created here, so a test can tell whether an install wrote anything: the no_node cases
  // expect no downloads folder at all.
  fs::path root = scratch / "agents";
  FixtureServer server;
  MadeArchive archive;
  std::string platform{platform_word()};
  // The server matches and counts requests by this exact string, so it must equal what the
  // toolchain builds from the release's dist, version and platform.
  std::string path = "/dist/" + version + "/node-" + version + "-" + platform + ".tar.gz";
  AgentPackage package{.name = "@scope/agent", .version = "1.2.3", .entry = "node_modules/@scope/agent/dist/index.js"};
  // Filled by install() without a lock, so only one install at a time may go through that helper;
  // a second one running beside it needs its own progress callback.
  std::vector<Activity> seen;
  std::atomic<bool> stop = false;

  // Builds a setting in which an install succeeds; tests then spoil one part of it. The padding,
  // with_node and extra arguments shape the archive before it is packed, so its digest matches
  // even when its content is bad.
  explicit Setting(std::size_t padding = 0, bool with_node = true,
                   const std::function<void(const fs::path&)>& extra = {}) {
    fs::create_directories(packs);
    archive = make_node_archive(scratch / "work", version, platform, packs, padding, with_node, extra);
    // The packed file dist/index.js is the tail of package.entry; without it the install would end
    // with the "installed without" error.
    pack_package(packs, package.name, package.version, {{"dist/index.js", "// the agent\n"}});
    server.route(path, {.body = archive.bytes});
  }

  // The release on this server (its address with a trailing "/"), with
  // another platform's archive first.
  NodeRelease release(const std::string& sha256) const {
    // This platform's archive is at index 1, and the tests rely on that: they edit archives[1], or
    // call pop_back() to leave only the other platform's.
    return NodeRelease{.version = version,
                       .dist = server.base() + "/dist/",
                       .archives = {{"plan9-mips", std::string(64, 'a')}, {platform, sha256}}};
  }
  // Each call gives a new Toolchain over the same root, with the digest of the archive as it was
  // made.
  Toolchain toolchain(Fetching fetching = from_loopback()) const {
    return Toolchain(root, release(archive.sha256), fetching);
  }

  std::expected<Launchable, PrepareError> install(const Toolchain& toolchain, std::string_view runtime = "claude") {
    return install(toolchain, package, runtime);
  }
  std::expected<Launchable, PrepareError> install(const Toolchain& toolchain, const AgentPackage& what,
                                                  std::string_view runtime = "claude") {
    return toolchain.install(runtime, what, [this](Activity activity) { seen.push_back(activity); }, stop);
  }

  // What a successful install of `package` for "claude" must return. It does not fit another
  // package or runtime, since both are fixed in the entry's path.
  Launchable expected() const {
    const fs::path bin = root / "node" / version / "bin";
    return Launchable{.program = bin / "node",
                      .args = {(root / "lines/claude" / package.entry).string()},
                      .node_bin = bin};
  }

  // Nothing of Node.js or the package stands, and no download is left
  // over but, when `kept`, the verified archive.
  void expect_nothing_stands(const Toolchain& toolchain, const std::string& label, bool kept = false) const {
    // Asks the toolchain first, then looks at the disk, because a leftover partial download would
    // not show in either answer.
    EXPECT_EQ(toolchain.node(), std::nullopt) << label;
    EXPECT_EQ(toolchain.installed("claude", package), std::nullopt) << label;
    const fs::path verified = root / "downloads" / ("node-" + version + "-" + platform + ".tar.gz");
    std::error_code ignored;
    // The downloads folder may not exist, as when no archive suits the platform. With an error
    // code the iterator then equals the end and the loop is skipped instead of throwing.
    for (const auto& entry : fs::directory_iterator(root / "downloads", ignored)) {
      if (kept && entry.path() == verified) continue;
      ADD_FAILURE() << label << ": left " << entry.path().filename();
    }
    if (kept) {
      // Compared with the toolchain's own release, not with setting.archive, because a case may
      // serve other bytes with a digest to match, as "not an archive" does.
      EXPECT_EQ(file::hash(read_whole(verified)), toolchain.release().archives[1].sha256) << label;
    }
  }

  std::vector<std::string> npm_log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_whole(packs / "npm.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Three installs into one root: a first one that does everything, a repeat that must do nothing,
// and a newer version that must redo only the package step.
TEST(ToolchainInstall, InstallsNodeThenThePackageAndThenLeavesThemBe) {
  Setting setting(200'000);
  const Toolchain toolchain = setting.toolchain();
  auto installed = setting.install(toolchain);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, setting.expected());
  EXPECT_EQ(setting.seen, (std::vector{Activity::fetching_support, Activity::verifying_support, Activity::installing}));
  EXPECT_EQ(setting.server.requests(setting.path), 1);

  // Node.js unpacked whole, with its link; the archive and staging gone.
  const fs::path& root = setting.root;
  // read_symlink returns the link's own text, so this shows that the link was kept relative and
  // not rewritten to a full path.
  EXPECT_EQ(fs::read_symlink(root / "node" / version / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(read_whole(root / "node" / version / "share/noise.bin").size(), 200'000u);
  // is_empty throws when the folder is missing, so this also requires the downloads folder itself
  // to remain.
  EXPECT_TRUE(fs::is_empty(root / "downloads"));
  EXPECT_FALSE(fs::exists(root / "node" / (".staging-" + version)));
  EXPECT_FALSE(fs::exists(root / "lines/.staging-claude"));
  // The marker holds exactly name@version, without a newline.
  EXPECT_EQ(read_whole(root / "lines/claude/.installed"), "@scope/agent@1.2.3");
  EXPECT_TRUE(fs::is_regular_file(root / "npmrc"));
  EXPECT_TRUE(fs::is_regular_file(root / "npmrc-global"));

  // npm ran once, from the staging prefix, without the package's scripts,
  // with its cache and configuration under the root.
  const fs::path staging = root / "lines/.staging-claude";
  const fs::path bin = root / "node" / version / "bin";
  EXPECT_EQ(setting.npm_log(),
            (std::vector<std::string>{
                "npm install --prefix " + staging.string() +
                    " --no-save --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error "
                    "@scope/agent@1.2.3",
                "cwd " + staging.string(),
                "path " + bin.string() + ":/usr/bin:/bin",
                "npm_config_cache=" + (root / "npm-cache").string(),
                "npm_config_globalconfig=" + (root / "npmrc-global").string(),
                "npm_config_userconfig=" + (root / "npmrc").string(),
            }));

  // The launchable starts the agent with the installed Node.js.
  const std::atomic<bool> never = false;
  auto ran = run_to_end(installed->command(), 10s, never);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "node " + installed->args[0]);

  // Again: nothing reported, fetched or run.
  setting.seen.clear();
  auto again = setting.install(toolchain);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, setting.expected());
  EXPECT_TRUE(setting.seen.empty());
  EXPECT_EQ(setting.server.requests(setting.path), 1);
  // Still the six lines of the first run; another run would have made twelve.
  EXPECT_EQ(setting.npm_log().size(), 6u);

  // Another version of the package replaces the prefix whole.
  const AgentPackage newer{.name = "@scope/agent", .version = "1.3.0", .entry = "node_modules/@scope/agent/main.js"};
  // The newer package has main.js and no dist/index.js, so an install laid over the old prefix
  // would leave the old entry behind and fail the check below.
  pack_package(setting.packs, newer.name, newer.version, {{"main.js", "// newer\n"}});
  setting.seen.clear();
  auto replaced = setting.install(toolchain, newer);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // Node.js already stands, so neither fetching nor verifying is reported.
  EXPECT_EQ(setting.seen, std::vector{Activity::installing});
  EXPECT_EQ(toolchain.installed("claude", setting.package), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "lines/claude" / setting.package.entry));
  EXPECT_EQ(read_whole(root / "lines/claude/.installed"), "@scope/agent@1.3.0");
}

TEST(ToolchainInstall, AKeptArchiveIsUsedOnlyWhenItsDigestMatches) {
  for (const bool matches : {true, false}) {
    Setting setting;
    const Toolchain toolchain = setting.toolchain();
    const fs::path kept = setting.root / "downloads" / ("node-" + version + "-" + setting.platform + ".tar.gz");
    // Put in place before any install, under the name the toolchain gives its download. The bad
    // copy is the right archive with extra bytes at its end, so only a check of the whole file
    // tells them apart.
    write_file(kept, matches ? setting.archive.bytes : setting.archive.bytes + "tampered");
    auto installed = setting.install(toolchain);
    ASSERT_TRUE(installed) << matches << ": " << installed.error().message();
    // A matching archive saves the request; one that does not match is fetched anew, and the
    // install still succeeds.
    EXPECT_EQ(setting.server.requests(setting.path), matches ? 0 : 1) << matches;
    // The steps reported are the same in both rounds, even when nothing is requested from the
    // server.
    EXPECT_EQ(setting.seen,
              (std::vector{Activity::fetching_support, Activity::verifying_support, Activity::installing}));
    EXPECT_FALSE(fs::exists(kept)) << matches;
  }
}

// Each case starts from a setting that would install and spoils one thing, then checks the error,
// the number of requests and what is left on disk.
TEST(ToolchainInstall, NodeThatCannotBeCheckedOrUnpackedIsNeverInstalled) {
  struct Case {
    std::string name;
    // Changes the setting's server route, or the release, or the fetching.
    std::function<void(Setting&, NodeRelease&, Fetching&)> arrange;
    PrepareError error;  // the detail, when not empty, is the start of the error's
    // Requests for the archive's own path; 0 means that the install must be refused before it asks
    // the server.
    int requests = 1;
    std::function<void(const fs::path&)> extra = {};
    bool with_node = true;
  };
  // A well-formed digest of different bytes, so that the case fails on the comparison and not on
  // the digest's form.
  const std::string other_digest = file::hash(std::string_view("other bytes"));
  const std::vector<Case> cases = {
      {"wrong digest", [&](Setting&, NodeRelease& release, Fetching&) { release.archives[1].sha256 = other_digest; },
       PrepareError::digest("Node")},
      {"placeholder digest",
       [](Setting&, NodeRelease& release, Fetching&) { release.archives[1].sha256 = std::string(64, '0'); },
       PrepareError::no_node(std::string(platform_word())), 0},
      {"missing digest", [](Setting&, NodeRelease& release, Fetching&) { release.archives[1].sha256.clear(); },
       PrepareError::no_node(std::string(platform_word())), 0},
      {"digest in upper case",
       [](Setting& setting, NodeRelease& release, Fetching&) {
         // Overwrites the digest in place, which works because the release already holds one of
         // the same length. It is the same value in capitals, yet it must count as no usable
         // archive.
         std::ranges::transform(setting.archive.sha256, release.archives[1].sha256.begin(),
                                [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       PrepareError::no_node(std::string(platform_word())), 0},
      {"no archive for this platform", [](Setting&, NodeRelease& release, Fetching&) { release.archives.pop_back(); },
       PrepareError::no_node(std::string(platform_word())), 0},
      {"error status",
       [](Setting& setting, NodeRelease&, Fetching&) {
         setting.server.route(setting.path, {.body = "gone", .status = 404});
       },
       PrepareError::download("Node", "the server answered 404")},
      {"redirect to plain http",
       [](Setting& setting, NodeRelease&, Fetching&) {
         setting.server.route(setting.path, {.status = 302, .location = setting.server.base() + "/elsewhere"});
         // The target serves the right archive, so following the redirect would install Node.js
         // and fail the case; the redirect is all that is wrong.
         setting.server.route("/elsewhere", {.body = setting.archive.bytes});
       },
       PrepareError::download("Node", "")},
      {"plain http when only https is allowed", [](Setting&, NodeRelease&, Fetching& fetching) { fetching = {}; },
       PrepareError::download("Node", "the address must use https"), 0},
      {"plain http to a host that is not this computer",
       [](Setting&, NodeRelease& release, Fetching&) { release.dist = "http://192.0.2.1/dist"; },
       PrepareError::download("Node", "the address must use https, as plain http goes only to this computer"), 0},
      {"not an archive",
       [](Setting& setting, NodeRelease& release, Fetching&) {
         setting.server.route(setting.path, {.body = "not gzip"});
         // The digest is made to match the junk, which carries the case past the check and on to
         // unpacking.
         release.archives[1].sha256 = file::hash(std::string_view("not gzip"));
       },
       PrepareError::install("Node", "the archive would not unpack: ")},
      {"no node in the archive", {}, PrepareError::install("Node", "the archive held no Node"), 1, {}, false},
      {"a link that climbs out", {},
       PrepareError::install("Node", "the archive would not unpack: bin/escape links outside the release"), 1,
       [](const fs::path& release) { fs::create_symlink("../../outside", release / "bin/escape"); }},
      {"the release a link to a folder elsewhere", {},
       PrepareError::install("Node", "the archive held no Node"), 1,
       [](const fs::path& release) {
         // The folder moves aside and a link takes its name. tar stores the link itself, so the
         // archive holds no release folder, only a link to something that is not in it.
         fs::rename(release, release.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", release);
       }},
      {"an absolute link", {},
       PrepareError::install("Node", "the archive would not unpack: lib/abs links outside the release"), 1,
       [](const fs::path& release) { fs::create_symlink("/etc", release / "lib/abs"); }},
      {"a link that climbs out through another link", {},
       PrepareError::install("Node", "the archive would not unpack: lib/out links outside the release"), 1,
       [](const fs::path& release) {
         // This link leads to the release's top folder, which is allowed; the expected error names
         // lib/out, not lib/up.
         fs::create_symlink("..", release / "lib/up");
         // Read as plain text, lib/up/../../outside comes to "outside" within the release.
         // Followed on disk, lib/up is already the top folder, so the two ".." climb two levels
         // above it. Only a check that resolves the first link notices.
         fs::create_symlink("up/../../outside", release / "lib/out");
       }},
  };
  for (const auto& c : cases) {
    Setting setting(0, c.with_node, c.extra);
    // A copy for the case to change, passed to a Toolchain built by hand because
    // setting.toolchain() would use the unchanged release.
    NodeRelease release = setting.release(setting.archive.sha256);
    Fetching fetching = from_loopback();
    // Cases that differ only in the archive's content have no arrange, and calling an empty
    // std::function throws.
    if (c.arrange) c.arrange(setting, release, fetching);
    const Toolchain toolchain(setting.root, release, fetching);
    auto installed = setting.install(toolchain);
    ASSERT_FALSE(installed) << c.name;
    const PrepareError& error = installed.error();
    EXPECT_EQ(error.kind, c.error.kind) << c.name << ": " << error.message();
    EXPECT_EQ(error.subject, c.error.subject) << c.name;
    // Only the start is compared, so a case can leave open the part of the detail that follows, or
    // all of it.
    EXPECT_TRUE(error.detail.starts_with(c.error.detail)) << c.name << ": " << error.detail;
    EXPECT_EQ(setting.server.requests(setting.path), c.requests) << c.name;
    // An archive that passed its check is kept for the next try.
    setting.expect_nothing_stands(toolchain, c.name, error.kind == PrepareError::Kind::install);
    // With no usable archive the install must give up before it creates the downloads folder.
    if (error.kind == PrepareError::Kind::no_node) {
      EXPECT_FALSE(fs::exists(setting.root / "downloads")) << c.name;
    }
  }
}

TEST(ToolchainInstall, AStalledDownloadEnds) {
  Setting setting(200'000);
  // The headers announce the full length, then 1000 bytes come and the connection stays open. The
  // download can therefore end only by the stall time of 1 s, not by a closed connection.
  setting.server.route(setting.path, {.body = setting.archive.bytes, .hold_after = 1000});
  const Toolchain toolchain = setting.toolchain(from_loopback(1s));
  const auto begun = std::chrono::steady_clock::now();
  auto installed = setting.install(toolchain);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, PrepareError::Kind::download) << installed.error().message();
  EXPECT_EQ(installed.error().subject, "Node");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  // Unlike an archive that passed its check, a partial download must not be kept.
  setting.expect_nothing_stands(toolchain, "stalled");
}

TEST(ToolchainInstall, StopEndsTheDownloadAndNpmSoon) {
  // During the download: the server holds the body part way.
  {
    Setting setting(200'000);
    setting.server.route(setting.path, {.body = setting.archive.bytes, .hold_after = 1000});
    const Toolchain toolchain = setting.toolchain();
    // Written by the raiser thread and read here only after its join, so it needs no lock.
    std::chrono::steady_clock::time_point raised;
    std::jthread raiser([&] {
      ASSERT_TRUE(setting.server.wait_held());
      // Gives the client time to take the first bytes and settle into waiting, so that the stop
      // has to interrupt a silent connection.
      std::this_thread::sleep_for(100ms);
      raised = std::chrono::steady_clock::now();
      setting.stop = true;
    });
    auto installed = setting.install(toolchain);
    // Taken before the join, so that waiting for the raiser does not count.
    const auto ended = std::chrono::steady_clock::now();
    raiser.join();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), PrepareError::cancelled());
    // Far below the 60 s stall time, which shows that the stop ended the download.
    EXPECT_LT(ended - raised, 1s);
    setting.expect_nothing_stands(toolchain, "stopped while downloading");
  }
  // During npm: the package's install takes a minute.
  {
    Setting setting;
    const Toolchain toolchain = setting.toolchain();
    const AgentPackage slow{.name = "slow", .version = "1.0.0", .entry = "node_modules/slow/index.js"};
    std::jthread raiser([&] {
      for (int tries = 0; tries < 100 && !fs::exists(setting.packs / "npm.log"); ++tries) {
        std::this_thread::sleep_for(50ms);
      }
      setting.stop = true;
    });
    const auto begun = std::chrono::steady_clock::now();
    auto installed = setting.install(toolchain, slow);
    raiser.join();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), PrepareError::cancelled());
    // Covers the Node.js install and the wait for the log as well, yet stays well short of the
    // minute npm would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    // Node.js was complete before npm began, so stopping the package step must not undo it.
    EXPECT_TRUE(toolchain.node().has_value());
    EXPECT_EQ(toolchain.installed("claude", slow), std::nullopt);
  }
}

TEST(ToolchainInstall, ThePackageStepsFailures) {
  Setting setting;
  const Toolchain toolchain = setting.toolchain();
  const AgentPackage absent{.name = "@scope/absent", .version = "1.0.0", .entry = "node_modules/@scope/absent/x.js"};
  auto failed = setting.install(toolchain, absent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PrepareError::install("claude", "npm error 404 Not Found - GET @scope/absent@1.0.0"));
  EXPECT_TRUE(toolchain.node().has_value()) << "Node stays installed";
  EXPECT_FALSE(fs::exists(setting.root / "lines/claude"));

  // Here npm itself succeeds, but the tarball holds other.js and not the entry, so the install has
  // to check for the entry afterwards.
  const AgentPackage hollow{.name = "@scope/hollow", .version = "2.0.0", .entry = "node_modules/@scope/hollow/x.js"};
  pack_package(setting.packs, hollow.name, hollow.version, {{"other.js", ""}});
  auto without_entry = setting.install(toolchain, hollow);
  ASSERT_FALSE(without_entry);
  EXPECT_EQ(without_entry.error(),
            PrepareError::install("claude", "@scope/hollow installed without node_modules/@scope/hollow/x.js"));
  EXPECT_EQ(toolchain.installed("claude", hollow), std::nullopt);
  EXPECT_FALSE(fs::exists(setting.root / "lines/claude"));

  // The next install of a good package is not hindered by what was left.
  auto good = setting.install(toolchain);
  ASSERT_TRUE(good) << good.error().message();
  // One download serves all three installs, as the failed package steps left Node.js in place.
  EXPECT_EQ(setting.server.requests(setting.path), 1);
}

TEST(ToolchainInstall, InstallsIntoOneRootTakeTurns) {
  // Two at once: the second waits for the first, then finds both steps done.
  {
    Setting setting(200'000);
    // The hold keeps the first install in the middle of its download until release(), so it cannot
    // finish before the second one starts.
    setting.server.route(setting.path, {.body = setting.archive.bytes, .hold_after = 1000});
    const Toolchain toolchain = setting.toolchain();
    // Both start as errors, so a thread that never stores a result fails the checks below.
    std::expected<Launchable, PrepareError> first = std::unexpected(PrepareError{});
    std::expected<Launchable, PrepareError> second = std::unexpected(PrepareError{});
    std::vector<Activity> second_seen;
    std::jthread one([&] { first = setting.install(toolchain); });
    ASSERT_TRUE(setting.server.wait_held());
    std::jthread two([&] {
      const Progress progress = [&](Activity activity) { second_seen.push_back(activity); };
      // Calls the toolchain directly, since setting.install would append to setting.seen from two
      // threads at once.
      second = toolchain.install("claude", setting.package, progress, setting.stop);
    });
    // Time for the second install to reach its wait. If it starts later it finds everything done,
    // so a slow machine makes the test weaker but does not fail it.
    std::this_thread::sleep_for(300ms);
    setting.server.release();
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*first, setting.expected());
    EXPECT_EQ(*second, setting.expected());
    // Neither waiting nor finding the work done is reported as an activity.
    EXPECT_TRUE(second_seen.empty());
    EXPECT_EQ(setting.server.requests(setting.path), 1);
    EXPECT_EQ(setting.npm_log().size(), 6u) << "npm ran once";
  }
  // One that waits its turn can be stopped while it waits.
  {
    Setting setting(200'000);
    setting.server.route(setting.path, {.body = setting.archive.bytes, .hold_after = 1000});
    const Toolchain toolchain = setting.toolchain();
    std::expected<Launchable, PrepareError> first = std::unexpected(PrepareError{});
    std::jthread one([&] { first = setting.install(toolchain); });
    ASSERT_TRUE(setting.server.wait_held());
    // A flag of its own, so the first install goes on. It is up before the call, and the download
    // is released only after the call returns, so an install that ignored it would sit behind the
    // held one.
    std::atomic<bool> stop_waiting = true;
    auto waiting = toolchain.install("codex", setting.package, {}, stop_waiting);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error(), PrepareError::cancelled());
    // The first install is still held in its download, so Node.js must not yet be reported as
    // installed.
    EXPECT_EQ(toolchain.node(), std::nullopt);
    setting.server.release();
    one.join();
    // The cancelled install must leave the one that had the turn undisturbed.
    ASSERT_TRUE(first) << first.error().message();
  }
}

}  // namespace
}  // namespace corvane::bridge_acp
