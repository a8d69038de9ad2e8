// What the update tests sign and serve: a folder of their own, key pairs and
// signatures made by the system's minisign (password-less keys, `-G -W`),
// bundles packed as the maker packs them (a .tar.gz holding the bundle's
// folder), and base64 as the manifest carries a signature file.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/process/process.hpp"

namespace corvane::app::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// Runs a program to its end; the test fails when it does not succeed.
inline std::string run_program(std::string program, std::vector<std::string> args,
                               std::optional<fs::path> directory = std::nullopt) {
  process::Command command{.program = std::move(program), .args = std::move(args), .directory = std::move(directory)};
  command.errors = process::Stream::pipe;
  auto ran = process::run(command, process::Limits{.time = std::chrono::seconds(120)});
  EXPECT_TRUE(ran && ran->exit.success()) << command.program << ": "
                                          << (ran ? ran->errors + ran->output : ran.error().message);
  return ran ? ran->output : std::string();
}

// A temporary folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-updates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& path() const { return root_; }
  fs::path operator/(const fs::path& rest) const { return root_ / rest; }

 private:
  fs::path root_;
};

// A minisign key pair made for the test.
class KeyPair {
 public:
  explicit KeyPair(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    run_program("minisign", {"-G", "-W", "-p", public_file().string(), "-s", secret_file().string()});
  }

  fs::path public_file() const { return folder_ / "key.pub"; }
  fs::path secret_file() const { return folder_ / "key.sec"; }
  // As the build setting holds it: the public key file in base64.
  std::string setting() const { return base64(read_file(public_file())); }

  // The text of a signature file for `file`.
  std::string sign(const fs::path& file, const std::string& comment = "a build of the test",
                   bool legacy = false) const {
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", secret_file().string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", comment};
    if (legacy) args.push_back("-l");
    run_program("minisign", args);
    return read_file(signature);
  }

 private:
  fs::path folder_;
};

// A bundle folder: file names relative to it, and their texts.
using Files = std::map<std::string, std::string>;

inline void lay_out(const fs::path& folder, const Files& files) {
  fs::create_directories(folder);
  for (const auto& [name, text] : files) write_file(folder / name, text);
}

// The bundle `files` (laid out in the folder `name`, then changed by
// `arrange`) packed as a .tar.gz at `archive`.
inline void pack(const fs::path& work, const std::string& name, const Files& files, const fs::path& archive,
                 const std::function<void(const fs::path&)>& arrange = {}) {
  fs::remove_all(work);
  lay_out(work / name, files);
  if (fs::exists(work / name / "corvane-app")) {
    fs::permissions(work / name / "corvane-app", fs::perms::owner_exec, fs::perm_options::add);
  }
  if (arrange) arrange(work);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(work)) entries.push_back(entry.path().filename().string());
  std::vector<std::string> args = {"-czf", archive.string(), "-C", work.string()};
  args.insert(args.end(), entries.begin(), entries.end());
  run_program("tar", args);
}

// Every file under `folder` with its text; a link as "-> target".
inline Files files_in(const fs::path& folder) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[name] = read_file(it->path());
    }
  }
  return files;
}

}  // namespace corvane::app::testing
