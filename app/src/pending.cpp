#include "corvane/app/pending.hpp"

#include <mutex>

#include "corvane/app/launch.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/replace.hpp"

namespace corvane::app::pending {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "setup.json";
constexpr const char* kPart = "setup.json.part";
// An attempt id, a runtime's name and a flag take a hundred bytes; what is
// far longer is no pending setup this program wrote.
constexpr std::uint64_t kLongest = 64 * 1024;

// Every look at and write of a pending setup in this process, so that "look, then write"
// is one step.
std::mutex& writes() {
  static std::mutex mutex;
  return mutex;
}

std::expected<void, PendingError> keep_locked(const fs::path& directory, const Pending& pending) {
  // Whatever stands at the part's name (a pipe, a link) is removed unread,
  // never waited on nor written through.
  if (auto kept = file::replace_through_part(directory / kFile, kPart, json::to_text(pending, json::Style::pretty),
                                             true);
      !kept) {
    return std::unexpected(PendingError{kept.error().code, kept.error().failed});
  }
  return {};
}

std::optional<Pending> read_locked(const fs::path& directory) {
  auto text = file::read_regular_file(directory / kFile, kLongest);
  if (!text || !*text) return std::nullopt;
  auto pending = json::from_text<Pending>(**text);
  if (!pending || !launch::is_attempt(pending->attempt)) return std::nullopt;
  return std::move(*pending);
}

void clear_locked(const fs::path& directory) {
  std::error_code ignored;
  fs::remove(directory / kFile, ignored);
}

}  // namespace

std::string PendingError::what() const {
  return "the pending setup could not be written to " + failed.string() + ": " + code.message();
}

std::expected<void, PendingError> keep(const fs::path& directory, const Pending& pending) {
  std::lock_guard lock(writes());
  return keep_locked(directory, pending);
}

std::optional<Pending> read(const fs::path& directory) {
  std::lock_guard lock(writes());
  return read_locked(directory);
}

void clear(const fs::path& directory) {
  std::lock_guard lock(writes());
  clear_locked(directory);
}

std::optional<std::string> to_resume_at_launch(const fs::path& directory) {
  auto pending = read(directory);
  if (!pending || pending->paused) return std::nullopt;
  return std::move(pending->attempt);
}

std::expected<bool, PendingError> keep_own(const fs::path& directory, const Pending& pending) {
  std::lock_guard lock(writes());
  if (auto now = read_locked(directory); now && now->attempt != pending.attempt) return false;
  if (auto kept = keep_locked(directory, pending); !kept) return std::unexpected(std::move(kept.error()));
  return true;
}

void clear_own(const fs::path& directory, const std::string& attempt) {
  std::lock_guard lock(writes());
  if (auto now = read_locked(directory); now && now->attempt == attempt) clear_locked(directory);
}

}  // namespace corvane::app::pending
