#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "cloud_host.hpp"
#include "corvane/app/account.hpp"
#include "corvane/app/lending.hpp"
#include "corvane/plug/daemon.hpp"
#include "corvane/plug/wire.hpp"
#include "memory_bearers.hpp"
#include "refusals.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Peer;
using testing::Cloud;
using testing::WebSocketPeer;

// ---- Repositories and offers ----

TEST(SameRepository, OneKeyForEveryFormOfAnAddress) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"https://host/Owner/Repo.git", "host/owner/repo"},
      {"user@host:owner/repo.git", "host/owner/repo"},
      {"ssh://user@host/owner/repo/", "host/owner/repo"},
      {"ssh://user@host:22/a/b", "host/22/a/b"},
      {"  git@Example.ORG:Team/App.git/ \n", "example.org/team/app"},
      {"repo.git.git", "repo"},
      {"host/a:b", "host/a/b"},
      {"plain", "plain"},
      {"https://a@b@host/x", "host/x"},
      {"///", ""},
      {"", ""},
      {"https://host/Ünï", "host/Ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(lending::same_repository(c.remote), c.key) << c.remote;
}

TEST(Matches, OneOfferPerFolderForTheFirstProjectOfItsRepository) {
  auto folder = [](const char* project, const char* path) {
    return menu::Folder{.project = protocol::ProjectId(project), .name = path, .path = path};
  };
  const std::vector<lending::CloudProject> projects = {
      {protocol::ProjectId("prj_none"), "No repository", std::nullopt},
      {protocol::ProjectId("prj_site"), "Site", "https://host/team/site"},
      {protocol::ProjectId("prj_site2"), "Site again", "git@host:team/site.git"},
      {protocol::ProjectId("prj_app"), "App", "git@host:team/app.git"},
  };
  const std::vector<std::pair<menu::Folder, std::optional<std::string>>> folders = {
      {folder("prj_l1", "/work/app"), "https://HOST/team/app.git"},
      {folder("prj_l2", "/work/none"), std::nullopt},
      {folder("prj_l3", "/work/slashes"), "///"},
      {folder("prj_l4", "/work/site"), "ssh://git@host/team/site.git"},
      {folder("prj_l5", "/work/site-copy"), "git@host:team/site"},
      {folder("prj_l6", "/work/other"), "git@host:team/other"},
  };
  const auto offers = lending::matches(folders, projects);
  EXPECT_EQ(offers, (std::vector<lending::Match>{
                        {"/work/app", "prj_l1", protocol::ProjectId("prj_app"), "App", "https://HOST/team/app.git"},
                        {"/work/site", "prj_l4", protocol::ProjectId("prj_site"), "Site", "ssh://git@host/team/site.git"},
                        {"/work/site-copy", "prj_l5", protocol::ProjectId("prj_site"), "Site", "git@host:team/site"},
                    }));
}

// A git repository made under `folder`, its origin `remote`.
void repository(const fs::path& folder, const std::string& remote) {
  const std::string command = "git -C '" + folder.string() + "' init -q && git -C '" + folder.string() +
                              "' remote add origin '" + remote + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(RemoteOf, TheOriginOfARepositoryAndNothingElsewhere) {
  testing::ScratchDir dir;
  const auto inside = dir.path() / "repo";
  const auto outside = dir.path() / "plain";
  fs::create_directories(inside);
  fs::create_directories(outside);
  repository(inside, "git@host:team/site.git");
  EXPECT_EQ(lending::remote_of(inside), "git@host:team/site.git");
  EXPECT_EQ(lending::remote_of(outside), std::nullopt);
  EXPECT_EQ(lending::remote_of(dir.path() / "missing"), std::nullopt);
}

// ---- Lending ----

const bearer::Bearer kBearer("brr_s3cret");

struct Lender {
  Lender() { EXPECT_TRUE(session->keep(kBearer)); }

  std::expected<void, account::LendError> lend(const std::string& cloud, const fs::path& folder,
                                               const char* project = "prj_team") {
    return session->lend(cloud, folder, protocol::ProjectId(project), dir.path() / "data", {}, {});
  }

  testing::ScratchDir dir;
  async::TestClock clock;
  std::shared_ptr<testing::MemoryBearers> bearers = std::make_shared<testing::MemoryBearers>();
  std::unique_ptr<account::Session> session =
      account::Session::resume(device_flow::Router::at("https://router.test"), bearers, clock);
};

TEST(Lend, RefusedBeforeAnythingStarts) {
  Lender lender;
  auto signed_out = account::Session::resume(device_flow::Router::at("https://other.test"), lender.bearers,
                                             lender.clock);
  const auto folder = lender.dir.path() / "site";
  fs::create_directories(folder);
  const auto missing = lender.dir.path() / "missing";
  struct Case {
    account::Session& session;
    std::string cloud;
    fs::path folder;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {*signed_out, "https://cloud.example", missing, missing.string() + " is not a folder on this machine"},
      {*lender.session, "http://cloud.example", folder,
       "http://cloud.example is not an https address, and plain http goes only to this computer"},
      {*lender.session, "ftp://cloud.example", folder, "ftp://cloud.example is not a host's address"},
      {*signed_out, "https://cloud.example", folder, "no account is signed in"},
  };
  for (const auto& c : cases) {
    auto lent = c.session.lend(c.cloud, c.folder, protocol::ProjectId("prj_team"), lender.dir.path() / "data", {}, {});
    ASSERT_FALSE(lent) << c.refusal;
    EXPECT_EQ(lent.error().what(), c.refusal);
    EXPECT_TRUE(c.session.lending().empty()) << c.refusal;
  }
}

TEST(Lend, ThePlugRunsIntoTheCloudOnceForAFolderUntilItEnds) {
  Cloud cloud;
  Lender lender;
  testing::CapturedLog log;
  const auto folder = lender.dir.path() / "site";
  fs::create_directories(folder);
  fs::create_symlink(folder, lender.dir.path() / "also");
  const auto canonical = fs::canonical(folder);

  ASSERT_TRUE(lender.lend(cloud.address() + "///", folder));
  ASSERT_TRUE(eventually([&] {
    return plug::daemon::machine_identity(lender.dir.path() / "data", cloud.address(), folder).has_value();
  }));
  EXPECT_EQ(cloud.authorization(), "Bearer brr_s3cret");
  const auto hello = cloud.hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->folder, canonical.string());
  EXPECT_EQ(hello->project, protocol::ProjectId("prj_team"));
  EXPECT_EQ(lender.session->lending(),
            (std::vector<std::pair<fs::path, protocol::ProjectId>>{{canonical, protocol::ProjectId("prj_team")}}));

  // Another path to the same folder, and another project: nothing more starts.
  ASSERT_TRUE(lender.lend(cloud.address(), lender.dir.path() / "also", "prj_else"));
  EXPECT_EQ(lender.session->lending().size(), 1u);
  EXPECT_EQ(cloud.plugs(), 1);

  // The program's end stops the plug, and its record goes with it.
  lender.session->end_lending(10s);
  EXPECT_TRUE(lender.session->lending().empty());
  EXPECT_EQ(log.text().find("the folder stopped being lent"), std::string::npos) << "a stop is no failure";
}

TEST(Lend, AFolderTheCloudRefusesCanBeLentAgain) {
  Cloud cloud;
  Lender lender;
  testing::CapturedLog log;
  const auto folder = lender.dir.path() / "site";
  fs::create_directories(folder);
  cloud.refuse_with("this folder is in no project here, brr_s3cret");
  ASSERT_TRUE(lender.lend(cloud.address(), folder));
  ASSERT_TRUE(eventually([&] { return lender.session->lending().empty(); }));
  ASSERT_TRUE(eventually([&] { return log.text().find("the folder stopped being lent") != std::string::npos; }));
  EXPECT_NE(log.text().find("the folder stopped being lent err=this folder is in no project here, [redacted] folder=" +
                            fs::canonical(folder).string()),
            std::string::npos)
      << log.text();

  cloud.refuse_with(std::nullopt);
  ASSERT_TRUE(lender.lend(cloud.address(), folder));
  ASSERT_TRUE(eventually([&] { return cloud.plugs() == 2; }));
  EXPECT_EQ(lender.session->lending().size(), 1u);
  lender.session->end_lending(10s);
}

// A session let go of ends its lending, as the program's end does, and waits
// for it: no plug runs on with its bearer, and the cloud sees its connection
// end. (A plug that ends keeps the folder's changes where CORVANE_SNAPSHOT
// names, as it goes to sleep.)
TEST(Lend, ASessionLetGoOfEndsItsPlugs) {
  Cloud cloud;
  Lender lender;
  const auto kept = lender.dir.path() / "snapshot";
  testing::Setting snapshot("CORVANE_SNAPSHOT", kept.string());
  const auto folder = lender.dir.path() / "site";
  fs::create_directories(folder);
  ASSERT_TRUE(lender.lend(cloud.address(), folder));
  ASSERT_TRUE(eventually([&] { return cloud.hello().has_value(); }));
  EXPECT_FALSE(fs::exists(kept));
  lender.session.reset();
  EXPECT_TRUE(fs::exists(kept)) << "the plug runs on";
  EXPECT_TRUE(eventually([&] { return cloud.unplugged() == 1; })) << "the plug's connection stays open";
}

// ---- The tray's offers and the lend action ----

TEST(LendOffers, TheMenuOffersAFolderOfAMatchingRepositoryAndLendsIt) {
  Cloud cloud({testing::project("prj_site", "Site", "https://host/Team/Site.git"), testing::project("prj_bare")});
  auto bearers = std::make_shared<testing::MemoryBearers>();
  async::TestClock clock;
  std::shared_ptr<account::Session> session =
      account::Session::resume(device_flow::Router::at("https://router.test"), bearers, clock);
  testing::Desk desk(session);
  testing::CapturedLog log;
  const auto site = desk.folder("site");
  repository(site, "git@host:team/site.git");
  shell::add(*desk.app, site);
  shell::add(*desk.app, desk.folder("plain"));

  // Signed out, or without a cloud address: no offers.
  auto state = desk.app->read();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->offers.empty());
  EXPECT_EQ(state->account, std::nullopt);
  ASSERT_TRUE(session->keep(kBearer));
  state = desk.app->read();
  EXPECT_TRUE(state->offers.empty()) << "no cloud address";
  EXPECT_EQ(state->account, "Signed in");

  testing::Setting address("CORVANE_CLOUD_URL", cloud.address());
  // The read neither dials the cloud nor runs git: the app's task does, and
  // refreshes the menu with what it found.
  state = desk.app->read();
  EXPECT_TRUE(state->offers.empty());
  EXPECT_EQ(cloud.greetings(), 0);
  shell::watch_cloud(*desk.app);
  ASSERT_TRUE(eventually([&] {
    desk.platform.run_handed_over();
    return testing::entry(desk.tray_menu(), "lend:prj_site").has_value();
  }));
  const auto offer = testing::entry(desk.tray_menu(), "lend:prj_site");
  EXPECT_EQ(offer->label, "Lend this folder to Site…");
  state = desk.app->read();
  ASSERT_EQ(state->folders.size(), 2u);
  const auto& folder = state->folders[0];
  EXPECT_EQ(state->offers, (std::vector<lending::Match>{{folder.path, folder.project.text(),
                                                         protocol::ProjectId("prj_site"), "Site",
                                                         "git@host:team/site.git"}}));
  // Refreshes read what the task found, and dial the cloud no more.
  for (int i = 0; i < 5; ++i) shell::refresh(*desk.app);
  EXPECT_EQ(desk.app->read()->offers, state->offers);
  EXPECT_EQ(cloud.greetings(), 1);

  shell::pressed(*desk.app, "lend:prj_site");
  ASSERT_TRUE(desk.platform.answer_dialog(true));
  EXPECT_NE(log.text().find("info the folder is lent folder=" + folder.path.string()), std::string::npos) << log.text();
  ASSERT_TRUE(eventually([&] { return cloud.hello().has_value(); }));
  const auto hello = cloud.hello();
  EXPECT_EQ(cloud.plugs(), 1);
  std::vector<std::string> bridges;
  for (const auto& bridge : hello->bridges) bridges.push_back(bridge.name);
  EXPECT_EQ(bridges, (std::vector<std::string>{"tavix", "acp"}));
  // The lent folder's offer is gone from the menu the tray is handed, and the
  // cloud's projects are read again after the lend.
  desk.platform.run_handed_over();
  EXPECT_FALSE(testing::entry(desk.tray_menu(), "lend:prj_site"));
  EXPECT_TRUE(desk.app->read()->offers.empty());
  EXPECT_TRUE(eventually([&] { return cloud.greetings() == 2; }));
  session->end_lending(10s);
}

// A desk signed in, its cloud `cloud`, with the folder "site" of the
// repository git@host:team/site.git added; the cloud projects its menu offers
// to lend folders to.
struct OffersDesk {
  async::TestClock clock;
  std::shared_ptr<account::Session> session = signed_in(clock);
  testing::Desk desk{session};
  testing::Setting address;
  fs::path site = desk.folder("site");

  explicit OffersDesk(const Cloud& cloud) : address("CORVANE_CLOUD_URL", cloud.address()) {
    repository(site, "git@host:team/site.git");
    shell::add(*desk.app, site);
  }
  std::vector<std::string> offered() {
    std::vector<std::string> ids;
    for (const auto& offer : desk.app->read()->offers) ids.push_back(offer.cloud.text());
    return ids;
  }
  bool offers_become(const std::vector<std::string>& ids) {
    return eventually([&] {
      desk.platform.run_handed_over();
      return offered() == ids;
    });
  }

 private:
  static std::shared_ptr<account::Session> signed_in(async::TestClock& clock) {
    std::shared_ptr<account::Session> session = account::Session::resume(
        device_flow::Router::at("https://router.test"), std::make_shared<testing::MemoryBearers>(), clock);
    EXPECT_TRUE(session->keep(kBearer));
    return session;
  }
};

// What the menu matches is read by the app's task, on its own occasions: a
// folder added later has its remote looked up without the cloud being read
// again; the slow timer reads everything again (a remote changed since); and
// the projects are read anew for another cloud.
TEST(LendOffers, TheCloudAndTheRemotesAreReadByTheAppsTaskOnlyWhenDue) {
  Cloud cloud({testing::project("prj_site", "Site", "https://host/Team/Site.git"),
               testing::project("prj_docs", "Docs", "https://host/team/docs")});
  Cloud other({testing::project("prj_else", "Else", "https://host/team/docs")});
  OffersDesk world(cloud);
  auto& desk = world.desk;
  const auto& site = world.site;
  const auto offers_become = [&](const std::vector<std::string>& ids) { return world.offers_become(ids); };
  shell::watch_cloud(*desk.app);
  ASSERT_TRUE(offers_become({"prj_site"}));
  ASSERT_EQ(cloud.greetings(), 1);

  const auto docs = desk.folder("docs");
  repository(docs, "https://host/team/docs.git");
  shell::add(*desk.app, docs);
  ASSERT_TRUE(offers_become({"prj_site", "prj_docs"}));
  EXPECT_EQ(cloud.greetings(), 1) << "a new folder's remote needs no read of the cloud";

  // A remote changed: seen at the slow timer's round, with the cloud read again.
  const std::string moved = "git -C '" + site.string() + "' remote set-url origin https://host/team/docs";
  ASSERT_EQ(std::system(moved.c_str()), 0) << moved;
  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() >= 1; }));
  desk.clock->advance(shell::kCloudEvery);
  ASSERT_TRUE(offers_become({"prj_docs", "prj_docs"}));
  EXPECT_EQ(cloud.greetings(), 2);

  // Another cloud: its projects are read for it, once.
  testing::Setting elsewhere("CORVANE_CLOUD_URL", other.address());
  ASSERT_TRUE(offers_become({"prj_else", "prj_else"}));
  for (int i = 0; i < 5; ++i) shell::refresh(*desk.app);
  EXPECT_EQ(other.greetings(), 1);
  EXPECT_EQ(cloud.greetings(), 2);
}

// A look-up of remotes the system gives no thread leaves the cloud watched:
// it says so, and the slow round looks again.
TEST(ThreadsRefused, ARemoteLookUpWithoutAThreadLeavesTheCloudWatched) {
  NEEDS_REFUSALS();
  Cloud cloud({testing::project("prj_site", "Site", "https://host/team/site"),
               testing::project("prj_docs", "Docs", "https://host/team/docs")});
  OffersDesk world(cloud);
  auto& desk = world.desk;
  // Runs on the shell's loop, where the watcher starts its look-ups.
  const auto on_the_loop = [&](bool refusing) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    desk.app->tasks.start([](bool refusing, std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
      testing::refuse_threads_here(refusing);
      done->set_value();
      co_return;
    }(refusing, done));
    return ran.wait_for(10s) == std::future_status::ready;
  };
  shell::watch_cloud(*desk.app);
  ASSERT_TRUE(world.offers_become({"prj_site"}));

  // The pool's one thread busy, a look-up needs a new one.
  std::promise<void> release;
  std::promise<void> busy;
  desk.app->tasks.blocking().post([&, freed = release.get_future()] {
    busy.set_value();
    freed.wait_for(30s);
  });
  ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
  testing::CapturedLog log;
  ASSERT_TRUE(on_the_loop(true));
  const auto docs = desk.folder("docs");
  repository(docs, "https://host/team/docs.git");
  shell::add(*desk.app, docs);
  // The watcher's round has asked for the look-up once the pool holds it.
  ASSERT_TRUE(eventually([&] { return desk.app->tasks.blocking().busy() >= 2; }));
  ASSERT_TRUE(on_the_loop(false));
  release.set_value();

  ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() >= 1; })) << "the cloud is watched no more";
  desk.clock->advance(shell::kCloudEvery);
  EXPECT_TRUE(world.offers_become({"prj_site", "prj_docs"}));
  EXPECT_EQ(log.text().find("a task of the app failed"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("warning "), std::string::npos) << "the thread refused was not said";
  // The round's own look-ups end before the desk goes.
  EXPECT_TRUE(eventually([&] { return desk.app->tasks.blocking().busy() == 0; }));
}

}  // namespace
}  // namespace corvane::app
