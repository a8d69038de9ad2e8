// What the Claude Code adapter's tests share: a scratch folder that goes
// when the test ends, with helpers to write and read files in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "../../mcp-tools/tests/support.hpp"

namespace corvane::adapter_claude::testing {

namespace fs = std::filesystem;
using mcp_tools::testing::EnvVar;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvane-claude-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    // Give back permissions a test took away, so that everything can go.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }

  const fs::path& path() const { return root_; }
  fs::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes `content` at `relative`, making its folders.
  fs::path write(std::string_view relative, std::string_view content) const {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

 private:
  fs::path root_;
};

// The whole file; empty when it cannot be read.
inline std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvane::adapter_claude::testing
