// What the Claude Code adapter's tests share: a scratch folder that goes
// when the test ends, with helpers to write and read files in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../mcp-tools/tests/support.hpp"

namespace corvane::adapter_claude::testing {

namespace fs = std::filesystem;
using mcp_tools::testing::EnvVar;
using mcp_tools::testing::Scratch;

// The whole file; empty when it cannot be read.
inline std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvane::adapter_claude::testing
