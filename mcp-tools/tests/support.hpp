// What the host client's tests share: a temporary directory, environment
// variables set for one test, pauses recorded instead of slept.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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
