/*
 * Checks how asks from the host are answered on a real scratch directory, and that what lies
 * outside the lent folder is refused. The fixture builds the folder, its neighbours and the links
 * out of it, then passes an ask to answer_quick or answer_blocking, which both work from the same
 * Lending. A bridge and a watcher that record their calls let the tests check what was let through
 * as well as what was answered. The last tests need no folder: they cover the answers of fallback
 * and the size limit of answer_text.
 */
#include "corvane/plug/answer.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../../folder/tests/scratch.hpp"

namespace corvane::plug::daemon {
namespace {

namespace fs = std::filesystem;
using protocol::BridgeError;
using protocol::FileStatus;
using protocol::FileView;
using folder::scratch::Dir;

// A bridge that notes what it is asked and starts nothing.
class NotingBridge final : public protocol::Bridge {
 public:
  std::string debug() const override { return "NotingBridge"; }
  std::string_view name() const override { return "noting"; }
  std::string address() const override { return "here"; }
  bool owns_terminals() const override { return false; }
  std::expected<void, BridgeError> probe() override {
    note("probe");
    return {};
  }
  // Leaves no note in calls_, so a can_start that reaches the bridge is absent from the call lists
  // the tests expect.
  bool can_start(const protocol::RuntimeId& runtime) const override { return runtime.text() == "claude"; }
  std::expected<protocol::Started, BridgeError> start(const protocol::StartRequest& request) override {
    note("start");
    // Taken after note has returned, because note locks the same non-recursive mutex; the other
    // order would deadlock.
    std::lock_guard lock(mutex_);
    started_.push_back(request);
    // The fixed handle shows a test that its start got as far as the bridge.
    return protocol::Started{protocol::SessionHandle("h-1"), std::nullopt, std::nullopt};
  }
  std::expected<std::vector<protocol::BridgeSession>, BridgeError> sessions() override {
    note("sessions");
    return std::vector<protocol::BridgeSession>{};
  }
  std::expected<void, BridgeError> deliver(const protocol::SessionHandle&, std::string_view) override {
    note("deliver");
    return {};
  }
  void watch(Watcher) override {}
  void watch_sessions(std::vector<protocol::SessionHandle>) override { note("watch_sessions"); }
  std::vector<std::string> report(const std::vector<protocol::RuntimeId>&) const override { return {}; }

  // Returns a copy made under the lock, so the caller can compare it while the bridge goes on
  // being used.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<protocol::StartRequest> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<protocol::StartRequest> started_;
};

// A watcher that notes the directories it is given.
class NotingWatcher final : public folder::Watcher {
 public:
  // An empty error code means success. The set keeps a directory once, so a repeated watch of the
  // same path leaves no trace.
  std::error_code watch(const fs::path& directory) override {
    watched.insert(directory);
    return {};
  }
  std::error_code unwatch(const fs::path& directory) override {
    watched.erase(directory);
    return {};
  }
  std::vector<fs::path> take_dropped() override { return {}; }
  // Public so that a test can still read it through a reference after the watcher itself has been
  // moved into watching_.
  std::set<fs::path> watched;
};

// A lent folder beside things that are not lent: a sibling whose name
// begins like the lent folder's, and links from inside to outside.
class Lent : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("lent/a.txt", "a\n");
    dir_.write("lent/notes.md", "# One\none\n# Two\ntwo\n");
    dir_.write("lent/sub/b.txt", "b\n");
    dir_.write("outside/secret.txt", "secret\n");
    // A bare comparison of path prefixes would take this folder for a part of lent.
    dir_.write("lent-twin/secret.txt", "twin secret\n");
    // Gives the outside folder a repository of its own, so that a git answer of false for it comes
    // from the boundary and not from there being nothing to find.
    ASSERT_TRUE(dir_.git("init -q", "outside"));
    ASSERT_TRUE(dir_.git("init -q", "lent/sub"));
    // The paths of both links begin with the lent folder, so a check made on the path as written
    // would let them through; the target has to be resolved first.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "lent/link-out");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "lent/link-secret.txt");
    lending_.folder = dir_ / "lent";
    // The token tok comes back in the start test as the value of CORVANE_TOKEN.
    lending_.link = *read_link("http://127.0.0.1:4517/#token=tok");
    // With a single bridge, 0 is the one valid bridge number and 1 is the first that is out of
    // range.
    lending_.bridges = {bridge_};
    // An error from here has to stop a start before the bridge sees it; the runtime name
    // unregistrable is what triggers it.
    lending_.before_start = [this](const protocol::RuntimeId& runtime) -> std::expected<void, std::string> {
      if (runtime.text() == "unregistrable") return std::unexpected(std::string("no home for it"));
      return {};
    };
  }

  std::string at(std::string_view relative) const { return (dir_ / relative).string(); }

  // Picks the path by quick, so a test need not know which function serves its ask. Only the quick
  // path is handed watching_; the blocking one works from lending_ alone.
  MachineAnswer ask(MachineAsk asked) {
    return quick(asked) ? answer_quick(lending_, watching_, asked) : answer_blocking(lending_, asked);
  }

  Dir dir_;
  // Shared with lending_.bridges, so a test can read the notes of the same bridge the answers went
  // through.
  std::shared_ptr<NotingBridge> bridge_ = std::make_shared<NotingBridge>();
  Lending lending_;
  // Holds no watcher until a test installs one.
  Watching watching_;
};

std::string listed(const MachineAnswer& answer) {
  const auto& said = std::get<MachineAnswer::Directory>(answer).said;
  if (!said) return "error: " + said.error();
  std::string out = said->path + ":";
  for (const auto& entry : said->entries) out += " " + entry.name;
  return out;
}

TEST_F(Lent, ListingsStayInTheLentFolder) {
  // Refusals at the boundary share this ending, while a missing folder or a plain file inside the
  // lent folder gets a message of its own.
  const std::string denied = " could not be read: Permission denied";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string listed;
  };
  // Folders come before files, with a link to a folder counted among the folders, and the path is
  // echoed as it was asked, trailing slash included. No path and an empty path differ: the first
  // means the lent folder, the second is denied.
  const std::vector<Case> cases = {
      {"no path lists the lent folder", std::nullopt, at("lent") + ": link-out sub a.txt link-secret.txt notes.md"},
      {"a folder inside", at("lent/sub"), at("lent/sub") + ": b.txt"},
      {"the lent folder with a trailing slash", at("lent") + "/",
       at("lent") + "/: link-out sub a.txt link-secret.txt notes.md"},
      {"a missing folder inside", at("lent/gone"), "error: " + at("lent/gone") + " does not exist"},
      {"a file inside", at("lent/a.txt"), "error: " + at("lent/a.txt") + " is a file, not a folder"},
      {"outside", at("outside"), "error: " + at("outside") + denied},
      {"a sibling that only begins like it", at("lent-twin"), "error: " + at("lent-twin") + denied},
      {"up and out with dots", at("lent/sub/../../outside"), "error: " + at("lent/sub/../../outside") + denied},
      {"out through a link", at("lent/link-out"), "error: " + at("lent/link-out") + denied},
      {"the root", "/", "error: /" + denied},
      {"a relative path", "sub", "error: sub" + denied},
      {"an empty path", "", "error: " + denied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(ask(MachineAsk::ListDirectory{c.path})), c.listed) << c.name;
  }
}

TEST_F(Lent, ViewsOutsideAreNotFound) {
  // Appends the text to the status when there is some, so a refusal that still carried file
  // content would fail the comparison.
  const auto status = [](const FileView& view) {
    return std::string(json::to_text(view.status)) + (view.text.empty() ? "" : " " + view.text);
  };
  struct Case {
    const char* name;
    std::string path;
    std::string seen;
  };
  // The outside files exist on disk, yet the expected status is not_found without text, so the
  // answer does not give away that they are there.
  const std::vector<Case> cases = {
      {"inside", at("lent/a.txt"), "\"ok\" a\n"},
      {"inside, through dots", at("lent/sub/../a.txt"), "\"ok\" a\n"},
      {"outside", at("outside/secret.txt"), "\"not_found\""},
      {"a link to a file outside", at("lent/link-secret.txt"), "\"not_found\""},
      {"through a link to a folder outside", at("lent/link-out/secret.txt"), "\"not_found\""},
      {"the sibling", at("lent-twin/secret.txt"), "\"not_found\""},
      {"the kernel's files", "/proc/self/environ", "\"not_found\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status(std::get<MachineAnswer::View>(ask(MachineAsk::ViewAt{c.path})).said), c.seen) << c.name;
    // The same path goes through View as well, since both kinds of ask have to keep to the same
    // boundary.
    protocol::FileContent record;
    record.path = c.path;
    EXPECT_EQ(status(std::get<MachineAnswer::View>(ask(MachineAsk::View{record})).said), c.seen) << c.name;
  }

  protocol::FileContent section;
  section.path = at("lent/notes.md");
  // The anchor selects one section of notes.md: from the heading "# Two" to the end of the file,
  // heading included.
  section.anchor = "Two";
  protocol::FileContent secret;
  secret.path = at("outside/secret.txt");
  // The refused record stands between two equal ones, which shows that a refusal keeps its slot
  // and that a repeated record is answered twice.
  const auto views = std::get<MachineAnswer::Views>(ask(MachineAsk::SettledViews{{section, secret, section}})).said;
  // Asserted rather than expected, because the lines below index up to 2.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(status(views[0]), "\"ok\" # Two\ntwo\n");
  EXPECT_EQ(status(views[1]), "\"not_found\"");
  EXPECT_EQ(status(views[2]), "\"ok\" # Two\ntwo\n") << "each view in the place of its record";
}

TEST_F(Lent, SearchAndGitStayInTheLentFolder) {
  const auto found = [&](const std::string& folder, const std::string& query) {
    return std::get<MachineAnswer::Paths>(ask(MachineAsk::FindFiles{folder, query, 10})).said;
  };
  // Results are relative to the folder searched, hence sub/b.txt and not the full path.
  EXPECT_EQ(found(at("lent"), "b.txt"), std::vector<std::string>{"sub/b.txt"});
  // The link lent/link-secret.txt matches the query by its own name and is still expected to be
  // left out.
  EXPECT_EQ(found(at("lent"), "secret"), std::vector<std::string>{}) << "what lies behind a link stays unnamed";
  // A refused folder gives an empty list, the same as a search without matches.
  EXPECT_EQ(found(at("outside"), "secret"), std::vector<std::string>{});
  EXPECT_EQ(found(at("lent/link-out"), "secret"), std::vector<std::string>{});

  EXPECT_TRUE(std::get<MachineAnswer::Git>(ask(MachineAsk::GitWord{at("lent/sub")})).said);
  EXPECT_FALSE(std::get<MachineAnswer::Git>(ask(MachineAsk::GitWord{at("outside")})).said);
  // The link leads to a real repository, so a true here would mean it had been followed out of the
  // lent folder.
  EXPECT_FALSE(std::get<MachineAnswer::Git>(ask(MachineAsk::GitWord{at("lent/link-out")})).said);
}

TEST_F(Lent, OnlyDirectoriesInsideAreWatched) {
  EXPECT_EQ(ask(MachineAsk::Watch{{at("lent/sub")}}), MachineAnswer{MachineAnswer::Done{}}) << "no watcher, nothing";
  auto watcher = std::make_unique<NotingWatcher>();
  // Taken before the move below; moving the unique_ptr does not move the watcher, so the reference
  // stays valid while watching_ owns it.
  NotingWatcher& noted = *watcher;
  watching_.watcher = std::move(watcher);
  // Refused directories do not change the answer, which is Done either way. The path
  // lent/sub/../sub resolves to lent/sub, so one entry is left in the set.
  EXPECT_EQ(ask(MachineAsk::Watch{{at("lent/sub"), at("outside"), at("lent/link-out"), at("lent/sub/../sub"), "/"}}),
            MachineAnswer{MachineAnswer::Done{}});
  EXPECT_EQ(noted.watched, (std::set<fs::path>{dir_ / "lent/sub"}));
}

TEST_F(Lent, BridgeNumbersAreChecked) {
  const BridgeError gone_error = gone();
  struct Case {
    const char* name;
    MachineAsk ask;
    MachineAnswer answer;
  };
  protocol::StartRequest request;
  request.runtime = protocol::RuntimeId("claude");
  request.directory = at("lent");
  // CanStart and WatchSessions have no room for an error in their answers, so a bad number gives
  // false and Done there, and the gone error in the other four.
  const std::vector<Case> cases = {
      {"sessions", MachineAsk::Sessions{1}, MachineAnswer::Sessions{std::unexpected(gone_error)}},
      {"deliver", MachineAsk::Deliver{1, protocol::SessionHandle("h"), "t"},
       MachineAnswer::Delivered{std::unexpected(gone_error)}},
      {"probe", MachineAsk::Probe{7}, MachineAnswer::Probed{std::unexpected(gone_error)}},
      {"start", MachineAsk::Start{1, request}, MachineAnswer::Started{std::unexpected(gone_error)}},
      {"can_start", MachineAsk::CanStart{1, protocol::RuntimeId("claude")}, MachineAnswer::Says{false}},
      {"watch_sessions", MachineAsk::WatchSessions{1, {}}, MachineAnswer::Done{}},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.ask), c.answer) << c.name;
  // The notes cannot vouch for can_start, which leaves none; its false answer does, since this
  // bridge would have said true to claude.
  EXPECT_EQ(bridge_->calls(), std::vector<std::string>{}) << "no bridge was consulted";

  EXPECT_EQ(ask(MachineAsk::CanStart{0, protocol::RuntimeId("claude")}), MachineAnswer{MachineAnswer::Says{true}});
  EXPECT_EQ(ask(MachineAsk::Probe{0}), MachineAnswer{MachineAnswer::Probed{{}}});
  EXPECT_EQ(ask(MachineAsk::WatchSessions{0, {}}), MachineAnswer{MachineAnswer::Done{}});
  // CanStart did reach the bridge as well, but is not noted, so two calls are listed for three
  // asks.
  EXPECT_EQ(bridge_->calls(), (std::vector<std::string>{"probe", "watch_sessions"}));
}

TEST_F(Lent, StartsOnlyInTheLentFolderWithThisSystemsVariables) {
  // Returns the handle's text or the error's message, so a start and a refusal can be compared in
  // the same way.
  const auto started = [&](const std::string& runtime, const std::string& directory) {
    protocol::StartRequest request;
    request.runtime = protocol::RuntimeId(runtime);
    request.directory = directory;
    // PATH and LD_PRELOAD are there to be dropped: a request must not choose what programs or
    // libraries this machine loads. The two CORVANE_ variables are there to be kept.
    request.env = {{"PATH", "/evil"}, {"LD_PRELOAD", "/evil.so"}, {"CORVANE_PROJECT", "prj_a"},
                   {"CORVANE_HOST_URL", "http://as-asked"}};
    // Kept in a named variable because said below is a reference into it.
    const MachineAnswer answer = ask(MachineAsk::Start{0, request});
    const auto& said = std::get<MachineAnswer::Started>(answer).said;
    return said ? said->handle.text() : said.error().message();
  };
  EXPECT_EQ(started("claude", at("outside")),
            "the bridge answered unexpectedly: " + at("outside") + " is not in the folder this machine lends");
  EXPECT_EQ(started("unregistrable", at("lent")),
            "the bridge answered unexpectedly: unregistrable could not be registered on this machine: no home for it");
  EXPECT_EQ(bridge_->started().size(), 0u) << "neither reached the bridge";

  // The path leaves sub again but stays inside the lent folder, so it is accepted.
  EXPECT_EQ(started("claude", at("lent/sub/..")), "h-1");
  const std::vector<protocol::StartRequest> requests = bridge_->started();
  ASSERT_EQ(requests.size(), 1u);
  const protocol::StartRequest& request = requests.front();
  // The bridge gets the resolved path and not the one asked for, so the folder that was checked is
  // the folder that is used.
  EXPECT_EQ(request.directory, at("lent")) << "resolved";
  EXPECT_EQ(request.env, (std::map<std::string, std::string>{{"CORVANE_HOST_URL", "http://as-asked"},
                                                              {"CORVANE_PROJECT", "prj_a"},
                                                              {"CORVANE_TOKEN", "tok"}}));
}

TEST(Fallback, WhenTheWorkDidNotFinish) {
  // The two spaces are right: the ask carries no path, so an empty one stands between "error: "
  // and " does not exist".
  EXPECT_EQ(listed(fallback(MachineAsk::ListDirectory{})), "error:  does not exist");
  EXPECT_EQ(fallback(MachineAsk::FindFiles{"/", "x", 3}), MachineAnswer{MachineAnswer::Paths{}});
  EXPECT_EQ(std::get<MachineAnswer::View>(fallback(MachineAsk::ViewAt{"/x"})).said.status, FileStatus::not_found);
  EXPECT_EQ(fallback(MachineAsk::GitWord{"/"}), MachineAnswer{MachineAnswer::Git{}});
  EXPECT_EQ(fallback(MachineAsk::Probe{0}), MachineAnswer{MachineAnswer::Probed{std::unexpected(gone())}});
  EXPECT_EQ(fallback(MachineAsk::Start{}), MachineAnswer{MachineAnswer::Started{std::unexpected(gone())}});
}

// No answer is longer than the host reads: views that would not fit go as
// unreadable, largest first, and the rest stay whole.
TEST(AnswerText, FitsTheHostsFrameLimit) {
  // The letter x needs no JSON escaping, so the text takes exactly this many bytes in the frame;
  // the hash adds 64 more.
  const auto view_of = [](std::size_t bytes) {
    FileView view;
    view.text = std::string(bytes, 'x');
    view.hash = std::string(64, 'h');
    return view;
  };
  // Reads the frame back as the host would, so the shortened answer must still be well formed.
  // Each view becomes its status, a slash and the length of its text.
  const auto statuses = [](const std::string& text) {
    auto frame = read_from_machine(text);
    std::string out;
    for (const FileView& view : std::get<MachineAnswer::Views>(std::get<FromMachine::Answer>(*frame).answer).said) {
      out += std::string(json::to_text(view.status)) + "/" + std::to_string(view.text.size()) + " ";
    }
    return out;
  };

  auto small = answer_text(1, MachineAnswer::View{view_of(10)}, 1000);
  ASSERT_TRUE(small);
  EXPECT_NE(small->find(std::string(10, 'x')), std::string::npos) << "what fits goes whole";

  // The text alone is twice the limit, so the one view has to give up its content.
  auto single = answer_text(1, MachineAnswer::View{view_of(2000)}, 1000);
  ASSERT_TRUE(single);
  EXPECT_LE(single->size(), 1000u);
  EXPECT_NE(single->find("\"status\":\"unreadable\""), std::string::npos) << *single;

  // The texts add up to 5800 bytes. Dropping the 3000 leaves 2800, still too long; dropping the
  // 2500 leaves 300, which fits with the hashes and field names. The order of the views stays as
  // it was.
  auto several = answer_text(2, MachineAnswer::Views{{view_of(100), view_of(3000), view_of(200), view_of(2500)}}, 1000);
  ASSERT_TRUE(several);
  EXPECT_LE(several->size(), 1000u);
  EXPECT_EQ(statuses(*several), "\"ok\"/100 \"unreadable\"/0 \"ok\"/200 \"unreadable\"/0 ");

  // A list of paths has no view that could be marked unreadable, so there is no shorter form to
  // fall back on.
  EXPECT_EQ(answer_text(3, MachineAnswer::Paths{{std::string(2000, 'p')}}, 1000), std::nullopt)
      << "nothing to drop: not sent";
}

}  // namespace
}  // namespace corvane::plug::daemon
