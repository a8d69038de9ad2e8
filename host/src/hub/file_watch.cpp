// The file watch: file cards follow their files, held directories and read
// git states are told to clients when they change, and plugged machines are
// told which directories to watch.
#include "corvane/host/hub/file_watch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/async/channel.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/folder/views.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/folder_views.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::FileContent;
using protocol::MachineId;

namespace {

// The least time between two wake-ups the watch takes from `files`: a stream
// of changes (an agent's run of batches, each waking the watch) makes a pass
// per gap, not a pass and a thread woken per change. A wake-up that comes a
// gap or more after the one before is taken at once; one within the gap waits
// for its end, and what comes meanwhile joins it as the one wake-up `files`
// keeps. The gap is timed only when a wake-up falls within it, so changes
// further apart wake the watch once each and no timer follows them.
constexpr auto kWakeGap = std::chrono::milliseconds(20);

// One thing for the watch to act on: a batch of changed paths of this
// computer, or the wake-up that file records or held directories changed.
struct Seen {
  std::vector<fs::path> paths;
  bool records = false;
};

bool on_machine(const FileContent& content, const MachineId& machine) {
  return content.machine.value_or(protocol::host_machine()) == machine;
}

std::optional<MachineId> told_as(const MachineId& machine) {
  if (machine == protocol::host_machine()) return std::nullopt;
  return machine;
}

// Sends `directories` to the machine, then whatever set was queued for it
// while that request was in flight, until none is left. Runs on the pool.
void send_watches(std::shared_ptr<WatchRequests> requests, MachineId id, std::shared_ptr<host_core::Machine> machine,
                  std::set<std::string> directories) {
  for (;;) {
    machine->watch_directories(std::move(directories));
    auto next = requests->with([&](auto& map) {
      auto& request = map[id];
      auto queued = std::exchange(request.next, std::nullopt);
      if (!queued) map.erase(id);
      return queued;
    });
    if (!next) return;
    machine = std::move(next->first);
    directories = std::move(next->second);
  }
}

}  // namespace

// Holds no handle of the hub: its starter keeps the hub alive while the task
// may run, and a hub dropped at shutdown is not kept alive by its own task.
boost::asio::awaitable<void> FileWatch::run() {
  auto [sender, inbox] = async::make_channel<Seen>();
  auto watcher = folder::watcher([sender](std::vector<fs::path> paths) { sender.send(Seen{std::move(paths)}); });
  if (!watcher) {
    hub_log().warn("file cards will not follow their files: the watch could not start err={}",
                   watcher.error().message());
    co_return;
  }

  // The wake-up joins the batches in one queue, so the loop waits on one
  // thing and neither a wake-up nor a batch can be lost in a race. Wake-ups
  // are taken at most once per `kWakeGap`; batches of paths are not held back.
  // Passes begun so far: a wake-up held over a gap is dropped when a pass
  // began meanwhile, as that pass reads the records after it.
  std::atomic<std::uint64_t> begun{0};
  auto forward_wakes = [this, &begun](async::Sender<Seen> wakes) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer gap(co_await boost::asio::this_coro::executor);
    std::optional<std::chrono::steady_clock::time_point> forwarded;
    for (;;) {
      co_await files.records_notified();
      if (forwarded && std::chrono::steady_clock::now() < *forwarded + kWakeGap) {
        const auto before = begun.load();
        gap.expires_at(*forwarded + kWakeGap);
        co_await gap.async_wait(boost::asio::use_awaitable);
        if (begun.load() != before) continue;
      }
      forwarded = std::chrono::steady_clock::now();
      if (!wakes.send(Seen{.records = true})) co_return;
    }
  };
  auto passes = [this, &watcher, &begun](async::Receiver<Seen> seen) -> boost::asio::awaitable<void> {
    for (;;) {
      // A wake-up stored while the watch waits out a gap, or held over it,
      // is answered by this pass.
      begun.fetch_add(1);
      files.take_records_wake();
      auto records = co_await file_records();
      std::vector<FileContent> own;
      std::set<protocol::ObjectId> objects;
      for (const auto& [object, content] : records) {
        if (on_machine(content, protocol::host_machine())) own.push_back(content);
        objects.insert(object);
      }
      // Watching a directory looks its path up: on the blocking pool, and
      // only when a directory is to be watched or unwatched, which most
      // changes leave as it was. The watcher and the files outlive the job,
      // which this pass waits for.
      if (files.sync_due(**watcher, own)) {
        auto sync = [&files = files, &watching = **watcher, own = std::move(own)] { files.sync(watching, own); };
        co_await async::run_blocking(hub_.blocking, "the watched directories were not updated", std::move(sync));
      }
      files.retain(objects);
      tell_machines_what_to_watch(records);
      co_await seed_served(std::move(records));

      auto next = co_await seen.receive();
      if (!next) co_return;
      // What arrived while the pass ran joins it: any number of wake-ups and
      // batches make one look at the paths and one next pass.
      while (auto more = seen.try_receive()) {
        next->paths.insert(next->paths.end(), std::make_move_iterator(more->paths.begin()),
                           std::make_move_iterator(more->paths.end()));
      }
      if (!next->paths.empty()) co_await changes_seen(protocol::host_machine(), std::move(next->paths));
    }
  };
  auto wakes = forward_wakes(sender);
  auto loop = passes(std::move(inbox));
  co_await (std::move(wakes) || std::move(loop));
  // The watcher stops with its thread when it goes out of scope here.
}

boost::asio::awaitable<FileWatch::FileRecords> FileWatch::file_records() {
  // Read in the lock's line as work, so a pass never holds the lock while its
  // own thread wakes up: agent batches queued behind it run on.
  auto read = [](host_core::Host& locked) { return locked.file_records(); };
  auto bound = std::ref(read);
  co_return co_await hub_.host.run(bound);
}

void FileWatch::tell_machines_what_to_watch(const FileRecords& records) {
  for (auto& machine : hub_.machines().reachable()) {
    const MachineId id = machine->id();
    if (id == protocol::host_machine()) continue;  // the file watch's own watcher serves it
    std::set<std::string> wanted;
    for (const auto& held : files.held_on(id)) wanted.insert(file::unicode_text::lossy_utf8(held.string()));
    for (const auto& [object, content] : records) {
      if (!on_machine(content, id)) continue;
      const auto parent = fs::path(content.path).parent_path();
      if (!parent.empty()) wanted.insert(file::unicode_text::lossy_utf8(parent.string()));
    }
    // A silent machine takes up to its answer time per request: while one is
    // in flight, only the newest set waits for it, and no thread piles up.
    const bool start = watch_requests->with([&](auto& map) {
      auto& request = map[id];
      if (request.in_flight) {
        request.next.emplace(machine, std::move(wanted));
        return false;
      }
      request.in_flight = true;
      return true;
    });
    if (!start) continue;
    auto send = [requests = watch_requests, id, machine = std::move(machine), wanted = std::move(wanted)]() mutable {
      send_watches(std::move(requests), std::move(id), std::move(machine), std::move(wanted));
    };
    hub_.blocking.post(std::move(send));
  }
}

boost::asio::awaitable<void> FileWatch::seed_served(FileRecords records) {
  for (auto& [object, content] : records) {
    if (files.has_served(object)) continue;
    auto machine = hub_.folder_views().reader_for(content);
    if (!machine) continue;
    auto read = [machine = std::move(machine), content = std::move(content)] { return machine->view(content); };
    auto view = co_await async::run_blocking(hub_.blocking, "the file view did not finish", std::move(read));
    if (view) files.note_served(object, std::move(view->hash));
  }
}

boost::asio::awaitable<void> FileWatch::changes_seen(MachineId machine, std::vector<fs::path> paths) {
  co_await push_directory_changes(machine, paths);
  auto records = co_await file_records();
  co_await push_file_changes(machine, std::move(records));
  co_await push_git_changes(std::move(machine), std::move(paths));
}

boost::asio::awaitable<void> FileWatch::push_directory_changes(MachineId machine, std::vector<fs::path> paths) {
  const auto held = files.held_on(machine);
  const auto touched = co_await touched_by(std::move(paths), std::vector<fs::path>(held.begin(), held.end()),
                                           folder::same_directory);
  for (const auto& directory : touched) {
    hub_.publish(protocol::ServerMessage::DirectoryChanged{.path = file::unicode_text::lossy_utf8(directory.string()),
                                                      .machine = told_as(machine)});
  }
}

boost::asio::awaitable<std::vector<fs::path>> FileWatch::touched_by(std::vector<fs::path> paths,
                                                                    std::vector<fs::path> folders,
                                                                    bool (*touches)(const fs::path&, const fs::path&)) {
  if (folders.empty()) co_return folders;
  // Telling resolves the links in every path, so it runs on the blocking pool.
  auto tell = [paths = std::move(paths), folders = std::move(folders), touches] {
    std::vector<fs::path> touched;
    for (const auto& folder : folders) {
      if (std::ranges::any_of(paths, [&](const fs::path& path) { return touches(path, folder); })) {
        touched.push_back(folder);
      }
    }
    return touched;
  };
  auto touched = co_await async::run_blocking(hub_.blocking, "the changed paths were not matched", std::move(tell));
  if (!touched) co_return std::vector<fs::path>{};
  co_return std::move(*touched);
}

boost::asio::awaitable<void> FileWatch::push_file_changes(MachineId machine, FileRecords records) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return;
  // Every card on the machine is read again, not only those in the batch: a
  // rename or a save through a temporary file reports other paths.
  std::vector<protocol::ObjectId> objects;
  std::vector<FileContent> affected;
  for (auto& [object, content] : records) {
    if (!on_machine(content, machine)) continue;
    objects.push_back(std::move(object));
    affected.push_back(std::move(content));
  }
  if (affected.empty()) co_return;
  auto read = [machine = std::move(*found), affected = std::move(affected)] { return machine->settled_views(affected); };
  auto views = co_await async::run_blocking(hub_.blocking, "the file views did not finish", std::move(read));
  if (!views || !*views) co_return;
  const auto& settled = **views;
  for (std::size_t i = 0; i < objects.size() && i < settled.size(); ++i) {
    if (!files.differs_from_served(objects[i], settled[i].hash)) continue;
    hub_.publish(protocol::ServerMessage::FileChanged{.object = objects[i], .hash = settled[i].hash});
  }
}

boost::asio::awaitable<void> FileWatch::push_git_changes(MachineId machine, std::vector<fs::path> paths) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return;
  const auto touched = co_await touched_by(std::move(paths), files.git_folders(machine), folder::under);
  for (const auto& folder : touched) {
    auto read = [machine = *found, folder = file::unicode_text::lossy_utf8(folder.string())] {
      return machine->git_word(folder);
    };
    auto word = co_await async::run_blocking(hub_.blocking, "the git lookup did not finish", std::move(read));
    if (!word) continue;
    if (!files.git_differs(machine, folder, *word)) continue;
    hub_.publish(protocol::ServerMessage::GitChanged{.path = file::unicode_text::lossy_utf8(folder.string()),
                                                .machine = told_as(machine)});
  }
}

void FileWatch::watch_directories(std::uint64_t connection, const std::optional<MachineId>& machine,
                                  const std::vector<std::string>& paths) {
  const MachineId on = machine.value_or(protocol::host_machine());
  std::set<MachinePath> held;
  for (const auto& path : paths) held.emplace(on, fs::path(path));
  files.hold(connection, std::move(held));
}

}  // namespace corvane::host
