#include "corvane/folder/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/file/descriptor.hpp"
#include "corvane/folder/debounce.hpp"
#include "folder_log.hpp"

namespace corvane::folder {
namespace fs = std::filesystem;
namespace {

// Every kind of change of a directory's entries and of the directory itself.
constexpr std::uint32_t kEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

// How often due paths are looked for while some are pending.
constexpr std::chrono::milliseconds kCheck = kQuietTime / 4;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// inotify, one descriptor per watched directory, and a thread that reads the
// events, debounces them and hands batches to the callback.
class InotifyWatcher final : public Watcher {
 public:
  // Throws std::system_error when the thread cannot start; the descriptors
  // are closed then too.
  InotifyWatcher(file::Descriptor inotify, file::Descriptor wake, ChangedPaths callback)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), callback_(std::move(callback)), debouncer_(kQuietTime) {
    thread_ = std::thread([this] { run(); });
  }

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  std::error_code watch(const fs::path& directory) override {
    std::lock_guard lock(mutex_);
    if (by_path_.contains(directory)) return {};
    const int wd = ::inotify_add_watch(inotify_.get(), directory.c_str(), kEvents);
    if (wd < 0) return last_error();
    by_path_[directory] = wd;
    by_wd_[wd].push_back(directory);
    return {};
  }

  std::error_code unwatch(const fs::path& directory) override {
    std::lock_guard lock(mutex_);
    const auto it = by_path_.find(directory);
    if (it == by_path_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    const int wd = it->second;
    by_path_.erase(it);
    std::vector<fs::path>& paths = by_wd_[wd];
    std::erase(paths, directory);
    if (!paths.empty()) return {};  // the same directory under another name still needs it
    by_wd_.erase(wd);
    if (::inotify_rm_watch(inotify_.get(), wd) != 0) return last_error();
    return {};
  }

  std::vector<fs::path> take_dropped() override {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, {});
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    // Due paths are looked for every `kCheck` while some are pending, however
    // often events arrive, and as soon as a path goes quiet.
    std::chrono::steady_clock::time_point next_check;
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int timeout = -1;
      if (const std::optional<Debouncer::Time> quiet = debouncer_.next_quiet()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::min(next_check, *quiet) - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) {
        watch_log().warn("the file watch reported an error err={}", last_error().message());
        std::this_thread::sleep_for(kCheck);
        continue;
      }
      if (fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got < 0 && errno != EINTR && errno != EAGAIN) {
          watch_log().warn("the file watch reported an error err={}", last_error().message());
        } else if (got > 0) {
          const bool was_idle = debouncer_.empty();
          take_events(buffer, static_cast<std::size_t>(got));
          if (was_idle) next_check = std::chrono::steady_clock::now() + kCheck;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      const std::optional<Debouncer::Time> quiet = debouncer_.next_quiet();
      if (quiet && (now >= next_check || now >= *quiet)) {
        deliver_due();
        next_check = std::chrono::steady_clock::now() + kCheck;
      }
    }
  }

  void take_events(const char* buffer, std::size_t size) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<fs::path> overflowed;
    {
      std::lock_guard lock(mutex_);
      take_events(buffer, size, now, overflowed);
    }
    if (!overflowed.empty()) report_everything(overflowed, now);
  }

  void take_events(const char* buffer, std::size_t size, Debouncer::Time now, std::vector<fs::path>& overflowed) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // The kernel dropped events: which paths they named is lost, so every
        // watched directory and its entries count as changed.
        watch_log().warn("the file watch reported an error err={}",
                         "the event queue overflowed, so every watched directory is read again");
        overflowed.clear();
        for (const auto& [directory, wd] : by_path_) overflowed.push_back(directory);
        continue;
      }
      const auto found = by_wd_.find(event->wd);
      if (found == by_wd_.end()) continue;
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      for (const fs::path& directory : found->second) {
        debouncer_.record(name.empty() ? directory : directory / name, now);
      }
      if ((event->mask & IN_MOVE_SELF) != 0) {
        // The watch follows the directory to a place whose name it does not know.
        ::inotify_rm_watch(inotify_.get(), event->wd);
        drop(found);
      } else if ((event->mask & IN_IGNORED) != 0) {
        drop(found);
      }
    }
  }

  // Records each directory and each of its entries, read outside the lock.
  void report_everything(const std::vector<fs::path>& directories, Debouncer::Time now) {
    for (const fs::path& directory : directories) {
      debouncer_.record(directory, now);
      std::error_code error;
      for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        debouncer_.record(it->path(), now);
      }
    }
  }

  // The kernel ended a watch (its directory is gone): forget it, and let the
  // owner know so that the directory is watched again if it comes back.
  void drop(std::map<int, std::vector<fs::path>>::iterator found) {
    for (const fs::path& directory : found->second) {
      by_path_.erase(directory);
      dropped_.push_back(directory);
    }
    by_wd_.erase(found);
  }

  void deliver_due() {
    std::vector<fs::path> batch = debouncer_.due(std::chrono::steady_clock::now());
    if (!batch.empty()) callback_(std::move(batch));
  }

  const file::Descriptor inotify_;
  const file::Descriptor wake_;
  const ChangedPaths callback_;
  Debouncer debouncer_;  // only the thread touches it

  std::mutex mutex_;  // guards the three maps below
  std::map<fs::path, int> by_path_;
  std::map<int, std::vector<fs::path>> by_wd_;
  std::vector<fs::path> dropped_;

  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Watcher>, std::error_code> watcher(ChangedPaths callback) {
  file::Descriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(last_error());
  file::Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(last_error());
  try {
    return std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

void sync_watched(Watcher& watcher, std::set<fs::path>& watched, const std::set<fs::path>& wanted) {
  for (const fs::path& gone : watcher.take_dropped()) watched.erase(gone);
  for (auto it = watched.begin(); it != watched.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    if (const std::error_code error = watcher.unwatch(*it)) {
      watch_log().debug("could not unwatch directory={} err={}", it->string(), error.message());
    }
    it = watched.erase(it);
  }
  for (const fs::path& directory : wanted) {
    if (watched.contains(directory)) continue;
    if (const std::error_code error = watcher.watch(directory)) {
      watch_log().debug("could not watch directory={} err={}", directory.string(), error.message());
      continue;
    }
    watched.insert(directory);
  }
}

}  // namespace corvane::folder
