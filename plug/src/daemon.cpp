/*
 * Holds what the plug needs around its connection to a host. read_link splits a pasted link into
 * base, token and websocket url; the base, joined with the lent folder, is the key under which
 * keep_identity stores the machine's id and read_identity finds it again. The same base and token
 * are put into the environment of agents that start. The rest turns frames into text, saves the
 * folder's git changes on request and spaces out retries.
 */
#include "corvane/plug/daemon.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <utility>

#include "corvane/file/lock.hpp"
#include "corvane/file/replace.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/json/json.hpp"
#include "daemon_log.hpp"
#include "text.hpp"

namespace corvane::plug::daemon {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIdentityFile = "plugs.json";
constexpr std::string_view kPlugPath = "/v0/machines/plug";
// The longest name after "mch_" an identity may have.
constexpr std::size_t kLongestMachineName = 64;

using Identities = std::map<std::string, std::string>;

// "mch_" and up to 64 letters, digits, "_" or "-": the form this machine's
// identity takes on every host. Anything else a file or a host hands over is
// never kept nor sent.
bool machine_id_form(std::string_view text) {
  const std::string_view prefix = protocol::MachineIdTag::prefix;
  if (!text.starts_with(prefix)) return false;
  const std::string_view name = text.substr(prefix.size());
  return !name.empty() && name.size() <= kLongestMachineName && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Used for both the link's base and the address in machine_identity, so a trailing slash does not
// lead to a second key.
std::string_view trim_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The identities kept in the file, or why they could not be read.
enum class Kept { missing, read, unreadable };
// identities is filled only on Kept::read. A missing file is told apart from an unreadable one
// because keep_identity may simply create the first, but must set the second aside.
Kept read_identities(const fs::path& file, Identities& identities, std::string& failure) {
  std::string text;
  switch (file::read_whole(file, text, failure)) {
    case file::Reading::missing: return Kept::missing;
    case file::Reading::unreadable: return Kept::unreadable;
    case file::Reading::read: break;
  }
  auto read = json::from_text<Identities>(text);
  if (!read) {
    failure = read.error().message;
    return Kept::unreadable;
  }
  identities = std::move(*read);
  return Kept::read;
}

PlugError storage(std::string text) { return PlugError{PlugError::Kind::storage, std::move(text)}; }

}  // namespace

std::string PlugError::message() const {
  switch (kind) {
    case Kind::link: return text + " is not a host's link — paste the line `corvane serve` printed";
    case Kind::storage: return "could not keep this machine's identity: " + text;
    // These two kinds carry a text that is shown as it stands.
    case Kind::folder:
    case Kind::refused: break;
  }
  return text;
}

std::expected<Link, PlugError> read_link(std::string_view text) {
  const std::string_view trimmed = text::trim_ascii_white_space(text);
  const std::size_t hash = trimmed.find('#');
  const std::string_view address = trimmed.substr(0, hash);
  // The error carries the part before "#" alone, so a token in the fragment does not end up in the
  // message.
  const auto refused = [&] { return std::unexpected(PlugError{PlugError::Kind::link, std::string(address)}); };

  Link link;
  if (hash != std::string_view::npos) {
    std::string_view fragment = trimmed.substr(hash + 1);
    // The "token=" is optional: "#abc" and "#token=abc" both give abc, while "#token=" gives no
    // token at all.
    if (fragment.starts_with("token=")) fragment.remove_prefix(6);
    if (!fragment.empty()) link.token = std::string(fragment);
  }
  link.base = std::string(trim_slashes(address));
  // This is a view into link.base, which must not change until the url is built. For scheme https
  // and host h, rest is "h" and the url becomes wss, the host and kPlugPath.
  std::string_view rest;
  if (link.base.starts_with("https://")) {
    rest = std::string_view(link.base).substr(8);
    link.url = "wss://";
  } else if (link.base.starts_with("http://")) {
    rest = std::string_view(link.base).substr(7);
    link.url = "ws://";
  } else {
    return refused();
  }
  if (rest.empty()) return refused();
  link.url += std::string(rest) + std::string(kPlugPath);
  return link;
}

std::optional<Address> address_of(const Link& link) { return websocket::address_of(link.url); }

// True only when a token would travel unencrypted to another computer: there is a token, the
// address is not secure and the host is not loopback.
bool exposes_token(const Link& link) {
  if (!link.token) return false;
  const std::optional<Address> address = address_of(link);
  if (!address) return false;
  return !address->secure && !websocket::is_loopback(address->host);
}

// One folder has a separate identity on each host. The folder should be canonical, since
// machine_identity looks it up in that form.
std::string identity_key(const Link& link, const fs::path& folder) { return link.base + "|" + folder.string(); }

// A missing file, an unreadable one, an absent key and a malformed id all look the same to the
// caller: no identity.
std::optional<protocol::MachineId> read_identity(const fs::path& directory, std::string_view key) {
  Identities identities;
  std::string failure;
  if (read_identities(directory / kIdentityFile, identities, failure) != Kept::read) return std::nullopt;
  const auto found = identities.find(std::string(key));
  if (found == identities.end() || !machine_id_form(found->second)) return std::nullopt;
  return protocol::MachineId(found->second);
}

std::expected<void, PlugError> keep_identity(const fs::path& directory, std::string_view key,
                                             const protocol::MachineId& machine) {
  // Checked before anything touches the disk, so a malformed id leaves no directory or lock file
  // behind.
  if (!machine_id_form(machine.text())) return std::unexpected(storage(machine.text() + " is not a machine id"));
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(storage(directory.string() + ": " + ec.message()));
  // One rewrite of the identities at a time, across the plugs of this computer.
  auto lock = file::Lock::open(directory / (std::string(kIdentityFile) + ".lock"));
  if (!lock) return std::unexpected(storage(directory.string() + ": " + lock.error().message()));
  if (auto taken = lock->take(); !taken) {
    return std::unexpected(storage(directory.string() + ": " + taken.error().message()));
  }

  const fs::path file = directory / kIdentityFile;
  // Read only once the lock is taken: with an earlier read, an entry written by another plug in
  // between would be lost in the rewrite. A missing file leaves the map empty and goes on.
  Identities identities;
  std::string failure;
  if (read_identities(file, identities, failure) == Kept::unreadable) {
    // Kept aside rather than overwritten: it may hold other folders' identities.
    auto aside = file::set_aside(file);
    // If the file cannot be moved aside, nothing is written and it stays where it was.
    if (!aside) return std::unexpected(storage(file.string() + " could not be read (" + failure + ")"));
    daemon_log().warn("the machine identities could not be read; starting afresh err={} kept={}", failure,
                      aside->string());
    identities.clear();
  }
  // A new id for the same host and folder replaces the old one; other entries are written back
  // unchanged.
  identities.insert_or_assign(std::string(key), machine.text());
  auto written = file::replace_whole(file, json::to_text(identities, json::Style::pretty));
  if (!written) return std::unexpected(storage(written.error().failed.string() + ": " + written.error().code.message()));
  return {};
}

// Builds the same key as identity_key from an address rather than a Link. A fragment is not cut
// off here, so the address has to come without one. The folder must exist, or fs::canonical fails
// and no identity is returned.
std::optional<protocol::MachineId> machine_identity(const fs::path& directory, std::string_view address,
                                                    const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const std::string key = std::string(trim_slashes(text::trim_ascii_white_space(address))) + "|" + canonical.string();
  return read_identity(directory, key);
}

void hears_its_host(const Link& link, protocol::StartRequest& request) {
  // try_emplace leaves a value already present under either name as it is. Without a token in the
  // link, no token variable is added.
  request.env.try_emplace("CORVANE_HOST_URL", link.base);
  if (link.token) request.env.try_emplace("CORVANE_TOKEN", *link.token);
}

// An exception ends here as nullopt, so one frame that cannot be written does not unwind through
// the caller.
std::optional<std::string> say(const FromMachine& frame) {
  try {
    return write_frame(frame);
  } catch (const std::exception& e) {
    daemon_log().warn("a frame the machine wrote could not be serialized err={}", e.what());
    return std::nullopt;
  }
}

protocol::BridgeError gone() {
  return protocol::BridgeError::Gone{"no bridge of that number stands on this machine"};
}

void sleeping(const fs::path& folder) {
  const char* named = std::getenv("CORVANE_SNAPSHOT");
  // Saving is opt-in: an unset or empty variable means nothing is written.
  if (named == nullptr || *named == '\0') return;
  const std::string content = folder::git::changes(folder).value_or("");
  // The person's diff: for nobody else to read.
  auto written = file::replace_private(fs::path(named), content);
  if (!written) {
    daemon_log().warn("the changes could not be kept err={}: {}", written.error().failed.string(),
                      written.error().code.message());
    return;
  }
  std::cout << "sleeping · " << content.size() << " bytes of changes kept\n" << std::flush;
}

// Returns the present pause and doubles the one after it, up to kLongest. If pause_ were 16 s and
// kLongest 30 s, calls would give 16, 30, 30.
std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds now = pause_;
  pause_ = std::min(pause_ * 2, kLongest);
  return now;
}

}  // namespace corvane::plug::daemon
