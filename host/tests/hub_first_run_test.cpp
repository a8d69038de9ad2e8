/*
 * Checks what `mint()` gives a host that has no project, and how `complete_mini_app_locks` fills
 * in the modules of mini-app ops before a batch is used. The first-run tests build a hub over a
 * scratch data directory, drive `mint()` to its end on the hub's own io context, then read the
 * result back from the host's records, the project folder and the blob directory. The failure
 * tests put an obstacle at a path before the call, so the order of setup and call matters. The
 * lock tests hand ops straight to `blobs()` and look at the returned batch; nothing is applied to
 * a project there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "../../process/tests/child_process.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/first_run.hpp"
#include "corvane/host/sample_folder.hpp"
#include "corvane/host_core/first_run.hpp"
#include "hub_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an error of its own.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records are read under the host lock, inside a coroutine that `run` drives to its end. The
// lambda is a temporary whose captures the coroutine uses through it; it lives until the whole
// `run(...)` expression is over, so the call must stay in one expression. Keeping the awaitable
// and running it later would leave the captures dangling.
std::vector<Project> projects_of(HubOver& over) {
  return run(over.io(), [&]() -> asio::awaitable<std::vector<Project>> {
    auto host = co_await over.hub().lock_host();
    co_return host->project_records();
  }());
}

// The labels of the objects placed directly on the project's "Welcome" canvas,
// and whether it has one.
std::optional<std::vector<std::string>> scene_canvas_of(HubOver& over, const ProjectId& project) {
  return run(over.io(), [&]() -> asio::awaitable<std::optional<std::vector<std::string>>> {
    auto host = co_await over.hub().lock_host();
    const auto& state = (*host->store(project))->state();
    for (const auto& [id, object] : state.objects) {
      // The label alone is not enough, since a card may be called "Welcome" too. A canvas with
      // nothing on it gives an empty list, while no such canvas gives `nullopt`; the scene-less
      // test below depends on that difference.
      if (object->label != "Welcome" || !state.is_canvas(id)) continue;
      std::vector<std::string> labels;
      for (const auto& placement : state.placements_in(id)) labels.push_back(state.object(placement->object)->label);
      co_return labels;
    }
    co_return std::nullopt;
  }());
}

TEST(HubFirstRun, AnEmptyHostGetsTheSampleProjectWithItsScene) {
  HubOver over(std::vector<std::string>{});
  // Subscribed before `mint()`, so that the lines published while the project is made are there to
  // drain afterwards.
  auto subscription = over.hub().messages.subscribe();
  run(over.io(), over.hub().first_run().mint());

  const auto projects = projects_of(over);
  ASSERT_EQ(projects.size(), 1u);
  const auto folder = over.data_dir() / "Unorganised";
  EXPECT_EQ(projects[0].name, "Unorganised");
  EXPECT_EQ(projects[0].path, folder.string());
  EXPECT_EQ(bytes_of(folder / "recipe.md"), sample_folder::recipe_text());
  EXPECT_EQ(bytes_of(folder / "diary.md"), sample_folder::diary_text());
  EXPECT_EQ(bytes_of(folder / "sunday-loaf.jpg"), host_core::first_run::loaf_jpeg());
  // Blobs are found by the hash of their bytes, so the path is derived from the sample picture
  // itself. This checks the stored copy, apart from the one in the project folder.
  const auto loaf = core::DirectoryBlobs(over.data_dir() / "blobs").path_for(core::hash_of(host_core::first_run::loaf_jpeg()));
  EXPECT_EQ(bytes_of(*loaf), host_core::first_run::loaf_jpeg()) << "the picture of the loaf is the sample file";

  const auto scene = scene_canvas_of(over, projects[0].id);
  ASSERT_TRUE(scene.has_value());
  // Vector equality pins the order as well as the labels. There are ten entries: nine named cards,
  // and last the stroke, whose label is empty.
  EXPECT_EQ(*scene, (std::vector<std::string>{"Start here", "Today \u00B7 day 7", "Starter \u00B7 feeding log",
                                                "Rise \u00B7 7 readings", "Next bake", "Recipe \u00B7 hydration",
                                                "Hydration calc", "Sunday's bake", "Ideas", ""}))
      << "nine cards and the stroke";
  const auto lines = drain(subscription);
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) { return line.starts_with("applied " + projects[0].id.text()); }));

  // Once there is a project, a hello makes nothing and writes nothing.
  fs::remove(folder / "diary.md");
  // The diary was deleted just above as a probe: a second run that wrote the samples again would
  // bring it back.
  run(over.io(), over.hub().first_run().mint());
  EXPECT_EQ(projects_of(over).size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "diary.md"));
}

TEST(HubFirstRun, HellosAtTheSameMomentMakeOneProject) {
  HubOver over(std::vector<std::string>{});
  int done = 0;
  // `mint` is a named local because both coroutines reach `over` and `done` through its captures,
  // so it has to outlive them.
  auto mint = [&]() -> asio::awaitable<void> {
    co_await over.hub().first_run().mint();
    ++done;
  };
  asio::co_spawn(over.io(), mint(), asio::detached);
  asio::co_spawn(over.io(), mint(), asio::detached);
  // Both coroutines are queued before the test drives the context, so the second can start while
  // the first is still under way. Waiting for a count of 2 makes sure neither is left running when
  // the project count is read.
  ASSERT_TRUE(async::testing::run_until(over.io(), [&] { return done == 2; }));
  EXPECT_EQ(projects_of(over).size(), 1u);
}

TEST(HubFirstRun, AHostWithAProjectHasNoFirstRun) {
  HubOver over({"a"});
  run(over.io(), over.hub().first_run().mint());
  EXPECT_EQ(projects_of(over).size(), 1u);
  EXPECT_FALSE(fs::exists(over.data_dir() / "Unorganised"));
}

TEST(HubFirstRun, AFolderThatCannotBeCutLeavesTheHostEmptyUntilTheNextHello) {
  HubOver over(std::vector<std::string>{});
  const auto folder = over.data_dir() / "Unorganised";
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // `mint()` wants a directory of the same name.
  std::ofstream(folder) << "a plain file where the folder goes";
  {
    CapturedLog log;
    run(over.io(), over.hub().first_run().mint());
    EXPECT_TRUE(projects_of(over).empty());
    const auto text = log.text();
    // The match stops at `err=` because the text after it comes from the failure itself and may
    // differ between systems.
    EXPECT_NE(text.find("warning could not cut the first run's folder; greeting with no project err="), std::string::npos)
        << text;
    EXPECT_NE(text.find(" folder=" + folder.string()), std::string::npos) << text;
  }
  // The failed attempt recorded no project, so with the obstacle gone the next call counts as a
  // first run again.
  fs::remove(folder);
  run(over.io(), over.hub().first_run().mint());
  EXPECT_EQ(projects_of(over).size(), 1u);
}

TEST(HubFirstRun, WithoutItsSceneTheCanvasStillStands) {
  HubOver over(std::vector<std::string>{});
  // The project folder itself exists and is usable; only the name `diary.md` is taken, by a
  // directory. The run therefore gets past the folder and fails while writing the samples.
  fs::create_directories(over.data_dir() / "Unorganised" / "diary.md");  // the diary cannot be written
  CapturedLog log;
  run(over.io(), over.hub().first_run().mint());
  const auto projects = projects_of(over);
  ASSERT_EQ(projects.size(), 1u);
  const auto scene = scene_canvas_of(over, projects[0].id);
  ASSERT_TRUE(scene.has_value());
  EXPECT_TRUE(scene->empty());
  EXPECT_NE(log.text().find("warning the first run's Welcome canvas was made without its scene err="), std::string::npos)
      << log.text();
  EXPECT_TRUE(fs::exists(over.data_dir() / "Unorganised" / "recipe.md")) << "the file written before stays";
}

// ---- Mini-app module locks ----

WorkspaceOp mini_app(const std::string& hash, std::vector<ModuleRef> modules = {}) {
  // With `modules` left empty the op carries no lock, which is what asks for completion. The ids
  // are fixed, so two of these in one batch share them; that does no harm here because the batch
  // is never applied.
  return WorkspaceOp::CreateObject{.id = ObjectId("obj_app"),
                                   .label = "App",
                                   .content = MiniAppContent{.blob = BlobRef{hash, "text/html", 1}, .version = 1,
                                                             .modules = std::move(modules)},
                                   .placement = PlacementRequest{.id = PlacementId("plc_app"), .container = ObjectId("obj_canvas_a")}};
}

TEST(HubMiniAppLocks, ABatchWithoutMiniAppsIsReturnedAsItIs) {
  HubOver over(std::vector<std::string>{});
  const std::vector<WorkspaceOp> ops{card("obj_note", "obj_canvas_a"),
                                     WorkspaceOp::UpdateObject{.id = ObjectId("obj_note"), .content = TextContent{}}};
  const auto completed = run(over.io(), over.hub().blobs().complete_mini_app_locks(ops));
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, ops);
  EXPECT_FALSE(fs::exists(over.data_dir() / "blobs")) << "the blob directory is not touched";
}

TEST(HubMiniAppLocks, ABlobDirectoryThatCannotBeMadeRefusesTheBatch) {
  HubOver over(std::vector<std::string>{});
  std::ofstream(over.data_dir() / "blobs") << "a plain file";
  // The hash has the right length but names no stored document. The call fails on opening the
  // directory, before the document could matter.
  const auto completed = run(over.io(), over.hub().blobs().complete_mini_app_locks({mini_app(std::string(64, 'a'))}));
  ASSERT_FALSE(completed);
  EXPECT_TRUE(completed.error().message().starts_with(
      "could not read the mini app's document: the blob store could not be opened ("))
      << completed.error().message();
}

// The whole road through the host's registry client, to a fake registry on
// loopback configured with trailing slashes.
TEST(HubMiniAppLocks, MissingImportsAreFetchedFromTheConfiguredRegistry) {
  // The script path is relative to the working directory, which must lie two levels below the
  // folder that holds `host-core`. Declared first, the child process is destroyed last and still
  // answers while the hub shuts down.
  process::testing::ChildProcess registry(
      {"/usr/bin/python3", (fs::current_path() / ".." / ".." / "host-core" / "tests" / "fake_registry.py").string()});
  ASSERT_TRUE(registry.ok());
  const auto announced = registry.read_line(30s);
  ASSERT_TRUE(announced && announced->starts_with("port "));
  ScratchDir dir;
  auto config = config_in(dir.path());
  config.module_registry = "http://127.0.0.1:" + announced->substr(5) + "//";
  // The runtime outlives the hub: the hub's pool threads may still be posting
  // to it as the test ends, until the hub joins them.
  asio::io_context io;
  const auto hub = Hub::with_bridges(config, {}, {});

  const auto directory = hub->blobs().directory();
  ASSERT_TRUE(directory);
  // A second store over the hub's own directory: what is put here is what the hub finds by hash.
  core::DirectoryBlobs blobs(*directory);
  const auto document = blobs.put("<script type=module>import pad from 'esm/leftpad'; pad()</script>", "text/html");
  const auto missing = blobs.put("<script type=module>import 'status/404'</script>", "text/html");
  ASSERT_TRUE(document && missing);

  const auto completed = run(io, hub->blobs().complete_mini_app_locks({mini_app(document->hash)}));
  ASSERT_TRUE(completed) << completed.error().message();
  const auto& modules = (std::get<WorkspaceOp::CreateObject>((*completed)[0]).content).get<MiniAppContent>().modules;
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].specifier, "esm/leftpad");
  EXPECT_EQ(modules[0].version, "2.1.0");
  EXPECT_EQ(bytes_of(*blobs.path_for(modules[0].blob.hash)), "export default 'leftpad';");

  // The first op could be completed, as the call above showed, yet one import that cannot be
  // resolved refuses the whole batch.
  const auto refused = run(io, hub->blobs().complete_mini_app_locks({mini_app(document->hash), mini_app(missing->hash)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not resolve `status/404`: the registry answered 404 (not found)");
}

}  // namespace
}  // namespace corvane::host
