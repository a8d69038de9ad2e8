// What the update tests sign and serve: a folder of their own, key pairs and
// signatures made by the system's minisign (password-less keys, `-G -W`),
// bundles packed as the maker packs them (a .tar.gz holding the bundle's
// folder), base64 as the manifest carries a signature file, and a world of
// a running bundle beside a manifest and archive server on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../http/tests/loopback_server.hpp"
#include "corvane/app/updates.hpp"
#include "corvane/app/platform/platform.hpp"
#include "corvane/file/tree.hpp"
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

// A temporary folder, removed with everything in it, however deep.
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
    if (auto removed = file::remove_tree(root_); !removed) ADD_FAILURE() << removed.error();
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

// The running bundle, and the one the updates offer.
inline const Files kOldBundle = {{"corvane-app", "the old build"},
                                 {"corvane", "the old command"},
                                 {"web/index.html", "old page"},
                                 {"web/old.js", "only in the old build"}};
inline const Files kNewBundle = {{"corvane-app", "the new build"},
                                 {"corvane", "the new command"},
                                 {"web/index.html", "new page"},
                                 {"web/new.js", "only in the new build"}};

// What the server answers for one path: a status and a body, or nothing
// until the server ends (a stall), or the body once the test lets it go.
struct Served {
  int status = 200;
  std::string body;
  bool stall = false;
  bool held = false;
};

// A manifest and archive server, a key, a running bundle and a way to make
// archives for it.
class UpdateWorld {
 public:
  UpdateWorld()
      : server_([this](const http::testing::Seen& seen, http::testing::LoopbackServer::Connection& connection) {
          serve(seen, connection);
        }) {
    lay_out(bundle(), kOldBundle);
    fs::permissions(bundle() / "corvane-app", fs::perms::owner_exec, fs::perm_options::add);
  }

  fs::path bundle() const { return folder_ / "apps" / "Corvane"; }
  const KeyPair& key() const { return key_; }
  const KeyPair& other_key() const { return other_key_; }
  std::string base() const { return server_.base(); }

  void route(const std::string& path, Served answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }
  // The archive of `files`, packed and served at /archive.tar.gz; its file.
  fs::path offer_archive(const Files& files = kNewBundle, const std::function<void(const fs::path&)>& arrange = {}) {
    const fs::path archive = folder_ / "made" / "archive.tar.gz";
    fs::create_directories(archive.parent_path());
    pack(folder_ / "work", "Corvane", files, archive, arrange);
    route("/archive.tar.gz", {.body = read_file(archive)});
    return archive;
  }
  // A manifest of the platforms form offering `version` at /archive.tar.gz
  // with `signature` (a signature file's text).
  void offer_manifest(const std::string& version, const std::string& signature) {
    route("/latest.json",
          {.body = R"({"version":")" + version + R"(","notes":"better","pub_date":"2026-01-02T03:04:05Z",)" +
                   R"("platforms":{"darwin-aarch64":{"url":"https://example.invalid/a","signature":"x"},")" +
                   std::string(updates::this_target()) + R"(":{"url":")" + base() + R"(/archive.tar.gz","signature":")" +
                   base64(signature) + R"("}}})"});
  }
  // Both: a newer version, its archive and its good signature.
  void offer_update(const std::string& version = "1.1.0") {
    const auto archive = offer_archive();
    offer_manifest(version, key_.sign(archive));
  }

  // Settings for this world, installed as the platform installs.
  updates::Settings settings() const {
    return updates::Settings{
        .endpoint = base() + "/latest.json",
        .pubkey = key_.setting(),
        .version = "1.0.0",
        .target = std::string(updates::this_target()),
        .bundle = bundle(),
        .swap = [](const fs::path& staged, const fs::path& running) -> std::expected<void, std::string> {
          if (auto swapped = platform::exchange_bundles(staged, running); !swapped) {
            return std::unexpected(swapped.error().message);
          }
          return {};
        },
        .limits = {.connect = std::chrono::seconds(5),
                   .stall = std::chrono::seconds(5),
                   .manifest = std::chrono::seconds(10)}};
  }

  int asked(const std::string& path) const {
    int count = 0;
    for (const auto& seen : server_.seen()) count += seen.target == path;
    return count;
  }
  // Waits until a held answer is being held.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_ > 0; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

  // What lies beside the bundle: nothing but the bundle and the lock file.
  std::vector<std::string> beside_the_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

 private:
  void serve(const http::testing::Seen& seen, http::testing::LoopbackServer::Connection& connection) {
    Served answer{.status = 404, .body = "not here"};
    {
      std::unique_lock lock(mutex_);
      if (auto found = routes_.find(seen.target); found != routes_.end()) answer = found->second;
      if (answer.held) {
        ++holding_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return let_go_; });
      }
    }
    if (answer.stall) return connection.hold();
    connection.send(http::testing::answer(answer.status, answer.body));
  }

  Folder folder_;
  KeyPair key_{folder_ / "key"};
  KeyPair other_key_{folder_ / "other-key"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Served> routes_;  // guarded by mutex_
  int holding_ = 0;                       // guarded by mutex_
  bool let_go_ = false;                   // guarded by mutex_
  http::testing::LoopbackServer server_;
};

}  // namespace corvane::app::testing
