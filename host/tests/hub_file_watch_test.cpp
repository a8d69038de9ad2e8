// The file watch: a file card follows its real file, held directories and
// read git states are told on change, and plugged machines are told what to
// watch, one request at a time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "corvane/core/blobs.hpp"
#include "corvane/folder/views.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/folder_views.hpp"
#include "corvane/host/hub/machines.hpp"
#include "hub_fakes.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {
namespace {

namespace fs = std::filesystem;

WorkspaceOp file_card(const std::string& id, const fs::path& path, std::optional<MachineId> machine = std::nullopt) {
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id),
      .label = id,
      .content = FileContent{.path = path.string(), .machine = std::move(machine)},
      .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = ObjectId("obj_canvas_a")}};
}

// The file, directory and git messages a subscriber has, one line each.
class Told {
 public:
  explicit Told(Hub& hub) : subscription_(hub.messages.subscribe()) {}

  std::vector<std::string>& take() {
    while (auto received = subscription_.try_receive()) {
      if (!*received) continue;
      std::visit(
          [&]<class M>(const M& m) {
            auto where = [](const std::optional<MachineId>& machine) { return machine ? " on " + machine->text() : ""; };
            if constexpr (std::is_same_v<M, server::FileChanged>) {
              lines_.push_back("file " + m.object.text() + " " + m.hash);
            } else if constexpr (std::is_same_v<M, server::DirectoryChanged>) {
              lines_.push_back("directory " + m.path + where(m.machine));
            } else if constexpr (std::is_same_v<M, server::GitChanged>) {
              lines_.push_back("git " + m.path + where(m.machine));
            }
          },
          static_cast<const ServerMessage::variant&>((**received)->message()));
    }
    return lines_;
  }

 private:
  async::Subscription<Published> subscription_;
  std::vector<std::string> lines_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The hash a card shows for its file now.
std::string hash_now(const fs::path& path) { return folder::view_at(path.string()).hash; }

TEST(FileWatch, AFileCardFollowsItsFileThroughWriteRenameDeleteAndRecreate) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const auto folder = fixture.dir() / "folder";
  fs::create_directories(folder);
  const auto file = folder / "notes.md";
  write(file, "first\n");
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(), {file_card("obj_notes", file)},
                                              std::nullopt)));
  Told told(hub);
  asio::cancellation_signal stop;
  auto watch = async::testing::spawn(fixture.io(), hub.file_watch().run(), &stop);
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return hub.file_watch().files.has_served(ObjectId("obj_notes")); }));
  EXPECT_FALSE(hub.file_watch().files.differs_from_served(ObjectId("obj_notes"), hash_now(file))) << "seeded with what it shows";

  // Each step, then the one message it must bring; a step that brings
  // nothing new (the same bytes saved again) shows as no extra message.
  const auto missing = folder::view_at((folder / "none").string()).hash;
  const struct {
    const char* step;
    std::function<void()> act;
    std::string hash;
  } steps[] = {
      {"write", [&] { write(file, "second\n"); }, core::hash_of("second\n")},
      {"rename away (after saving the same bytes)",
       [&] {
         write(file, "second\n");
         fs::rename(file, folder / "moved.md");
       },
       missing},
      {"re-create", [&] { write(file, "third\n"); }, core::hash_of("third\n")},
      {"delete", [&] { fs::remove(file); }, missing},
      {"rename back in", [&] { fs::rename(folder / "moved.md", file); }, core::hash_of("second\n")},
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    s.act();
    expected.push_back("file obj_notes " + s.hash);
    EXPECT_TRUE(async::testing::run_until(fixture.io(), [&] { return told.take().size() >= expected.size(); }))
        << s.step;
    EXPECT_EQ(told.take(), expected) << s.step;
  }

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(async::testing::run_until(fixture.io(), [&] { return watch->done.load(); }));
}

TEST(FileWatch, HeldDirectoriesAndReadGitStatesAreToldOnce) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const auto folder = fixture.dir() / "repository";
  fs::create_directories(folder);
  ASSERT_EQ(std::system(("git init -q '" + folder.string() + "'").c_str()), 0);
  Told told(hub);
  // Two connections hold the folder; a git state of it is read.
  hub.file_watch().watch_directories(1, std::nullopt, {folder.string()});
  hub.file_watch().watch_directories(2, MachineId("mch_host"), {folder.string()});
  ASSERT_TRUE(run(fixture.io(), hub.folder_views().git_word(std::nullopt, folder.string())));

  write(folder / "new.txt", "untracked\n");
  run(fixture.io(), hub.file_watch().changes_seen(host_machine(), {folder / "new.txt"}));
  EXPECT_EQ(told.take(), (std::vector<std::string>{"directory " + folder.string(), "git " + folder.string()}));
  // The same word again: only the directory is told.
  run(fixture.io(), hub.file_watch().changes_seen(host_machine(), {folder / "new.txt"}));
  EXPECT_EQ(told.take().size(), 3u);
  // A path elsewhere touches neither.
  run(fixture.io(), hub.file_watch().changes_seen(host_machine(), {fixture.dir() / "elsewhere.txt"}));
  EXPECT_EQ(told.take().size(), 3u);

  hub.file_watch().watch_directories(1, std::nullopt, {});
  hub.file_watch().watch_directories(2, std::nullopt, {});
  EXPECT_TRUE(hub.file_watch().files.held_on(host_machine()).empty()) << "an empty list drops the holds";
}

// A plugged machine with scripted views and git words, whose directory-watch
// requests stay in flight until the test lets them end.
class ScriptedMachine final : public BlankMachine {
 public:
  explicit ScriptedMachine(MachineId id) : BlankMachine(std::move(id), "a scripted computer") {}
  FileView view(const FileContent& file) override { return FileView{.hash = hash_of(file)}; }
  std::optional<std::vector<FileView>> settled_views(const std::vector<FileContent>& files) override {
    std::vector<FileView> views;
    for (const auto& file : files) views.push_back(FileView{.hash = hash_of(file)});
    return views;
  }
  std::optional<GitWord> git_word(const std::string&) override {
    std::lock_guard lock(mutex_);
    return word_;
  }
  void watch_directories(std::set<std::string> directories) override {
    std::unique_lock lock(mutex_);
    sent_.push_back(std::move(directories));
    ++in_flight_;
    open_.wait(lock, [&] { return released_ > 0; });
    --released_;
    --in_flight_;
  }

  void set_hash(const std::string& path, std::string hash) {
    std::lock_guard lock(mutex_);
    hashes_[path] = std::move(hash);
  }
  void set_word(std::optional<GitWord> word) {
    std::lock_guard lock(mutex_);
    word_ = std::move(word);
  }
  void release(int requests) {
    std::lock_guard lock(mutex_);
    released_ += requests;
    open_.notify_all();
  }
  std::vector<std::set<std::string>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int in_flight() {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }

 private:
  std::string hash_of(const FileContent& file) {
    std::lock_guard lock(mutex_);
    return hashes_[file.path];
  }

  std::mutex mutex_;
  std::condition_variable open_;
  std::map<std::string, std::string> hashes_;
  std::optional<GitWord> word_;
  std::vector<std::set<std::string>> sent_;
  int in_flight_ = 0;
  int released_ = 0;
};

TEST(FileWatch, APluggedMachinesCardsAndFoldersAreToldWithItsId) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const MachineId far("mch_far");
  auto machine = std::make_shared<ScriptedMachine>(far);
  hub.machines().plugged.with([&](auto& map) { map.emplace(far, machine); });
  machine->set_hash("/far/a.md", "one");
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far", "/far/a.md", far),
                                               file_card("obj_here", fixture.dir() / "here.md")},
                                              std::nullopt)));
  run(fixture.io(), hub.file_watch().seed_served(run(fixture.io(), hub.file_watch().file_records())));
  hub.file_watch().watch_directories(7, far, {"/far"});
  ASSERT_TRUE(run(fixture.io(), hub.folder_views().git_word(far, "/far")));
  Told told(hub);

  machine->set_hash("/far/a.md", "two");
  machine->set_word(GitWord{.branch = "main"});
  run(fixture.io(), hub.file_watch().changes_seen(far, {"/far/a.md"}));
  EXPECT_EQ(told.take(), (std::vector<std::string>{"directory /far on mch_far", "file obj_far two", "git /far on mch_far"}));

  // Gone: its held directory is still told, its cards and git state are
  // neither read nor told, and nothing fails.
  hub.machines().plugged.with([&](auto& map) { map.erase(far); });
  machine->set_hash("/far/a.md", "three");
  machine->set_word(GitWord{.branch = "other"});
  run(fixture.io(), hub.file_watch().changes_seen(far, {"/far/a.md"}));
  EXPECT_EQ(told.take().size(), 4u);
  EXPECT_EQ(told.take().back(), "directory /far on mch_far");
}

TEST(FileWatch, APluggedMachineHasOneWatchRequestInFlightAndGetsTheLatestSet) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const MachineId far("mch_far");
  auto machine = std::make_shared<ScriptedMachine>(far);
  hub.machines().plugged.with([&](auto& map) { map.emplace(far, machine); });
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far", "/far/cards/a.md", far)}, std::nullopt)));
  const auto records = run(fixture.io(), hub.file_watch().file_records());

  hub.file_watch().tell_machines_what_to_watch(records);
  ASSERT_TRUE(async::testing::wait_until([&] { return machine->in_flight() == 1; }));
  // A silent machine: further passes queue their set instead of asking again.
  for (const char* held : {"/far/one", "/far/two", "/far/three"}) {
    hub.file_watch().watch_directories(1, far, {held});
    hub.file_watch().tell_machines_what_to_watch(records);
  }
  EXPECT_EQ(machine->sent().size(), 1u);
  machine->release(1);
  ASSERT_TRUE(async::testing::wait_until([&] { return machine->sent().size() == 2; }));
  machine->release(1);
  ASSERT_TRUE(async::testing::wait_until([&] { return machine->in_flight() == 0; }));
  EXPECT_EQ(machine->sent(), (std::vector<std::set<std::string>>{{"/far/cards"}, {"/far/cards", "/far/three"}}));
  EXPECT_TRUE(hub.file_watch().watch_requests->with([](const auto& map) { return map.empty(); }));

  // Free again: the next pass asks at once.
  hub.file_watch().tell_machines_what_to_watch(records);
  ASSERT_TRUE(async::testing::wait_until([&] { return machine->sent().size() == 3; }));
  machine->release(1);
  ASSERT_TRUE(async::testing::wait_until([&] { return machine->in_flight() == 0; }));
}

// A plugged machine whose views never give an answer (so every pass reads
// its card again) and whose first view waits until the test lets it end.
class PassCounter final : public BlankMachine {
 public:
  explicit PassCounter(MachineId id) : BlankMachine(std::move(id), "a counted computer") {}
  FileView view(const FileContent&) override {
    std::unique_lock lock(mutex_);
    if (++views_ == 1) open_.wait(lock, [&] { return released_; });
    throw std::runtime_error("no answer");
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    open_.notify_all();
  }
  int views() {
    std::lock_guard lock(mutex_);
    return views_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int views_ = 0;
  bool released_ = false;
};

// Wake-ups that arrive while a pass runs make one next pass between them.
TEST(FileWatch, WakeUpsDuringAPassMergeIntoOneNextPass) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const MachineId far("mch_far");
  auto machine = std::make_shared<PassCounter>(far);
  hub.machines().plugged.with([&](auto& map) { map.emplace(far, machine); });
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far", "/far/a.md", far)}, std::nullopt)));
  asio::cancellation_signal stop;
  auto watch = async::testing::spawn(fixture.io(), hub.file_watch().run(), &stop);
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return machine->views() == 1; }));
  for (int i = 0; i < 5; ++i) {
    hub.file_watch().files.records_changed();
    async::testing::settle(fixture.io());
  }
  machine->release();
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return machine->views() == 2; }));
  // Long enough for any pass still queued to have run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  async::testing::run_until(fixture.io(), [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(machine->views(), 2);
  // The watch goes on: the next wake-up makes the next pass.
  hub.file_watch().files.records_changed();
  EXPECT_TRUE(async::testing::run_until(fixture.io(), [&] { return machine->views() == 3; }));

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(async::testing::run_until(fixture.io(), [&] { return watch->done.load(); }));
}

// A plugged machine whose views never answer, so that every pass reads each
// of its cards again: the views tell the passes and what each one read.
class ViewLog final : public BlankMachine {
 public:
  explicit ViewLog(MachineId id) : BlankMachine(std::move(id), "a logged computer") {}
  FileView view(const FileContent& content) override {
    std::lock_guard lock(mutex_);
    viewed_.push_back(content.path);
    throw std::runtime_error("no answer");
  }
  std::size_t views_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(viewed_, path));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> viewed_;
};

// A stream of changes, such as an agent's run of batches, each waking the
// watch, makes a pass now and then rather than one per change; the last
// change of the stream is still read by a pass.
TEST(FileWatch, AStreamOfWakeUpsMakesFewPassesAndTheLastChangeIsRead) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const MachineId far("mch_far");
  auto machine = std::make_shared<ViewLog>(far);
  hub.machines().plugged.with([&](auto& map) { map.emplace(far, machine); });
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far", "/far/a.md", far)}, std::nullopt)));
  asio::cancellation_signal stop;
  auto watch = async::testing::spawn(fixture.io(), hub.file_watch().run(), &stop);
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return machine->views_of("/far/a.md") >= 1; }));

  constexpr int kChanges = 200;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; ++i) {
    hub.file_watch().files.records_changed();
    async::testing::settle(fixture.io());
  }
  // The last change brings a card of its own.
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far_last", "/far/last.md", far)}, std::nullopt)));
  const auto streamed = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(async::testing::run_until(fixture.io(), [&] { return machine->views_of("/far/last.md") >= 1; }));
  // A pass per 10 ms of the stream at the most, and the ones at its ends.
  const auto passes = machine->views_of("/far/a.md");
  EXPECT_LE(passes, 3 + static_cast<std::size_t>(streamed / std::chrono::milliseconds(10))) << "over " << kChanges;
  EXPECT_LT(passes, static_cast<std::size_t>(kChanges) / 4);

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(async::testing::run_until(fixture.io(), [&] { return watch->done.load(); }));
}

}  // namespace
}  // namespace corvane::host::testing
