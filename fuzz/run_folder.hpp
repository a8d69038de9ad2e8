// A folder of one fuzz run's own, for the files a target writes and reads
// back: a prefix and the process's id, below a base folder (the temp folder
// unless told otherwise), made afresh when the value is made and removed with
// all it holds when the value goes, so that a run that ends leaves nothing
// behind. Hold one in a static of the target's: it goes when the program
// ends. A run that is cut short (a crash, an interrupt, libFuzzer's own
// exits) ends without destructors; the folders such runs left, whose process
// is gone, are removed when the next run of the same prefix makes its own.
// Made on one thread; not to be copied.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::fuzz {

class RunFolder {
 public:
  explicit RunFolder(std::string_view prefix,
                     const std::filesystem::path& base = std::filesystem::temp_directory_path())
      : path_(base / (std::string(prefix) + std::to_string(::getpid()))) {
    remove_ended(base, prefix);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  // The folders below `base` named `prefix` and the id of a process that is
  // no longer there.
  static void remove_ended(const std::filesystem::path& base, std::string_view prefix) {
    std::error_code ec;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string pid = name.substr(prefix.size());
      char* end = nullptr;
      const long number = std::strtol(pid.c_str(), &end, 10);
      if (pid.empty() || *end != '\0' || number <= 0) continue;
      if (::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }

  std::filesystem::path path_;
};

}  // namespace corvane::fuzz
