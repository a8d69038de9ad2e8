/*
 * Keeps a record of what was spawned in which directory, and of each project's remembered
 * workspace, runtime and bridge, in one JSON file under the data directory. The recording methods
 * share one path: take the process-wide lock, load the whole file, apply a lambda, write the whole
 * file back. Lookups work on a loaded copy and go to the file system only to turn a path into its
 * key. Beside the ledger stand helpers that make a short name from a label, create a directory not
 * yet taken, and word the reasons a start can fail.
 */
#include "corvane/host/spawn_ledger.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

// The member names are the file's format, so renaming one changes how existing ledgers are read.
// The handle, bridge and session can be filled in later by `record_started` or `record_start`, so
// they are not marked required.
template <>
struct corvane::json::Record<corvane::host::Spawned> {
  using T = corvane::host::Spawned;
  static constexpr std::string_view name = "Spawned";
  static constexpr auto members = Table{
      required("canvas", &T::canvas),
      required("binding", &T::binding),
      optional("project", &T::project),
      optional("handle", &T::handle).alias("terminal"),
      optional("bridge", &T::bridge),
      optional("session", &T::session),
  };
};

template <>
struct corvane::json::Record<corvane::host::SpawnLedger> {
  using T = corvane::host::SpawnLedger;
  static constexpr std::string_view name = "SpawnLedger";
  static constexpr auto members = Table{
      defaulted("directories", &T::directories),
      defaulted("workspaces", &T::workspaces),
      defaulted("runtimes", &T::runtimes),
      defaulted("bridges", &T::bridges),
  };
};

namespace corvane::host {

namespace fs = std::filesystem;

namespace {

spdlog::logger& spawn_log() { return log::target("corvane_host::spawn"); }

// One reader or writer of `spawns.json` at a time in this process: a change
// is a read-modify-write of the whole file, and a load that sets an
// unreadable file aside must not rename a ledger another change just wrote.
std::mutex& ledger_mutex() {
  static std::mutex mutex;
  return mutex;
}

// `load` with the ledger's lock held.
SpawnLedger load_held(const fs::path& data_dir) {
  const fs::path path = data_dir / kSpawnsFile;
  std::string text;
  std::string failure;
  switch (file::read_whole(path, text, failure)) {
    case file::Reading::missing:
      return {};
    case file::Reading::read:
      // Text that is read but does not parse leaves the same way as a file that cannot be read:
      // its error becomes `failure`, and the code after the switch sets the file aside.
      if (auto ledger = SpawnLedger::from_text(text)) return std::move(*ledger);
      else failure = std::move(ledger.error());
      break;
    case file::Reading::unreadable:
      break;
  }
  // Moving the bad file away keeps its contents from being overwritten by the next change, which
  // writes a ledger grown from the empty one returned here.
  if (auto kept = file::set_aside(path)) {
    spawn_log().warn("could not read the spawn ledger; kept it aside and started empty err={} kept={}", failure,
                     kept->string());
  } else {
    spawn_log().warn("could not read the spawn ledger; started empty err={} path={}", failure, path.string());
  }
  return {};
}

// Holds the lock from the load to the end of the write, so two changes cannot start from the same
// text and lose one of the updates. The mutex is not recursive: `apply` must not call `load` or
// another recording method. The file is written even when `apply` altered nothing.
template <class Change>
std::expected<void, core::IoError> change(const fs::path& data_dir, Change&& apply) {
  const std::lock_guard lock(ledger_mutex());
  SpawnLedger ledger = load_held(data_dir);
  apply(ledger);
  return ledger.save(data_dir);
}

template <class V>
std::optional<V> entry(const std::map<ProjectId, V>& map, const ProjectId& project) {
  const auto it = map.find(project);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

SpawnLedger SpawnLedger::load(const fs::path& data_dir) {
  const std::lock_guard lock(ledger_mutex());
  return load_held(data_dir);
}

// Takes no lock, because `change` calls it with the lock already held and locking again would
// deadlock. A direct caller has to keep other changes out itself.
std::expected<void, core::IoError> SpawnLedger::save(const fs::path& data_dir) const {
  const std::string text = to_text();
  if (auto replaced = file::replace_whole(data_dir / kSpawnsFile, text); !replaced) {
    return std::unexpected(core::IoError::of(replaced.error().code, replaced.error().failed));
  }
  return {};
}

std::string SpawnLedger::to_text() const { return json::to_text(*this, json::Style::pretty); }

std::expected<SpawnLedger, std::string> SpawnLedger::from_text(std::string_view text) {
  auto ledger = json::from_text<SpawnLedger>(text);
  if (!ledger) return std::unexpected(std::move(ledger.error().message));
  return std::move(*ledger);
}

// Replaces any earlier entry of the directory whole, its handle and session included. The key is
// worked out before the lock is taken, so resolving the path does not hold up others.
std::expected<void, core::IoError> SpawnLedger::record(const fs::path& data_dir, const fs::path& directory,
                                                       Spawned spawned) {
  const std::string k = key(directory);
  return change(data_dir, [&](SpawnLedger& ledger) { ledger.directories.insert_or_assign(k, std::move(spawned)); });
}

// Fills in an entry that `record` made earlier and leaves its canvas, binding and project alone.
// Without an entry it adds none, having no canvas or binding to give it, and that is not an error.
// An absent `session` clears the one held before.
std::expected<void, core::IoError> SpawnLedger::record_started(const fs::path& data_dir, const fs::path& directory,
                                                               const std::string& bridge,
                                                               const SessionHandle& handle,
                                                               const std::optional<SessionId>& session) {
  const std::string k = key(directory);
  return change(data_dir, [&](SpawnLedger& ledger) {
    const auto it = ledger.directories.find(k);
    if (it == ledger.directories.end()) return;
    it->second.handle = handle;
    it->second.bridge = bridge;
    it->second.session = session;
  });
}

// Does the work of `record_started` and remembers the project's workspace, runtime and bridge in
// the same write. The project's maps are updated even if the directory has no entry, and a start
// that names no workspace leaves the remembered one in place.
std::expected<void, core::IoError> SpawnLedger::record_start(const fs::path& data_dir, const ProjectId& project,
                                                             const fs::path& directory, const RuntimeId& runtime,
                                                             const std::string& bridge,
                                                             const protocol::Started& started) {
  const std::string k = key(directory);
  return change(data_dir, [&](SpawnLedger& ledger) {
    if (started.workspace) ledger.workspaces.insert_or_assign(project, *started.workspace);
    ledger.runtimes.insert_or_assign(project, runtime);
    ledger.bridges.insert_or_assign(project, bridge);
    const auto it = ledger.directories.find(k);
    if (it == ledger.directories.end()) return;
    it->second.handle = started.handle;
    it->second.bridge = bridge;
    it->second.session = started.session;
  });
}

std::expected<void, core::IoError> SpawnLedger::forget(const fs::path& data_dir, const fs::path& directory) {
  const std::string k = key(directory);
  return change(data_dir, [&](SpawnLedger& ledger) { ledger.directories.erase(k); });
}

std::expected<void, core::IoError> SpawnLedger::remember_workspace(const fs::path& data_dir, const ProjectId& project,
                                                                   std::string workspace) {
  return change(data_dir,
                [&](SpawnLedger& ledger) { ledger.workspaces.insert_or_assign(project, std::move(workspace)); });
}

std::expected<void, core::IoError> SpawnLedger::remember_runtime(const fs::path& data_dir, const ProjectId& project,
                                                                 RuntimeId runtime) {
  return change(data_dir, [&](SpawnLedger& ledger) { ledger.runtimes.insert_or_assign(project, std::move(runtime)); });
}

std::expected<void, core::IoError> SpawnLedger::remember_bridge(const fs::path& data_dir, const ProjectId& project,
                                                                std::string bridge) {
  return change(data_dir, [&](SpawnLedger& ledger) { ledger.bridges.insert_or_assign(project, std::move(bridge)); });
}

std::optional<std::string> SpawnLedger::workspace_of(const ProjectId& project) const {
  return entry(workspaces, project);
}

std::optional<RuntimeId> SpawnLedger::runtime_of(const ProjectId& project) const { return entry(runtimes, project); }

std::optional<std::string> SpawnLedger::bridge_of(const ProjectId& project) const { return entry(bridges, project); }

std::optional<Spawned> SpawnLedger::spawned_at(const fs::path& directory) const {
  const auto it = directories.find(key(directory));
  if (it == directories.end()) return std::nullopt;
  return it->second;
}

// Finds the deepest recorded directory that is the path or holds it. With `/w` and `/w/app`
// recorded, `/w/app/src` belongs to `/w/app`, the longer of the two matches.
std::optional<Spawned> SpawnLedger::owner_of(const fs::path& path) const {
  const std::string k = key(path);
  const Spawned* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [recorded, spawned] : directories) {
    const bool same = recorded == k;
    // The slash test keeps out a name that only begins alike: `/w/app` is a prefix of `/w/app2`,
    // but the byte after it is `2`. The length test comes first so that the index stays inside
    // `k`.
    const bool ancestor = recorded.size() < k.size() && k.starts_with(recorded) && k[recorded.size()] == '/';
    // The null test matters for the root, whose key is empty: its length 0 is not greater than the
    // starting `best_length`, yet it can still be the owner.
    if ((same || ancestor) && (best == nullptr || recorded.size() > best_length)) {
      best = &spawned;
      best_length = recorded.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Gives one text for the spellings of a directory, links resolved and trailing slashes cut, which
// the prefix test in `owner_of` relies on. `canonical` needs the path to exist and returns an
// empty path when it fails, so a missing one is keyed as it was given.
std::string key(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  std::string text = file::unicode_text::lossy_utf8(resolved.native());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Lowers ASCII letters, keeps digits and turns each run of other bytes into one hyphen: `Hello,
// World!` becomes `hello-world-` and, once the ends are trimmed, `hello-world`. A label that
// leaves only hyphens, or nothing, gives `canvas`.
std::string slug(std::string_view label) {
  constexpr std::size_t limit = 48;
  std::string out;
  // Bytes, not characters: the bytes of one non-ASCII character give one
  // hyphen, as the character would.
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    const bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    const bool digit = byte >= '0' && byte <= '9';
    if (letter || digit) {
      out += static_cast<char>(letter && byte <= 'Z' ? byte - 'A' + 'a' : byte);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
    if (out.size() >= limit) break;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "canvas";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Creates and returns a directory that was not there before: for `app` it tries `app`, then
// `app-2`, `app-3` and so on until a name is free.
std::expected<fs::path, core::IoError> cut_directory(const fs::path& root, std::string_view name) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(core::IoError::of(ec, root));
  const std::string base(name);
  fs::path candidate = root / base;
  // Anything at the candidate takes it, a dangling link too.
  for (unsigned n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
    candidate = root / (base + "-" + std::to_string(n));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(core::IoError::of(ec, candidate));
  ec.clear();
  // A directory that appeared in between is not ours to hand out.
  if (!fs::create_directory(candidate, ec)) {
    // `create_directory` returns false without an error when the directory already exists, so the
    // error is supplied here; otherwise the caller would get a failure whose code says success.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return std::unexpected(core::IoError::of(ec, candidate));
  }
  return candidate;
}

SpawnError SpawnError::of(const protocol::BridgeError& error) {
  if (const auto* unreachable = std::get_if<protocol::BridgeError::Unreachable>(&error)) {
    return Unreachable{unreachable->bridge, unreachable->address, unreachable->detail};
  }
  return BridgeFailed{error.message()};
}

// Picks the wording for each alternative at compile time. One with no branch of its own falls to
// the last `else` and compiles only if it has an `error.message`.
std::string SpawnError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NoBridge>) {
          return "this host cannot start runtime sessions; it was built with no bridge";
        } else if constexpr (std::is_same_v<E, Unreachable>) {
          return e.bridge + " is not running at " + e.address + ", so nothing can be started: " + e.detail;
        } else if constexpr (std::is_same_v<E, ChooseRuntime>) {
          std::vector<std::string> ids;
          for (const auto& runtime : e.runtimes) ids.push_back(runtime.text());
          return "choose which runtime to start: " + joined(ids, ", ");
        } else if constexpr (std::is_same_v<E, CannotStart>) {
          const std::string able =
              e.able.empty() ? "none of this host's bridges can" : joined(e.able, " and ") + " can";
          return e.bridge + " cannot start " + e.runtime.text() + "; " + able;
        } else if constexpr (std::is_same_v<E, NoBridgeFor>) {
          return "no bridge on this host can start " + e.runtime.text();
        } else if constexpr (std::is_same_v<E, NoBinding>) {
          return e.canvas.text() + " has no agent binding; bind it before spawning";
        } else if constexpr (std::is_same_v<E, ManyBindings>) {
          return e.canvas.text() + " carries " + std::to_string(e.count) + " agent bindings; name which one to start";
        } else if constexpr (std::is_same_v<E, NotLive>) {
          return "binding " + e.binding.text() + " is not a live binding of " + e.canvas.text();
        } else if constexpr (std::is_same_v<E, HasSession>) {
          return e.canvas.text() + " already has a session; detach it before spawning another";
        } else if constexpr (std::is_same_v<E, NotRegistered>) {
          return e.runtime.text() + " could not be registered on this machine, so nothing was started: " + e.detail;
        } else if constexpr (std::is_same_v<E, BridgeFailed>) {
          return e.text;
        } else {
          return e.error.message;
        }
      },
      static_cast<const variant&>(*this));
}

}  // namespace corvane::host
