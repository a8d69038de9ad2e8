/*
 * Checks the tray menu in two stages: menu::menu turns a State into typed lines, and shell::build
 * turns a State and an app into platform entries, which lines() flattens to text for comparison. A
 * kept bearer reaches the menu through the session and the State that the desk's app reads, and
 * there swaps the sign-in line for the account line. StalledBearers and a test clock play a store
 * that answers too late: the start must be waiting before the clock is moved.
 */
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/app/menu.hpp"
#include "memory_bearers.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

using platform::MenuEntry;
using EntryKind = MenuEntry::Kind;

// The path follows from the name, so "alpha" lies at /work/alpha; the offers below name their
// folder by that path, not by its id.
menu::Folder folder(const char* id, const char* name) {
  return menu::Folder{.project = protocol::ProjectId(id), .name = name, .path = std::string("/work/") + name};
}

lending::Match offer(const char* folder, const char* cloud, const char* name) {
  return lending::Match{.folder = folder, .project = "prj_local", .cloud = protocol::ProjectId(cloud),
                        .cloud_name = name, .remote = "git@example.org:team/repo.git"};
}

// One line per entry: kind, id, label, and what is off or on.
std::vector<std::string> lines(const platform::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& entry : menu) {
    std::string line;
    switch (entry.kind) {
      case EntryKind::item: line = "item"; break;
      case EntryKind::check: line = "check"; break;
      case EntryKind::separator: line = "separator"; break;
      case EntryKind::submenu: line = "submenu"; break;
      case EntryKind::quit: line = "quit"; break;
    }
    // An empty id or label leaves no trace, so a separator is just "separator". Enabled and
    // unchecked are the silent defaults. A submenu's own entries are not descended into; a test
    // passes them in separately.
    if (!entry.id.empty()) line += " " + entry.id;
    if (!entry.label.empty()) line += " '" + entry.label + "'";
    if (!entry.enabled) line += " disabled";
    if (entry.checked) line += " checked";
    out.push_back(line);
  }
  return out;
}

TEST(Menu, TheNineLinesWithoutAnAccountLine) {
  const menu::State state{.folders = {folder("prj_a", "alpha")}, .start_at_login = true};
  const auto made = menu::menu(state);
  ASSERT_EQ(made.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<menu::Open>(made[0]));
  EXPECT_TRUE(std::holds_alternative<menu::SignIn>(made[1]));
  EXPECT_TRUE(std::holds_alternative<menu::Separator>(made[2]));
  ASSERT_TRUE(std::holds_alternative<menu::Folders>(made[3]));
  EXPECT_EQ(std::get<menu::Folders>(made[3]).folders, state.folders);
  EXPECT_TRUE(std::holds_alternative<menu::Separator>(made[4]));
  EXPECT_TRUE(std::get<menu::StartAtLogin>(made[5]).on);
  EXPECT_TRUE(std::holds_alternative<menu::CheckForUpdates>(made[6]));
  EXPECT_TRUE(std::holds_alternative<menu::Settings>(made[7]));
  EXPECT_TRUE(std::holds_alternative<menu::Quit>(made[8]));

  const auto signed_in = menu::menu(menu::State{.account = "Signed in"});
  ASSERT_TRUE(std::holds_alternative<menu::Account>(signed_in[1]));
  EXPECT_EQ(std::get<menu::Account>(signed_in[1]).text, "Signed in");
}

// The desk is made without a session: the sign-in line keeps its place and is disabled instead of
// being left out.
TEST(Menu, TheTrayMenuWithoutASessionHasSignInDisabled) {
  testing::Desk desk;
  const auto built = shell::build(*desk.app, menu::State{.start_at_login = true});
  EXPECT_EQ(lines(built), (std::vector<std::string>{
                              "item open 'Open Corvane'",
                              "item sign-in 'Sign in…' disabled",
                              "separator",
                              "submenu 'Folders'",
                              "separator",
                              "check start-at-login 'Start at login' checked",
                              "item check-for-updates 'Check for updates'",
                              "item settings 'Settings…'",
                              "quit",
                          }));
  EXPECT_FALSE(shell::build(*desk.app, menu::State{})[5].checked);
  // The account line, when there is one, is a disabled item with its text.
  EXPECT_EQ(lines(shell::build(*desk.app, menu::State{.account = "Signed in"}))[1], "item account 'Signed in' disabled");
}

TEST(Menu, WithAnAccountSessionSignInIsOfferedUntilSignedIn) {
  auto clock = std::make_shared<async::TestClock>();
  auto bearers = std::make_shared<testing::MemoryBearers>();
  EXPECT_EQ(shell::resume_session(std::nullopt, bearers, clock), nullptr) << "no router, no session";

  // This address ends in a slash and the one resumed from below does not. MemoryBearers finds a
  // bearer by the exact router string, so the later session is signed in only if both spellings
  // reach the store as one key.
  auto session = shell::resume_session(device_flow::Router::at("https://router.example/"), bearers, clock);
  ASSERT_TRUE(session);
  testing::Desk desk(session);
  auto state = desk.app->read();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->account);
  EXPECT_EQ(lines(shell::build(*desk.app, *state))[1], "item sign-in 'Sign in…'");

  ASSERT_TRUE(session->keep(bearer::Bearer("b-1")));
  // The State is a snapshot, so it is read again to see the bearer just given to the session that
  // the desk shares.
  state = desk.app->read();
  EXPECT_EQ(state->account, "Signed in");
  EXPECT_EQ(lines(shell::build(*desk.app, *state))[1], "item account 'Signed in' disabled");

  // A later start resumes the kept bearer: signed in at once.
  auto resumed = shell::resume_session(device_flow::Router::at("https://router.example"), bearers, clock);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->signed_in());
}

// A bearer store whose read answers only once the test lets it, as a locked
// keychain waiting for a password prompt.
class StalledBearers final : public bearer::Bearers {
 public:
  // Goes to the inner store without taking mutex_, so a bearer can be kept whatever a blocked read
  // is doing.
  std::expected<void, bearer::BearerError> keep(std::string_view router, const bearer::Bearer& bearer) override {
    return kept_.keep(router, bearer);
  }
  std::optional<bearer::Bearer> read(std::string_view) override {
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_, which lets answer() take it; the predicate also covers an answer
    // given before the read began.
    changed_.wait(lock, [&] { return answering_; });
    // A bearer nobody kept, whatever the router: a session found signed in before the later keep
    // would have taken this late answer.
    return bearer::Bearer("b-late");
  }
  std::expected<void, bearer::BearerError> forget(std::string_view router) override { return kept_.forget(router); }
  void answer() {
    std::lock_guard lock(mutex_);
    answering_ = true;
    changed_.notify_all();
  }
  testing::MemoryBearers& kept() { return kept_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answering_ = false;  // guarded by mutex_
  testing::MemoryBearers kept_;
};

TEST(Menu, AKeychainThatDoesNotAnswerInTimeResumesNoBearer) {
  auto clock = std::make_shared<async::TestClock>();
  testing::CapturedLog log;
  auto store = std::make_shared<StalledBearers>();
  // The start blocks until the clock moves, so it runs on its own thread. It captures clock by
  // reference, so get() must return before the exchange below empties clock.
  auto resuming = std::async(std::launch::async, [&] {
    return shell::resume_session(device_flow::Router::at("https://router.example"), store, clock);
  });
  ASSERT_TRUE(clock->next_wait(std::stop_token{})) << "the start waits for the keychain on the clock";
  clock->advance(host::kReadBound);
  auto session = resuming.get();
  // The reading thread, still waiting for the keychain, holds the clock the
  // session it makes is given, whoever else lets it go; once it has answered,
  // late and to nobody, it lets go of it too.
  const std::weak_ptr<async::TestClock> held = clock;
  auto ours = std::exchange(clock, nullptr);
  // The two owners are ours and the reading thread; the exchange moved the local pointer and left
  // the count as it was. After the answer only ours remains, although the session is still alive.
  EXPECT_EQ(held.use_count(), 2);
  store->answer();
  EXPECT_TRUE(testing::eventually([&] { return held.use_count() == 1; }));
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->signed_in());
  EXPECT_NE(log.text().find("warning the keychain did not answer in time; no sign-in is resumed"), std::string::npos)
      << log.text();
  // A later sign-in's bearer still goes to the keychain.
  ASSERT_TRUE(session->keep(bearer::Bearer("b-2")));
  EXPECT_TRUE(session->signed_in());
  // Asks the inner store directly, because StalledBearers::read would return its fixed bearer
  // whether or not anything had been kept.
  EXPECT_TRUE(store->kept().read("https://router.example"));
}

TEST(Menu, TheFoldersSubmenu) {
  testing::Desk desk;
  struct Case {
    const char* name;
    menu::State state;
    std::vector<std::string> entries;
  };
  // Entries follow the order of the State and are not sorted, as beta before alpha shows. A group
  // that is empty brings no separator with it.
  const std::vector<Case> cases{
      {"no folders", {}, {"item add-folder 'Add a folder…'"}},
      {"folders, no offers",
       {.folders = {folder("prj_b", "beta"), folder("prj_a", "alpha")}},
       {"item folder:prj_b 'beta'", "item folder:prj_a 'alpha'", "separator", "item add-folder 'Add a folder…'"}},
      {"folders and offers",
       {.folders = {folder("prj_a", "alpha"), folder("prj_c", "gamma")},
        .offers = {offer("/work/alpha", "prj_cloud1", "Team"), offer("/work/gamma", "prj_cloud1", "Team")}},
       {"item folder:prj_a 'alpha'", "item folder:prj_c 'gamma'", "separator",
        // Two folders of one repository: two items alike.
        "item lend:prj_cloud1 'Lend this folder to Team…'", "item lend:prj_cloud1 'Lend this folder to Team…'",
        "separator", "item add-folder 'Add a folder…'"}},
  };
  for (const auto& c : cases) {
    // Index 3 is the Folders submenu. It is copied out, since the menu that build returns is gone
    // at the end of the statement.
    const auto submenu = shell::build(*desk.app, c.state)[3];
    EXPECT_EQ(lines(submenu.entries), c.entries) << c.name;
  }
}

}  // namespace
}  // namespace corvane::app
