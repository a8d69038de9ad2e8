// The hub's machines, folder views and project creation, over real folders and
// fake plugged machines.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "corvane/core/blobs.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/folder_views.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/projects.hpp"
#include "hub_fakes.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {
namespace {

namespace fs = std::filesystem;

// A plugged machine whose every blocking call dies.
class DyingMachine final : public BlankMachine {
 public:
  // The label is fixed; the id is the caller's, so that ops can name this machine.
  explicit DyingMachine(MachineId id) : BlankMachine(std::move(id), "a dying computer") {}
  std::expected<DirectoryListing, ListError> list_directory(const std::optional<std::string>&) override { die(); }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { die(); }
  FileView view_at(const std::string&) override { die(); }
  FileView view(const FileContent&) override { die(); }
  std::optional<std::vector<FileView>> settled_views(const std::vector<FileContent>&) override { die(); }
  std::optional<GitWord> git_word(const std::string&) override { die(); }

 private:
  // Marked as never returning, which lets the overrides above call it without a return statement
  // of their own.
  [[noreturn]] static void die() { throw std::runtime_error("the machine died"); }
};

// Makes a machine reachable under its own id. The id is read first because the pointer is moved
// into the map, and a machine already plugged under that id is replaced.
void plug_in(Hub& hub, std::shared_ptr<host_core::Machine> machine) {
  const auto id = machine->id();
  hub.machines().plugged.with([&](auto& map) { map.insert_or_assign(id, std::move(machine)); });
}

// Builds the op that puts a file card on a canvas. No machine means this computer. The placement
// id joins the card and canvas ids, for example "plc_obj_bothobj_canvas_b", so one card id can be
// placed on several canvases without a clash.
WorkspaceOp file_card(const std::string& id, const std::string& on, const fs::path& path,
                      std::optional<MachineId> machine = std::nullopt) {
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id),
      .label = id,
      .content = FileContent{.path = path.string(), .machine = std::move(machine)},
      .placement = PlacementRequest{.id = PlacementId("plc_" + id + on), .container = ObjectId(on)}};
}

// The path goes to the shell in single quotes, so spaces are fine but a single quote in it is not.
// A failed ASSERT leaves only this helper; the calling test goes on.
void git_init(const fs::path& folder) {
  const std::string command = "git init -q '" + folder.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(HubMachines, MachineOfFindsThisComputerOrAPluggedOne) {
  HubOver fixture;
  auto& hub = fixture.hub();
  // Plugged in the order b, a on purpose: the list at the end must come out as host, a, b, which
  // plug order would not give.
  plug_in(hub, std::make_shared<PluggedFake>(MachineId("mch_b"), std::vector<std::shared_ptr<Bridge>>{}));
  plug_in(hub, std::make_shared<PluggedFake>(MachineId("mch_a"), std::vector<std::shared_ptr<Bridge>>{}));

  // The last two ids are near misses: "mch_aa" extends a plugged id and "mch_hos" cuts the host's
  // short. Both must be refused, so an id has to match as a whole.
  const struct {
    std::optional<MachineId> asked;
    std::optional<std::string> found;  // the machine's id, or none for the refusal
  } cases[] = {
      {std::nullopt, "mch_host"},
      {MachineId("mch_host"), "mch_host"},
      {MachineId("mch_a"), "mch_a"},
      {MachineId("mch_aa"), std::nullopt},
      {MachineId("mch_hos"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto name = c.asked ? c.asked->text().str() : std::string("none");
    const auto machine = hub.machines().machine_of(c.asked);
    // A file's reader is found by the same rule, and a null reader takes the place of the refusal
    // text.
    EXPECT_EQ(hub.folder_views().reader_for(FileContent{.path = "x", .machine = c.asked}) != nullptr, c.found.has_value()) << name;
    if (!c.found) {
      ASSERT_FALSE(machine) << name;
      EXPECT_EQ(machine.error(), name + " is not a machine of a project this host serves, or its plug is not open");
      continue;
    }
    ASSERT_TRUE(machine) << name;
    EXPECT_EQ((*machine)->id().text(), *c.found) << name;
  }

  std::vector<std::string> reachable;
  for (const auto& machine : hub.machines().reachable()) reachable.push_back(machine->id().text());
  // This computer comes first and the plugged machines follow in the order of their ids.
  EXPECT_EQ(reachable, (std::vector<std::string>{"mch_host", "mch_a", "mch_b"}));
}

TEST(HubViews, ReadThisComputersFilesAndKeepTheirText) {
  HubOver fixture({"a", "b"});
  auto& hub = fixture.hub();
  const auto folder = fixture.dir() / "folder";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "# Notes\n";

  const auto at = run(fixture.io(), hub.folder_views().file_view_at(std::nullopt, (folder / "notes.md").string()));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->status, FileStatus::ok);
  EXPECT_EQ(at->text, "# Notes\n");
  // Opened over the hub's own blobs folder, so the path worked out from the hash is where the view
  // must have left its text.
  core::DirectoryBlobs blobs(fixture.data_dir() / "blobs");
  EXPECT_TRUE(fs::exists(*blobs.path_for(at->hash))) << "the view's text is kept";

  // A card in two projects: the first in host order is read; a text card of
  // the same id elsewhere does not count.
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(), {card("obj_both", "obj_canvas_a")},
                                              std::nullopt)));
  // prj_a comes first and already holds obj_both as a text card. A search that stopped at the
  // first card with this id would find no file at all.
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_b"), Actor::system(),
                                              {file_card("obj_both", "obj_canvas_b", folder / "notes.md")},
                                              std::nullopt)));
  const auto card_view = run(fixture.io(), hub.folder_views().file_view(ObjectId("obj_both")));
  ASSERT_TRUE(card_view);
  // The outer value says that the call worked, the inner one that the card shows a file. The
  // canvas asked for below gives the first without the second.
  ASSERT_TRUE(*card_view);
  EXPECT_EQ((*card_view)->hash, at->hash);
  EXPECT_FALSE(hub.file_watch().files.differs_from_served(ObjectId("obj_both"), at->hash)) << "the served hash was noted";
  const auto text_card = run(fixture.io(), hub.folder_views().file_view(ObjectId("obj_canvas_a")));
  ASSERT_TRUE(text_card);
  EXPECT_FALSE(*text_card);

  const auto listed = run(fixture.io(), hub.folder_views().list_directory(std::nullopt, folder.string()));
  ASSERT_TRUE(listed);
  // A missing folder comes back as an error whose message starts with the path as it was asked
  // for.
  const auto missing = run(fixture.io(), hub.folder_views().list_directory(std::nullopt, (folder / "gone").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (folder / "gone").string() + " does not exist");

  // A machine that is not plugged is refused with an error before any folder is looked at, in the
  // same words that machine_of uses.
  const auto unplugged = run(fixture.io(), hub.folder_views().git_word(MachineId("mch_gone"), folder.string()));
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error().message(),
            "mch_gone is not a machine of a project this host serves, or its plug is not open");
  // The folder was not made a repository here, so only the success of the call is checked. It is
  // noted all the same.
  const auto word = run(fixture.io(), hub.folder_views().git_word(std::nullopt, folder.string()));
  ASSERT_TRUE(word);
  EXPECT_EQ(hub.file_watch().files.git_folders(host_machine()), std::vector<fs::path>{folder}) << "the git state was noted";
}

TEST(HubViews, AMachineCallThatDiesGivesTheFallbacks) {
  HubOver fixture;
  auto& hub = fixture.hub();
  const MachineId dying("mch_dying");
  plug_in(hub, std::make_shared<DyingMachine>(dying));
  // The card is stored although its machine cannot answer: applying the op does not read the file.
  ASSERT_TRUE(run(fixture.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                              {file_card("obj_far", "obj_canvas_a", "/far/file.md", dying)},
                                              std::nullopt)));

  // Each kind of call has its own fallback for a machine that throws: an empty list here, a view
  // with status not_found for a path, no view for a card, an error for a listing and no word for
  // git. The exception itself never reaches the caller.
  const auto found = run(fixture.io(), hub.folder_views().find_files(dying, "/far", "file", 10));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  const auto at = run(fixture.io(), hub.folder_views().file_view_at(dying, "/far/file.md"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->status, FileStatus::not_found);
  const auto card_view = run(fixture.io(), hub.folder_views().file_view(ObjectId("obj_far")));
  ASSERT_TRUE(card_view);
  EXPECT_FALSE(*card_view);
  // No view was served, so no hash may be noted. A noted one would make later comparisons start
  // from content nobody was shown.
  EXPECT_FALSE(hub.file_watch().files.has_served(ObjectId("obj_far")));
  const auto listed = run(fixture.io(), hub.folder_views().list_directory(dying, "/far"));
  ASSERT_FALSE(listed);
  // The fallback error carries no path, so only the fixed tail of the message is left, with its
  // leading space.
  EXPECT_EQ(listed.error().message(), " does not exist");
  const auto word = run(fixture.io(), hub.folder_views().git_word(dying, "/far"));
  ASSERT_TRUE(word);
  EXPECT_FALSE(*word);
  EXPECT_EQ(hub.file_watch().files.git_folders(dying), std::vector<fs::path>{"/far"}) << "no word is a known state too";
}

TEST(HubProjects, CreatesAProjectInAGitRepositoryAndInAPlainFolder) {
  // Starts with no projects, so the counts below cover only those created here.
  HubOver fixture(std::vector<std::string>{});
  auto& hub = fixture.hub();
  // Subscribed before the first project is made, since a message sent earlier would not be seen.
  auto subscription = hub.messages.subscribe();
  const auto repository = fixture.dir() / "repository";
  fs::create_directories(repository / "inner");
  // The repository sits one level above the project's folder, so git has to find it by searching
  // upwards.
  git_init(repository);
  const auto plain = fixture.dir() / "plain";
  fs::create_directories(plain);

  const auto in_git = run(fixture.io(), hub.projects().create("Repo", "  " + (repository / "inner").string() + "\n",
                                                           repository.string()));
  ASSERT_TRUE(in_git) << in_git.error().message();
  EXPECT_EQ(in_git->project_record.name, "Repo");
  EXPECT_EQ(in_git->project_record.path, (repository / "inner").string()) << "the path is trimmed";
  // The record keeps the repository as the caller gave it, whereas places below asks git and gets
  // the path with links resolved.
  EXPECT_EQ(in_git->project_record.repo, repository.string());
  const auto in_plain = run(fixture.io(), hub.projects().create("Plain", plain.string(), std::nullopt));
  ASSERT_TRUE(in_plain) << in_plain.error().message();
  EXPECT_EQ(in_plain->project_record.repo, std::nullopt);
  const auto again = run(fixture.io(), hub.projects().create("Plain again", plain.string(), std::nullopt));
  ASSERT_TRUE(again) << "a folder may have two projects";
  EXPECT_NE(again->project, in_plain->project);
  EXPECT_EQ(drain(subscription).size(), 3u) << "each new project is told to clients";

  // Asking for the places looks up each folder's repository, and the answers are kept: for the
  // plain folder the kept answer is "none".
  const auto places = run(fixture.io(), hub.projects().places());
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0].project, in_git->project);
  EXPECT_EQ(places[0].folder, (repository / "inner").string());
  EXPECT_EQ(places[0].repository, fs::canonical(repository).string()) << "looked up by git from the folder";
  EXPECT_EQ(places[1].repository, std::nullopt);

  // Remembered: a plain folder stays without a repository for the hub's life.
  git_init(plain);
  // The answer is kept under the text of the path. The plain spelling finds the earlier "none";
  // with "/" added it is a new key, so git is asked and sees the repository made just now.
  EXPECT_EQ(run(fixture.io(), hub.projects().repository_of(plain.string())), std::nullopt);
  EXPECT_EQ(run(fixture.io(), hub.projects().repository_of(plain.string() + "/")), fs::canonical(plain))
      << "another spelling is looked up on its own";
}

// A look-up git could not finish says nothing of the folder: it is not
// remembered as "no repository", and the next look-up asks git again.
TEST(HubProjects, RepositoryLookupThatGitCouldNotFinishIsTriedAgain) {
  // Lies outside the fixture's own folder because the script has to exist before the fixture is
  // built. The process id keeps test runs side by side apart.
  const auto dir = fs::path(::testing::TempDir()) / ("corvane-hung-git-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto hang = dir / "hang";
  const auto script = dir / "git";
  // While the file "hang" exists the script sleeps for 60 seconds, otherwise it becomes the real
  // git with the same arguments. Since exec replaces the shell, killing the process ends the sleep
  // as well and leaves no child behind.
  std::ofstream(script) << "#!/bin/sh\n[ -e '" << hang.string() << "' ] && exec sleep 60\nexec git \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  HubParts parts;
  // With a limit of 300 ms against a sleep of 60 s the look-up is sure to be cut off, and the real
  // git still has to answer within the same limit.
  parts.git = folder::git::Runner{script.string(), std::chrono::milliseconds(300)};
  HubOver fixture(std::vector<std::string>{}, std::move(parts));
  auto& hub = fixture.hub();
  const auto repository = fixture.dir() / "slow-repository";
  fs::create_directories(repository);
  // Runs the git found on the PATH, not the script, so the switch has no hold on it.
  git_init(repository);

  // Creating the empty file turns the hanging on; removing it below turns it off.
  std::ofstream(hang) << "";
  EXPECT_EQ(run(fixture.io(), hub.projects().repository_of(repository.string())), std::nullopt) << "git was killed";
  fs::remove(hang);
  EXPECT_EQ(run(fixture.io(), hub.projects().repository_of(repository.string())), fs::canonical(repository));
  // Hanging again, so a look-up that went to git would give nothing. The right answer can only
  // come from memory.
  std::ofstream(hang) << "";
  EXPECT_EQ(run(fixture.io(), hub.projects().repository_of(repository.string())), fs::canonical(repository))
      << "an answer is remembered";
  fs::remove_all(dir);
}

TEST(HubProjects, RefusesWhatIsNotAFolder) {
  HubOver fixture(std::vector<std::string>{});
  auto& hub = fixture.hub();
  std::ofstream(fixture.dir() / "a file") << "x";
  // The message names the path after trimming: blank input shrinks to nothing, so its message
  // begins with the space before "is", and the blank in front of the missing folder is gone from
  // its message.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", " is not a folder on this machine"},
      {" \n\t", " is not a folder on this machine"},
      {(fixture.dir() / "a file").string(), (fixture.dir() / "a file").string() + " is not a folder on this machine"},
      {" " + (fixture.dir() / "missing").string(), (fixture.dir() / "missing").string() + " is not a folder on this machine"},
  };
  for (const auto& c : cases) {
    const auto made = run(fixture.io(), hub.projects().create("x", c.path, std::nullopt));
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message(), c.message) << c.path;
  }
  // A refused creation must leave no project behind, not even one without a folder.
  EXPECT_TRUE(run(fixture.io(), hub.projects().places()).empty()) << "nothing was made";
}

}  // namespace
}  // namespace corvane::host::testing
