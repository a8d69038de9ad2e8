// What the agent side's tests share: a temporary directory, a scratch
// folder to write files into, environment variables set for one test,
// pauses recorded instead of slept.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/protocol/ids.hpp"

namespace corvane::mcp_tools::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("corvane-mcp-tools-" + std::to_string(::getpid()) + "-" + protocol::random_suffix())) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder of its own under the system's temporary folder (its path
// canonical) to write files into; it goes, with everything in it, when the
// test ends, also what a test took the permissions of.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = std::filesystem::canonical(pattern);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes `content` at `relative`, making its folders.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  // Adds `content` at the end of the file at `relative`.
  std::filesystem::path append(std::string_view relative, std::string_view content) const {
    const std::filesystem::path file = root_ / relative;
    std::ofstream(file, std::ios::binary | std::ios::app) << content;
    return file;
  }

 private:
  std::filesystem::path root_;
};

// Sets (or, with none, unsets) an environment variable until destroyed.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A pause that only writes down how long it was asked to sleep.
struct Pauses {
  std::vector<std::chrono::milliseconds> asked;
  auto recorder() {
    return [this](std::chrono::milliseconds pause) { asked.push_back(pause); };
  }
};

}  // namespace corvane::mcp_tools::testing
