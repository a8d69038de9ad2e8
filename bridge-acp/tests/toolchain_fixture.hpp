// What the toolchain's tests and its benchmark install from: a small HTTP
// server on a loopback port that serves fixed bodies (and can hold one part
// way, redirect, or answer with an error status), a Node.js release archive
// made on the spot whose "node" is a shell script standing in for Node.js
// and, run as npm, installs packages from packed tarballs in a folder, and
// such packed tarballs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../http/tests/loopback_socket.hpp"
#include "corvane/file/content_hash.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_acp::testing {

namespace fs = std::filesystem;

// Serves HTTP/1.1 on 127.0.0.1, one thread per connection, each answered
// once and closed. Safe from any thread.
class FixtureServer {
 public:
  struct Route {
    std::string body;
    int status = 200;
    // Sent as "location" (with status 302, say).
    std::string location;
    // Sends this many bytes of the body, then waits for `release` (or the
    // server's end) before sending the rest.
    std::optional<std::size_t> hold_after;
  };

  FixtureServer() {
    acceptor_ = std::thread([this] { accept_all(); });
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;
  ~FixtureServer() {
    {
      std::scoped_lock lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& each : connections_) each.join();
  }

  // "http://127.0.0.1:{port}".
  std::string base() const { return listener_.base(); }

  void route(const std::string& path, Route route) {
    std::scoped_lock lock(mutex_);
    routes_[path] = std::move(route);
  }
  // How many requests named `path`.
  int requests(const std::string& path) const {
    std::scoped_lock lock(mutex_);
    auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
  }
  // Waits (at most `limit`) until `count` responses are being held.
  bool wait_held(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }
  // Lets every held response go on, and any later one pass its hold.
  void release() {
    {
      std::scoped_lock lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void accept_all() {
    while (true) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        std::scoped_lock lock(mutex_);
        if (ending_) return;
        continue;
      }
      std::scoped_lock lock(mutex_);
      connections_.emplace_back([this, client] {
        answer(client);
        ::close(client);
      });
    }
  }

  void answer(int client) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    Route route;
    {
      std::scoped_lock lock(mutex_);
      ++requests_[path];
      auto found = routes_.find(path);
      route = found == routes_.end() ? Route{.body = "not here", .status = 404} : found->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Fixture\r\ncontent-length: " +
                       std::to_string(route.body.size()) + "\r\nconnection: close\r\n";
    if (!route.location.empty()) head += "location: " + route.location + "\r\n";
    head += "\r\n";
    if (!send_all(client, head)) return;
    const std::size_t first = std::min(route.hold_after.value_or(route.body.size()), route.body.size());
    if (!send_all(client, std::string_view(route.body).substr(0, first))) return;
    if (route.hold_after) {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || ending_; });
      --held_;
      if (ending_ && !released_) return;
    }
    send_all(client, std::string_view(route.body).substr(first));
  }

  static bool send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  http::testing::LoopbackSocket listener_{16};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::map<std::string, Route> routes_;
  std::map<std::string, int> requests_;
  std::vector<std::thread> connections_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool ending_ = false;
};

inline std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_file(const fs::path& file, std::string_view content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(file, mode);
}

// Runs tar in `directory` with `args`; aborts when it fails (a broken
// fixture, not a finding).
inline void tar(const fs::path& directory, std::vector<std::string> args) {
  process::Command command;
  command.program = "tar";
  command.args = std::move(args);
  command.directory = directory;
  command.errors = process::Stream::pipe;
  auto done = process::run(command, {.time = std::chrono::seconds(60)});
  if (!done || !done->exit.success()) std::abort();
}

// The stand-in for Node.js. Run with an npm-cli.js first, it acts as npm
// install: it notes its arguments and npm settings in `{packs}/npm.log`,
// then unpacks `{packs}/{name@version with "/" as "+"}.tgz` (a packed
// tarball, its files under "package/") into the prefix's node_modules, or
// fails as npm does when there is none. The package "slow@1.0.0" takes a
// minute. Run otherwise, it prints "node" and its arguments.
inline std::string node_script(const fs::path& packs) {
  return "#!/bin/sh\n"
         "packs='" + packs.string() + "'\n"
         "case \"$1\" in */npm-cli.js) shift ;; *) echo node \"$@\"; exit 0 ;; esac\n"
         "{ echo \"npm $*\"; echo \"cwd $(pwd)\"; echo \"path $PATH\"; env | grep '^npm_config_' | sort; } "
         ">> \"$packs/npm.log\"\n"
         "prefix=; spec=; previous=\n"
         "for arg in \"$@\"; do\n"
         "  [ \"$previous\" = --prefix ] && prefix=$arg\n"
         "  previous=$arg; spec=$arg\n"
         "done\n"
         "[ \"$spec\" = slow@1.0.0 ] && exec sleep 60\n"
         "name=${spec%@*}\n"
         "packed=\"$packs/$(printf %s \"$spec\" | tr / +).tgz\"\n"
         "if [ ! -f \"$packed\" ]; then echo \"npm error 404 Not Found - GET $spec\" >&2; exit 1; fi\n"
         "mkdir -p \"$prefix/node_modules/$name\" && tar -xzf \"$packed\" -C \"$prefix/node_modules/$name\" "
         "--strip-components=1\n";
}

struct MadeArchive {
  fs::path file;
  std::string bytes;
  std::string sha256;
};

// A Node.js release archive "node-{version}-{platform}.tar.gz" made in
// `work`: the release folder with bin/node (the stand-in, or nothing when
// `with_node` is false), bin/npm linking to npm's script, that script, and
// `padding` bytes of an incompressible file so that a download takes more
// than one read. `extra` runs in the release folder before it is packed.
inline MadeArchive make_node_archive(const fs::path& work, const std::string& version, const std::string& platform,
                                     const fs::path& packs, std::size_t padding = 0, bool with_node = true,
                                     const std::function<void(const fs::path&)>& extra = {}) {
  const std::string name = "node-" + version + "-" + platform;
  const fs::path release = work / name;
  fs::remove_all(release);
  if (with_node) write_file(release / "bin/node", node_script(packs), fs::perms(0755));
  write_file(release / "lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
  fs::create_directories(release / "bin");
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", release / "bin/npm");
  if (padding > 0) {
    std::string noise(padding, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char& c : noise) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state);
    }
    write_file(release / "share/noise.bin", noise);
  }
  if (extra) extra(release);
  tar(work, {"-czf", name + ".tar.gz", name});
  MadeArchive made{work / (name + ".tar.gz"), "", ""};
  made.bytes = read_whole(made.file);
  made.sha256 = file::hash(made.bytes);
  return made;
}

// A packed tarball of `name`@`version` in `packs`, holding `files` (paths
// relative to the package) under "package/".
inline void pack_package(const fs::path& packs, const std::string& name, const std::string& version,
                         const std::map<std::string, std::string>& files) {
  const fs::path work = packs / ".packing";
  fs::remove_all(work);
  write_file(work / "package/package.json", "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"}\n");
  for (const auto& [path, content] : files) write_file(work / "package" / path, content);
  std::string packed = name + "@" + version;
  std::ranges::replace(packed, '/', '+');
  tar(work, {"-czf", (packs / (packed + ".tgz")).string(), "package"});
  fs::remove_all(work);
}

}  // namespace corvane::bridge_acp::testing
