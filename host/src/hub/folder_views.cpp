// Folder views: one machine operation each, run on the blocking pool, with a
// fixed answer for a machine call that died. A plugged computer's views are
// awaited instead: its answers come from afar, and a burst of views waiting
// for them must not hold the pool's threads.
#include "corvane/host/hub/folder_views.hpp"

#include <utility>

#include "corvane/folder/views.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/machine/plugged.hpp"

namespace corvane::host {

using host_core::MachineError;
using protocol::FileView;
using protocol::MachineId;

namespace {

// T is only the value type of the caller's result, and the argument does not tell it, so each call
// spells it out. The text becomes the MachineError as it is.
template <class T>
std::expected<T, MachineError> no_machine(std::string why) {
  return std::unexpected(MachineError{std::move(why)});
}

// The plugged computer behind the handle, if it is one.
machine::PluggedMachine* far_machine(const std::shared_ptr<host_core::Machine>& machine) {
  // The cast gives null for a machine of another kind. The pointer is borrowed: the shared_ptr it
  // came from must outlive every await made through it.
  return dynamic_cast<machine::PluggedMachine*>(machine.get());
}

}  // namespace

// The lookup's error text is dropped here, so a caller learns only that there is no machine and
// must check for null before reading.
std::shared_ptr<host_core::Machine> FolderViews::reader_for(const protocol::FileContent& content) const {
  auto machine = hub_.machines().machine_of(content.machine);
  if (!machine) return nullptr;
  return std::move(*machine);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, MachineError>> FolderViews::find_files(
    std::optional<MachineId> machine, std::string folder, std::string query, std::size_t limit) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return no_machine<std::vector<std::string>>(std::move(found.error()));
  // On this branch the handle stays in `found`, in the coroutine's frame, which keeps the machine
  // alive while its answer is awaited. Only the pool branch below moves it out.
  if (auto* far = far_machine(*found)) {
    co_return co_await far->find_files_awaited(std::move(folder), std::move(query), limit);
  }
  // The job owns the machine handle and its arguments, so it refers to nothing in this coroutine's
  // frame.
  auto find = [machine = std::move(*found), folder = std::move(folder), query = std::move(query), limit] {
    return machine->find_files(folder, query, limit);
  };
  auto paths = co_await async::run_blocking(hub_.blocking, "the file search did not finish", std::move(find));
  // A search that died answers with an empty list, which a caller can't tell from a search without
  // matches. The error is kept for a machine that was not found.
  if (!paths) co_return std::vector<std::string>{};
  co_return std::move(*paths);
}

boost::asio::awaitable<std::expected<FileView, MachineError>> FolderViews::file_view_at(
    std::optional<MachineId> machine, std::string path) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return no_machine<FileView>(std::move(found.error()));
  FileView answer;
  if (auto* far = far_machine(*found)) {
    answer = co_await far->view_at_awaited(std::move(path));
  } else {
    auto read = [machine = std::move(*found), path = std::move(path)] { return machine->view_at(path); };
    auto view = co_await async::run_blocking(hub_.blocking, "the file view did not finish", std::move(read));
    // Once the machine is found the caller gets a view in any case: a read that died is replaced
    // by one made here, not by an error.
    answer = view ? std::move(*view) : folder::view_at("");
  }
  co_await hub_.blobs().keep_view(answer);
  co_return answer;
}

boost::asio::awaitable<std::expected<std::optional<FileView>, MachineError>> FolderViews::file_view(
    protocol::ObjectId object) {
  // The file's content is copied out under the host lock, so the lock is free again before any
  // machine is asked.
  std::optional<protocol::FileContent> content;
  {
    auto locked = co_await hub_.host.lock();
    // The search ends at the first store that holds the object as a file. Where a store has the
    // same id with other content, the next store is still tried.
    for (const core::Store& store : locked->stores()) {
      const protocol::WorkspaceObject* found = store.state().objects.find(object);
      if (!found) continue;
      if (const auto* file = found->content.get_if<protocol::FileContent>()) {
        content = *file;
        break;
      }
    }
  }
  // An empty optional means that no store has such a file or, further down, that the view did not
  // finish. An error means that the file's machine was not found.
  if (!content) co_return std::optional<FileView>{};
  auto found = hub_.machines().machine_of(content->machine);
  if (!found) co_return no_machine<std::optional<FileView>>(std::move(found.error()));
  std::expected<FileView, async::NotFinished> view;
  if (auto* far = far_machine(*found)) {
    view = co_await far->view_awaited(std::move(*content));
  } else {
    auto read = [machine = std::move(*found), content = std::move(*content)] { return machine->view(content); };
    view = co_await async::run_blocking(hub_.blocking, "the file view did not finish", std::move(read));
  }
  if (!view) co_return std::optional<FileView>{};
  // The hash is noted and the blobs kept before the view is moved into the result. A view that did
  // not finish reaches neither step.
  hub_.file_watch().files.note_served(object, view->hash);
  co_await hub_.blobs().keep_view(*view);
  co_return std::optional<FileView>(std::move(*view));
}

boost::asio::awaitable<std::expected<protocol::DirectoryListing, MachineError>> FolderViews::list_directory(
    std::optional<MachineId> machine, std::optional<std::string> path) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return no_machine<protocol::DirectoryListing>(std::move(found.error()));
  // The outer expected tells whether the call finished at all, the inner one what the listing
  // itself answered. They are unwrapped in that order below.
  std::expected<std::expected<protocol::DirectoryListing, protocol::ListError>, async::NotFinished> listed;
  if (auto* far = far_machine(*found)) {
    listed = co_await far->list_directory_awaited(std::move(path));
  } else {
    auto list = [machine = std::move(*found), path = std::move(path)] { return machine->list_directory(path); };
    listed = co_await async::run_blocking(hub_.blocking, "the directory listing did not finish", std::move(list));
  }
  if (!listed) {
    // A call that died is reported as a `missing` directory, so callers have just the one error
    // type to handle.
    co_return std::unexpected(MachineError{protocol::ListError{protocol::ListError::Kind::missing, "", {}}});
  }
  if (!*listed) co_return std::unexpected(MachineError{std::move(listed->error())});
  co_return std::move(**listed);
}

boost::asio::awaitable<std::expected<std::optional<protocol::GitWord>, MachineError>> FolderViews::git_word(
    std::optional<MachineId> machine, std::string folder) {
  auto found = hub_.machines().machine_of(machine);
  if (!found) co_return no_machine<std::optional<protocol::GitWord>>(std::move(found.error()));
  // The id is read before the handle may be moved into the job. It comes from the machine found,
  // since the argument may be empty.
  const MachineId id = (*found)->id();
  std::optional<protocol::GitWord> answer;
  if (auto* far = far_machine(*found)) {
    // The folder is copied here and in the job below, not moved, because the note after both
    // branches still needs it.
    answer = co_await far->git_word_awaited(folder);
  } else {
    auto read = [machine = std::move(*found), folder] { return machine->git_word(folder); };
    auto word = co_await async::run_blocking(hub_.blocking, "the git lookup did not finish", std::move(read));
    if (word) answer = std::move(*word);
  }
  // The answer is noted even when it is empty, and a lookup that died leaves it empty too.
  hub_.file_watch().files.note_git(id, folder, answer);
  co_return answer;
}

}  // namespace corvane::host
