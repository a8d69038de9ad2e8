// The real host for the agent side's tests: `corvane serve` over a data
// directory seeded with its two projects (prj_a, prj_b), on a free loopback
// port, with its own temporary home, stopped when the `RealHost` goes. The
// programs come from CORVANE_BIN and CORVANE_SEED, which ctest sets for the
// test programs that ask for them; without them nothing is started and
// `programs_named()` says so. One thread at a time; any component's tests
// may include it. Also `LoopbackOnly`, a network of loopback alone for a
// host and the real runtimes that reach it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../../process/tests/child_process.hpp"
#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::testing {

class RealHost {
 public:
  // Starts the host, with `token` as its access token when one is given;
  // `base()` is empty when it did not start within ten seconds.
  explicit RealHost(std::optional<std::string> token = std::nullopt) {
    using namespace std::chrono_literals;
    const char* corvane = std::getenv("CORVANE_BIN");
    const char* seed = std::getenv("CORVANE_SEED");
    if (corvane == nullptr || seed == nullptr) return;
    const std::filesystem::path notes = home_.path() / "notes.md";
    std::ofstream(notes) << "# Notes\n";
    if (!process::testing::ChildProcess({seed, data().string(), notes.string()}).read_all(30s)) return;
    const std::string port = free_port();
    std::vector<std::string> argv{corvane, "serve", "--bind", "127.0.0.1:" + port, "--data-dir", data().string()};
    if (token) {
      argv.push_back("--token");
      argv.push_back(*token);
    }
    {
      const EnvVar log("CORVANE_LOG", "warn");
      const EnvVar home("HOME", home_.path().string());
      const EnvVar home_dir("CORVANE_HOME_DIR", home_.path().string());
      const EnvVar registry("CORVANE_MODULE_REGISTRY", "http://127.0.0.1:9");
      const EnvVar no_token("CORVANE_TOKEN", std::nullopt);
      process_ = std::make_unique<process::testing::ChildProcess>(argv, true);
    }
    const HttpAgent probe(1s, std::nullopt);
    for (int tries = 0; tries < 200; ++tries) {
      if (auto answer = probe.send("http://127.0.0.1:" + port + "/healthz", nullptr); answer && answer->status == 200) {
        base_ = "http://127.0.0.1:" + port;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  RealHost(const RealHost&) = delete;
  RealHost& operator=(const RealHost&) = delete;

  // Whether ctest named the host's programs.
  static bool programs_named() { return std::getenv("CORVANE_BIN") != nullptr && std::getenv("CORVANE_SEED") != nullptr; }

  // "http://127.0.0.1:PORT" once it serves; empty otherwise.
  const std::string& base() const { return base_; }
  // The host's home folder, which holds the seeded file notes.md.
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data() const { return home_.path() / "data"; }

  // The session ledger once `ready` holds of it, waiting at most five
  // seconds (the host saves it as it settles each request); the last one
  // read otherwise, none when none parsed.
  std::optional<json::Value> ledger_when(const std::function<bool(const json::Value&)>& ready) const {
    using namespace std::chrono_literals;
    std::optional<json::Value> last;
    for (int tries = 0; tries < 100; ++tries) {
      std::ifstream in(data() / "sessions.json");
      if (auto read = json::parse(std::string(std::istreambuf_iterator<char>(in), {}))) {
        last = std::move(*read);
        if (ready(*last)) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

 private:
  static std::string free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return std::to_string(ntohs(address.sin_port));
  }

  TempDir home_;
  std::unique_ptr<process::testing::ChildProcess> process_;
  std::string base_;
};

// While it lives, this thread and every process it starts are in a network
// namespace of their own with only loopback up, so that a host of ours and
// the runtimes a test runs reach each other and nothing else; where the
// machine does not allow it, nothing changes. Made before the host starts.
class LoopbackOnly {
 public:
  LoopbackOnly() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (before_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    inside_ = std::system("ip link set lo up") == 0;
    if (!inside_) ::setns(before_, CLONE_NEWNET);
  }
  LoopbackOnly(const LoopbackOnly&) = delete;
  LoopbackOnly& operator=(const LoopbackOnly&) = delete;
  ~LoopbackOnly() {
    if (inside_) ::setns(before_, CLONE_NEWNET);
    if (before_ >= 0) ::close(before_);
  }
  bool inside() const { return inside_; }

 private:
  int before_;
  bool inside_ = false;
};

// The session `id` in a ledger; null when it holds none.
inline const json::Value* ledger_session(const json::Value& ledger, std::string_view id) {
  const json::Value* sessions = ledger.find("sessions");
  return sessions != nullptr ? sessions->find(id) : nullptr;
}

}  // namespace corvane::mcp_tools::testing
