// The first run: a host without projects gets the project "Unorganised" for a
// sample folder in its data directory, with a "Welcome" canvas that shows
// what a canvas can hold.
#include "corvane/host/hub/first_run.hpp"

#include <system_error>
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/sample_folder.hpp"
#include "corvane/host_core/first_run.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

boost::asio::awaitable<void> FirstRun::mint() {
  auto turn = co_await turn_.lock();
  {
    auto locked = co_await hub_.host.lock();
    if (!locked->stores().empty()) co_return;
  }

  const auto folder = hub_.config.data_dir / sample_folder::name;
  auto make = [folder]() -> std::optional<std::string> {
    std::error_code cut;
    std::filesystem::create_directories(folder, cut);
    if (cut) return core::IoError::of(cut, folder).message;
    return std::nullopt;
  };
  auto made = co_await async::run_blocking(hub_.blocking, "the first run's folder was not cut", std::move(make));
  if (!made || *made) {
    hub_log().warn("could not cut the first run's folder; greeting with no project err={} folder={}",
                   made ? **made : made.error().message, folder.string());
    co_return;
  }

  // The project, made the way a new project is made: its store opened on the
  // blocking pool, adopted under the host lock, settled and followed up.
  const auto project = protocol::ProjectId::mint();
  auto open = [data_dir = hub_.config.data_dir, project] {
    return core::Store::open(data_dir, project, std::nullopt);
  };
  auto opened = co_await async::run_blocking(hub_.blocking, "the first run's store was not opened", std::move(open));
  if (!opened || !*opened) {
    hub_log().warn("could not mint the first run's project; greeting with no project err={}",
                   opened ? opened->error().message() : opened.error().message);
    co_return;
  }
  auto& store = *opened;
  const auto system = protocol::Actor::system();
  auto adopt = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.adopt_project(std::move(*store), system, std::string(sample_folder::name), folder.string(),
                              std::nullopt, effects);
  };
  const auto adopted = co_await hub_.change(std::move(adopt));
  if (!adopted) {
    hub_log().warn("could not mint the first run's project; greeting with no project err={}", adopted.error().message());
    co_return;
  }

  const auto canvas = protocol::ObjectId::mint();
  std::vector<protocol::WorkspaceOp> ops{host_core::first_run::canvas_op(canvas)};
  auto scene = co_await write_scene(folder, canvas);
  if (scene) {
    ops.insert(ops.end(), std::make_move_iterator(scene->begin()), std::make_move_iterator(scene->end()));
  } else {
    hub_log().warn("the first run's Welcome canvas was made without its scene err={}", scene.error().message);
  }
  const auto applied = co_await hub_.apply_ops(project, system, ops, std::nullopt);
  if (!applied) {
    hub_log().warn("the first run's project was made without its Welcome canvas err={}", applied.error().message());
  }
}

boost::asio::awaitable<std::expected<std::vector<protocol::WorkspaceOp>, core::IoError>> FirstRun::write_scene(
    std::filesystem::path folder, protocol::ObjectId canvas) {
  // The blob directory, the sample files, the recipe card read back and the
  // scene's blobs: all file work, on the blocking pool.
  auto put = [data_dir = hub_.config.data_dir, folder = std::move(folder),
              canvas = std::move(canvas)]() -> std::expected<std::vector<protocol::WorkspaceOp>, core::IoError> {
    auto directory = Blobs::directory_in(data_dir);
    if (!directory) return std::unexpected(directory.error());
    if (auto written = sample_folder::write_sample_files(folder); !written) return std::unexpected(written.error());
    auto recipe = sample_folder::recipe_card(folder);
    if (!recipe) return std::unexpected(recipe.error());
    core::DirectoryBlobs store(std::move(*directory));
    return host_core::first_run::put_scene(store, canvas, *recipe);
  };
  // The failure's text reaches a log line, and reads as it always has.
  auto stored =
      co_await async::run_blocking(hub_.blocking, "the welcome scene's blobs were not stored", std::move(put));
  if (!stored) {
    co_return std::unexpected(core::IoError{std::make_error_code(std::errc::operation_canceled), stored.error().message});
  }
  co_return std::move(*stored);
}

}  // namespace corvane::host
