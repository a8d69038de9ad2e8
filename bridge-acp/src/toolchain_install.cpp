// Installing Node.js and agent packages into the toolchain directory.
//
// Node.js: the archive is fetched through the HTTP kit over https only
// (redirects too), checked against the pinned digest as it streams into a
// part file, unpacked by the system's tar into a staging directory, looked
// over for links that leave it (the process kit's unpacking), and renamed
// into place whole. A package: npm installs it, without its
// scripts, into a staging prefix that gets the marker and is then renamed
// into place whole. One install at a time per root, under a lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/file/lock.hpp"
#include "corvane/file/content_hash.hpp"
#include "corvane/file/tree.hpp"
#include "corvane/http/client.hpp"
#include "corvane/process/unpack.hpp"

namespace corvane::bridge_acp {
namespace {

namespace fs = std::filesystem;

// Twenty minutes, counted separately for the unpacking and for the npm run.
constexpr std::chrono::seconds tool_limit{1200};
constexpr std::chrono::milliseconds lock_poll{100};
constexpr std::string_view node_subject = "Node";

// A published digest: 64 lowercase hexadecimal characters, not all zero (the
// placeholder of a digest never filled in).
bool is_published_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         digest.find_first_not_of('0') != std::string_view::npos;
}

std::string errno_sentence(int error) { return std::error_code(error, std::generic_category()).message(); }

void tell_progress(const Progress& progress, Activity activity) {
  if (progress) progress(activity);
}

// Works on a single file as well as a tree, and a missing path is no error. A removal that fails
// is ignored here.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Fetches `address` into `part`, feeding the digest as the bytes arrive.
// The part file is removed on every failure and on a digest that differs.
std::expected<void, PrepareError> fetch_archive(const std::string& address, const fs::path& part,
                                                const std::string& sha256, const Fetching& fetching,
                                                const std::atomic<bool>& stop) {
  auto failed = [&](std::string detail) {
    remove_tree_quietly(part);
    return std::unexpected(PrepareError::download(std::string(node_subject), std::move(detail)));
  };
  std::FILE* file = std::fopen(part.c_str(), "wbe");
  if (file == nullptr) return std::unexpected(PrepareError::download(std::string(node_subject), errno_sentence(errno)));
  // Closes the file on the early returns below; the success path takes the pointer back to check
  // the close itself.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closing(file, std::fclose);

  file::ContentHasher digest;
  // Each chunk goes to the digest and to the file, so the archive need not be read again to be
  // checked. A short write returns an error, with EIO standing in when errno was left at zero.
  const http::Sink into_part = [&](std::string_view bytes) -> std::expected<void, std::string> {
    digest.update(bytes);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      return std::unexpected(errno_sentence(errno != 0 ? errno : EIO));
    }
    return {};
  };
  // No limit on the whole download, which ends only by finishing, failing,
  // stalling or being stopped; redirects go to https addresses only.
  const http::Client client(http::Settings{
      .limits = {.connect = fetching.stall_time,
                 .stall = fetching.stall_time,
                 .slowest_bytes = fetching.stall_bytes,
                 .whole = std::nullopt},
      .plain_http_on_loopback = fetching.plain_http_on_loopback,
      .follow = http::Follow::https,
      .redirects = 10,
  });
  auto answer = client.stream(http::Request{.address = address, .stop = &stop}, into_part);
  // A raised stop flag is reported as cancelled rather than as a failed download, so it needs its
  // own branch ahead of the general one.
  if (!answer && answer.error().kind == http::Failure::Kind::stopped) {
    remove_tree_quietly(part);
    return std::unexpected(PrepareError::cancelled());
  }
  if (!answer) return failed(std::move(answer.error().text));
  if (!answer->success()) return failed("the server answered " + std::to_string(answer->status));
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
  // release() gives up ownership beforehand, or the file would be closed twice.
  if (std::fclose(closing.release()) != 0) return failed(errno_sentence(errno));
  if (digest.finish() != sha256) {
    remove_tree_quietly(part);
    return std::unexpected(PrepareError::digest(std::string(node_subject)));
  }
  return {};
}

}  // namespace

std::expected<Launchable, PrepareError> Toolchain::install(std::string_view runtime, const AgentPackage& package,
                                                           const Progress& progress,
                                                           const std::atomic<bool>& stop) const {
  const std::string line(runtime);
  std::error_code error;
  fs::create_directories(root_, error);
  if (error) return std::unexpected(io_install(line, error));
  // The lock file under the root, waited for while `stop` is not raised.
  auto lock = file::Lock::open(root_ / ".install-lock");
  if (!lock) return std::unexpected(io_install(line, lock.error()));
  // The stop flag is looked at only after a failed try, so a free lock is taken even when stop is
  // already raised. While another install holds the lock, a stop is noticed after about one
  // lock_poll.
  while (true) {
    const auto taken = lock->try_take();
    if (!taken) return std::unexpected(io_install(line, taken.error()));
    if (*taken) break;
    if (stop.load()) return std::unexpected(PrepareError::cancelled());
    std::this_thread::sleep_for(lock_poll);
  }

  // Looked up only once the lock is held: a caller that waited for another install finds that
  // one's Node and skips the download. install_package repeats its own check for the same reason.
  if (!node()) {
    if (auto put = install_node(progress, stop); !put) return std::unexpected(put.error());
  }
  return install_package(runtime, package, progress, stop);
}

std::expected<void, PrepareError> Toolchain::install_node(const Progress& progress,
                                                          const std::atomic<bool>& stop) const {
  const std::string platform(platform_word());
  const auto archive =
      std::ranges::find_if(release_.archives, [&](const Archive& each) { return each.platform == platform; });
  // An archive without its published digest could not be checked: as good
  // as none.
  if (archive == release_.archives.end() || !is_published_digest(archive->sha256)) {
    return std::unexpected(PrepareError::no_node(platform));
  }
  const std::string subject(node_subject);
  std::error_code error;
  const fs::path downloads = root_ / "downloads";
  fs::create_directories(downloads, error);
  if (error) return std::unexpected(io_install(subject, error));
  const std::string file_name = "node-" + release_.version + "-" + platform + ".tar.gz";
  const fs::path archive_path = downloads / file_name;

  tell_progress(progress, Activity::fetching_support);
  std::string dist = release_.dist;
  while (dist.ends_with('/')) dist.pop_back();
  const std::string address = dist + "/" + release_.version + "/" + file_name;

  // An archive stays in downloads when a later step fails, so a retry can use it again if its
  // digest still matches. With no such file, kept stays empty, which differs from every digest and
  // leads to the download.
  std::optional<std::string> kept;
  if (fs::is_regular_file(archive_path, error)) {
    std::ifstream in(archive_path, std::ios::binary);
    kept = file::hash_stream(in);
  }
  if (kept != archive->sha256) {
    fs::path part = archive_path;
    // Only the last extension is replaced: node-v24.21.0-linux-x64.tar.gz is fetched into
    // node-v24.21.0-linux-x64.tar.part. The final name appears only after the digest has matched.
    part.replace_extension("part");
    if (auto fetched = fetch_archive(address, part, archive->sha256, fetching_, stop); !fetched) {
      return std::unexpected(fetched.error());
    }
    fs::rename(part, archive_path, error);
    if (error) return std::unexpected(PrepareError::download(subject, error.message()));
  }

  tell_progress(progress, Activity::verifying_support);
  // Staging sits beside the final folder under node, which keeps the later rename within one
  // parent directory. Whatever an interrupted run left there is removed first, so old files cannot
  // mix with the new ones.
  const fs::path staging = root_ / "node" / (".staging-" + release_.version);
  remove_tree_quietly(staging);
  fs::create_directories(staging, error);
  if (error) return std::unexpected(io_install(subject, error));
  auto unpack = process::unpack_tar_gz(archive_path, staging);
  if (!unpack) return std::unexpected(io_install(subject, unpack.error()));
  auto ran = run_to_end(*unpack, tool_limit, stop);
  if (!ran) return std::unexpected(ran.error().for_install(subject));
  if (!ran->success) {
    return std::unexpected(PrepareError::install(subject, "the archive would not unpack: " + ran->output));
  }

  const fs::path unpacked = staging / ("node-" + release_.version + "-" + platform);
  // The release itself must be a folder, not a link to one elsewhere.
  if (!fs::is_directory(fs::symlink_status(unpacked, error))) {
    return std::unexpected(PrepareError::install(subject, "the archive held no Node"));
  }
  if (auto stray = file::stray_entry(unpacked)) {
    return std::unexpected(PrepareError::install(subject, "the archive would not unpack: " + *stray));
  }
  // is_regular_file follows links, so this comes after the look for stray entries.
  if (!fs::is_regular_file(unpacked / "bin" / "node", error)) {
    return std::unexpected(PrepareError::install(subject, "the archive held no Node"));
  }
  // A rename cannot replace a folder that has files in it, so the old one goes first. install()
  // comes here only when node() found no program, so what is removed is at most an incomplete
  // Node.
  remove_tree_quietly(node_home());
  fs::rename(unpacked, node_home(), error);
  if (error) return std::unexpected(io_install(subject, error));
  remove_tree_quietly(staging);
  // The archive is dropped only now that Node is in place; every earlier return leaves it for the
  // next try.
  remove_tree_quietly(archive_path);
  return {};
}

std::expected<Launchable, PrepareError> Toolchain::install_package(std::string_view runtime,
                                                                   const AgentPackage& package,
                                                                   const Progress& progress,
                                                                   const std::atomic<bool>& stop) const {
  if (auto standing = installed(runtime, package)) return *standing;
  tell_progress(progress, Activity::installing);
  const std::string line(runtime);
  const auto program = node();
  if (!program) return std::unexpected(PrepareError::install(line, "Node is not installed"));
  // npm's script is run directly by the installed Node, so no npm from the user's PATH is
  // involved.
  const fs::path npm = node_home() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";

  std::error_code error;
  // One staging folder per runtime, next to the folder prefix() names, so that the finished tree
  // can be renamed across.
  const fs::path staging = root_ / "lines" / (".staging-" + line);
  remove_tree_quietly(staging);
  fs::create_directories(staging, error);
  if (error) return std::unexpected(io_install(line, error));
  // Opening the stream creates an empty file, and one that already exists is kept as it is. npm is
  // pointed at these two below, in place of the user's and the global configuration.
  for (const char* name : {"npmrc", "npmrc-global"}) {
    const fs::path config = root_ / name;
    if (fs::exists(config, error)) continue;
    std::ofstream made(config, std::ios::binary);
    if (!made) return std::unexpected(io_install(line, std::error_code(errno, std::generic_category())));
  }

  process::Command npm_install;
  npm_install.program = program->string();
  npm_install.args = {npm.string(),      "install",       "--prefix",  staging.string(),       "--no-save",
                      "--ignore-scripts", "--no-audit",    "--no-fund", "--no-update-notifier", "--loglevel=error",
                      marker_text(package)};
  npm_install.directory = staging;
  // npm reads npm_config_ variables as settings, which keeps its cache and configuration under the
  // root. The PATH is a fixed one and, unlike Launchable::path(), leaves out the caller's own.
  npm_install.set = {
      {"PATH", node_bin().string() + ":/usr/bin:/bin"},
      {"npm_config_cache", (root_ / "npm-cache").string()},
      {"npm_config_userconfig", (root_ / "npmrc").string()},
      {"npm_config_globalconfig", (root_ / "npmrc-global").string()},
  };
  auto ran = run_to_end(npm_install, tool_limit, stop);
  if (!ran) return std::unexpected(ran.error().for_install(line));
  if (!ran->success) return std::unexpected(PrepareError::install(line, ran->output));

  // npm can succeed with a package that lacks the expected entry file. Checking before the marker
  // is written means such a tree never gets one.
  if (!fs::is_regular_file(staging / package.entry, error)) {
    return std::unexpected(PrepareError::install(line, package.name + " installed without " + package.entry));
  }
  {
    std::ofstream marker(staging / ".installed", std::ios::binary | std::ios::trunc);
    marker << marker_text(package);
    // Closed by hand because a failed flush shows in the stream's state only afterwards; the
    // destructor would hide it. The stream keeps no error code, hence the general EIO.
    marker.close();
    if (!marker) return std::unexpected(io_install(line, std::error_code(EIO, std::generic_category())));
  }
  const fs::path home = prefix(runtime);
  // The marker is already inside staging, so the rename brings package and marker into place
  // together. Between the removal and the rename installed() finds nothing for this runtime, and
  // if the rename fails the earlier version is gone.
  remove_tree_quietly(home);
  fs::rename(staging, home, error);
  if (error) return std::unexpected(io_install(line, error));
  // Asks the disk again instead of building the result here, so a fresh install passes the same
  // checks as a standing one and its paths point into the final folder, not into staging.
  if (auto standing = installed(runtime, package)) return *standing;
  return std::unexpected(PrepareError::install(line, "the installed package did not stand where it was put"));
}

}  // namespace corvane::bridge_acp
