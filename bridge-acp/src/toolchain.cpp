/*
 * Describes where Node.js and the agent packages live under one root, tells whether a package
 * there is ready, and turns a ready one into a command to run. Readiness is read from the disk on
 * each call and nothing is cached, so installed() sees what the install code has renamed into
 * place. Its result carries the Node folder, which path() puts ahead of the caller's PATH when
 * command() builds the process. The remaining functions word the errors shown to the user.
 */
#include "corvane/bridge_acp/toolchain.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "corvane/file/unicode_text.hpp"

namespace corvane::bridge_acp {

namespace fs = std::filesystem;

NodeRelease NodeRelease::pinned() {
  // The SHA-256 lines of the release's SHASUMS256.txt for these four
  // archives. An archive is fetched only against its digest, so a Node.js
  // that is not the published one is never installed.
  return NodeRelease{
      .version = "v24.21.0",
      .dist = "https://nodejs.org/dist",
      .archives =
          {
              {"darwin-arm64", "bed7eea5325e1108f32ce5228ddd6a5f0f08a499ee42aa7442aea583702f6057"},
              {"darwin-x64", "1462cb3b3046b815cf8ea436d3da450ec1a9f11dac7e5a46b0ada5305d7e8097"},
              {"linux-arm64", "724282c3b43aec998aa9527380465b45d229e021b58035f5f4f63095eabfe5d5"},
              {"linux-x64", "6e1db87ef58b8819e5d5402eff1536491b18edd8eb7bee5ef7897876e88dc5ff"},
          },
  };
}

// Adjacent string literals join at compile time, so an x86-64 Linux build returns "linux-x64". The
// word must equal an archive's platform exactly; a build such as "linux-s390x" matches none of the
// four pinned ones and ends in no_node.
std::string_view platform_word() {
#if defined(__APPLE__)
#define CORVANE_NODE_SYSTEM "darwin"
#elif defined(__linux__)
#define CORVANE_NODE_SYSTEM "linux"
#elif defined(_WIN32)
#define CORVANE_NODE_SYSTEM "win"
#else
#define CORVANE_NODE_SYSTEM "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define CORVANE_NODE_CPU "x64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define CORVANE_NODE_CPU "arm64"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CORVANE_NODE_CPU "ppc64le"
#elif defined(__s390x__)
#define CORVANE_NODE_CPU "s390x"
#elif defined(__arm__)
#define CORVANE_NODE_CPU "armv7l"
#else
#define CORVANE_NODE_CPU "unknown"
#endif
  return CORVANE_NODE_SYSTEM "-" CORVANE_NODE_CPU;
#undef CORVANE_NODE_SYSTEM
#undef CORVANE_NODE_CPU
}

std::string marker_text(const AgentPackage& package) { return package.name + "@" + package.version; }

std::optional<std::string> Launchable::path() const {
  const char* own = std::getenv("PATH");
  if (own == nullptr || !file::unicode_text::is_valid_utf8(own)) return path_over(std::nullopt);
  return path_over(std::string_view(own));
}

// With a node_bin of /r/bin and an own PATH of /opt/bin the result is "/r/bin:/opt/bin"; without
// an own PATH it is "/r/bin:/usr/bin:/bin". No node_bin means no value, and command() then sets no
// PATH.
std::optional<std::string> Launchable::path_over(std::optional<std::string_view> own) const {
  if (!node_bin) return std::nullopt;
  return node_bin->string() + ":" + std::string(own ? *own : std::string_view("/usr/bin:/bin"));
}

process::Command Launchable::command() const {
  process::Command command;
  command.program = program.string();
  command.args = args;
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  command.directory = error ? fs::path("/tmp") : temporary;
  if (auto value = path()) command.set.emplace_back("PATH", std::move(*value));
  return command;
}

std::string PrepareError::message() const {
  switch (kind) {
    case Kind::unpreparable:
      return subject + " cannot be made ready on this computer";
    case Kind::not_installed:
      return subject + " is not installed on this computer yet";
    case Kind::no_node:
      return "there is no Node for this computer (" + subject + ")";
    case Kind::download:
      return "the download of " + subject + " did not finish: " + detail;
    case Kind::digest:
      return subject + " did not match its published digest, so it was not used";
    case Kind::install:
      return subject + " could not be installed: " + detail;
    case Kind::sign_in_check:
      return "whether " + subject + " is signed in could not be read: " + detail;
    case Kind::sign_in:
      return "signing in to " + subject + " did not finish: " + detail;
    // Leaves the switch for the shared last line, which names no subject.
    case Kind::cancelled:
      break;
  }
  return "stopped before it finished";
}

PrepareError io_install(std::string_view subject, const std::error_code& error) {
  return PrepareError::install(std::string(subject), error.message());
}

PrepareError Stopped::for_install(std::string_view subject) const {
  switch (kind) {
    case Kind::not_started:
      return PrepareError::install(std::string(subject), error);
    case Kind::timed_out:
      return PrepareError::install(std::string(subject), "it took too long");
    case Kind::cancelled:
      break;
  }
  return PrepareError::cancelled();
}

Toolchain::Toolchain(fs::path root, NodeRelease release, Fetching fetching)
    : root_(std::move(root)), release_(std::move(release)), fetching_(fetching) {}

fs::path Toolchain::node_home() const { return root_ / "node" / release_.version; }

fs::path Toolchain::node_bin() const { return node_home() / "bin"; }

// A file system error counts as no Node, because the error overload returns false instead of
// throwing.
std::optional<fs::path> Toolchain::node() const {
  fs::path program = node_bin() / "node";
  std::error_code error;
  if (!fs::is_regular_file(program, error)) return std::nullopt;
  return program;
}

fs::path Toolchain::prefix(std::string_view runtime) const { return root_ / "lines" / runtime; }

fs::path Toolchain::probe() const { return root_ / "probe"; }

std::optional<Launchable> Toolchain::installed(std::string_view runtime, const AgentPackage& package) const {
  auto program = node();
  if (!program) return std::nullopt;
  const fs::path home = prefix(runtime);
  std::ifstream in(home / ".installed", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream marker;
  marker << in.rdbuf();
  if (in.bad() || file::unicode_text::trim_white_space(marker.str()) != marker_text(package)) return std::nullopt;
  const fs::path entry = home / package.entry;
  std::error_code error;
  if (!fs::is_regular_file(entry, error)) return std::nullopt;
  // The program is Node itself, with the package's entry script as its first argument.
  return Launchable{
      .program = *program,
      .args = {file::unicode_text::lossy_utf8(entry.string())},
      .node_bin = node_bin(),
  };
}

}  // namespace corvane::bridge_acp
