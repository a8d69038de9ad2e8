// Tar archives made byte by byte (tar_members.hpp), for the tests that must
// hand a reader what no well-behaved packer writes, the whole compressed by
// the system's gzip.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/process/process.hpp"
#include "tar_members.hpp"

namespace corvane::archive::testing {

// `tar` compressed by the system's gzip into `path`; `path` itself.
inline std::filesystem::path gzipped(const std::filesystem::path& path, const std::string& tar) {
  const std::filesystem::path plain = path.string() + ".plain";
  std::ofstream(plain, std::ios::binary | std::ios::trunc) << tar;
  process::Command gzip{.program = "gzip", .args = {"-n", "-c", plain.string()}};
  auto made = process::run(gzip, process::Limits{.time = std::chrono::seconds(30), .output = 64 << 20});
  EXPECT_TRUE(made && made->exit.success()) << "gzip " << plain;
  std::filesystem::remove(plain);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << (made ? made->output : std::string());
  return path;
}

}  // namespace corvane::archive::testing
