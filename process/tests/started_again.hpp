// Test helper: this test program started again as a program of its own, by
// itself or through the dynamic loader, to run one of its tests, which tells
// what it found on its standard output; bounded in time. For the tests of what a program
// says of its own path, which only a fresh start shows.
#pragma once

#include <link.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/process/process.hpp"

namespace corvane::process::testing {

// The loader this program names for itself, the one its ordinary start runs.
inline std::optional<std::filesystem::path> own_loader() {
  std::optional<std::filesystem::path> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) -> int {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
          *static_cast<std::optional<std::filesystem::path>*>(out) =
              std::filesystem::path(reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
        }
        return 1;
      },
      &found);
  return found;
}

// Set in the environment of a start made by `told`.
inline constexpr const char* kStartedAgain = "CORVANE_STARTED_AGAIN";
// What `tell` prints its text after, on a line of its own.
inline constexpr std::string_view kTold = "told: ";

// Whether this run is a start that `told` made; the test that tells is
// skipped in every other run.
inline bool started_again() { return std::getenv(kStartedAgain) != nullptr; }

// In a start that `told` made: hands `text` to the starter.
inline void tell(const std::string& text) { std::cout << kTold << text << std::endl; }

// One start: the program run (this one, a link to it, or the loader with
// this program's name first among the arguments), where.
struct Start {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> directory;
};

// Runs `start` with `test` as its only test, and gives what that test told;
// the whole of what it wrote when it told nothing or failed.
inline std::string told(const Start& start, std::string_view test) {
  auto args = start.args;
  args.push_back("--gtest_filter=" + std::string(test));
  const auto ran = run(Command{.program = start.program,
                               .args = std::move(args),
                               .directory = start.directory,
                               .set = {{kStartedAgain, "1"}},
                               .errors = Stream::pipe},
                       Limits{.time = std::chrono::seconds(30)});
  if (!ran) return "not run: " + ran.error().message;
  std::istringstream lines(ran->output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kTold) && ran->exit.success()) return line.substr(kTold.size());
  }
  return "nothing told: " + ran->output + ran->errors;
}

}  // namespace corvane::process::testing
