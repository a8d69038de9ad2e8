// Starting a runtime session for a canvas binding through one of this
// computer's bridges, and the spawn ledger that remembers each start. The
// slow parts run on the blocking pool; none runs while a hub lock is held.
#include "corvane/host/hub/starts.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace fs = std::filesystem;

namespace {

// The host token never reaches an error text, even when a bridge repeats the
// environment it was given.
void scrub(std::string& text, const std::optional<std::string>& token) {
  // An empty token would be found at every position, and the loop below would insert its
  // replacement without end.
  if (!token || token->empty()) return;
  for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
    text.replace(at, token->size(), "<redacted>");
  }
}

// Takes the error by value so its texts can be scrubbed in place before SpawnError::of turns it
// into the caller's refusal.
SpawnError refusal_of(protocol::BridgeError error, const std::optional<std::string>& token) {
  std::visit(
      [&]<class E>(E& e) {
        // Tested before the general branch because this kind carries two more texts beside its
        // detail, which that branch would leave as they are.
        if constexpr (std::is_same_v<E, protocol::BridgeError::Unreachable>) {
          scrub(e.bridge, token);
          scrub(e.address, token);
          scrub(e.detail, token);
        } else if constexpr (std::is_same_v<E, protocol::BridgeError::SignIn>) {
          scrub(e.how, token);
        } else if constexpr (requires { e.detail; }) {
          scrub(e.detail, token);
        }
      },
      static_cast<protocol::BridgeError::variant&>(error));
  return SpawnError::of(error);
}

// Wraps a failure of the blocking pool itself, where the work gave no answer and there is no
// BridgeError to translate.
SpawnError plain(std::string text) { return SpawnError::BridgeFailed{std::move(text)}; }

// What step 6 reads of the project under the host lock.
struct Target {
  // Held by value, as are the other members, because the start goes on using them after the host
  // lock is released.
  protocol::BindingId binding;
  std::string canvas_label;
  std::string project_label;
  std::optional<std::string> directory;
};

}  // namespace

// Settles everything that needs no turn first: the runtime, then a bridge for it, then a probe of
// that bridge. Only then does it wait for the canvas's turn and hand over to start_held, so a
// refusal up to that point has cut no directory and written no record.
boost::asio::awaitable<std::expected<void, SpawnError>> Starts::spawn_session(
    protocol::ProjectId project, protocol::ObjectId canvas, std::optional<protocol::BindingId> binding,
    std::optional<std::string> bridge_name, std::optional<protocol::RuntimeId> runtime) {
  // Keeps the hub alive while this coroutine is suspended, whoever else lets go of it meanwhile.
  const auto self = hub_.shared_from_this();
  if (hub_.bridges().own().empty()) co_return std::unexpected(SpawnError::NoBridge{});

  const auto startable = co_await hub_.bridges().ask_startable_runtimes();
  const auto remembered = co_await spawn_ledger();
  // The caller's choice wins, then the runtime remembered for the project, then the only startable
  // one. With two startable and none named or remembered, the caller is asked to choose between
  // the two.
  if (!runtime) runtime = remembered.runtime_of(project);
  if (!runtime && startable.size() == 1) runtime = startable.front().id;
  // A named or remembered runtime must be startable now. If A is remembered and only B can start,
  // the answer is ChooseRuntime with B, not a silent switch to B.
  const bool can_start =
      runtime && std::ranges::any_of(startable, [&](const auto& info) { return info.id == *runtime; });
  if (!can_start) {
    std::vector<protocol::RuntimeId> ids;
    for (const auto& info : startable) ids.push_back(info.id);
    co_return std::unexpected(SpawnError::ChooseRuntime{std::move(ids)});
  }

  // The number is the bridge's place among the host's own bridges; start_held later builds the key
  // of the session's handle from it.
  auto chosen = hub_.bridges().choose(bridge_name, remembered.bridge_of(project), *runtime);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const auto [number, bridge] = std::move(*chosen);

  auto probe = [bridge] { return bridge->probe(); };
  auto probed = co_await async::run_blocking(hub_.blocking, "the bridge probe did not finish", std::move(probe));
  // Two layers of result: the outer one says whether the pool finished the work, the inner one
  // what the bridge answered. Only the inner one is a BridgeError, so only it goes through
  // refusal_of.
  if (!probed) co_return std::unexpected(plain(probed.error().message));
  if (!*probed) co_return std::unexpected(refusal_of(probed->error(), hub_.config.token));

  // One start per canvas at a time, so two starts for one binding cannot both
  // find it without a session.
  const auto starting = turns_.with([&](auto& map) {
    // Keyed by canvas rather than binding, because the binding may be left open until start_held
    // picks one. The mutex is shared so that a waiter's copy outlives the map entry.
    auto& turn = map[std::pair(project, canvas)];
    if (!turn) turn = std::make_shared<async::Mutex>();
    return turn;
  });
  // Waited for outside the map's own lock, so starts on other canvases can still fetch their
  // turns.
  const auto turn = co_await starting->lock();
  // Two owners are the map and this coroutine's own pointer. A waiting start holds a third, so the
  // entry stays for it; copies are taken only inside the map's lock, so the count cannot grow
  // between the check and the erase.
  const auto forget_turn = [&] {
    turns_.with([&](auto& map) {
      // Dropped once nobody else holds it or waits for it.
      if (const auto found = map.find(std::pair(project, canvas)); found != map.end() && found->second.use_count() <= 2) {
        map.erase(found);
      }
    });
  };
  auto result = co_await start_held(project, canvas, std::move(binding), *runtime, number, bridge);
  forget_turn();
  co_return result;
}

// Expects the caller to hold the canvas's turn. It picks the binding under the host lock, finds or
// cuts a directory, runs the registration hook, starts the session and records it; a failure of
// the hook or of the bridge takes back what was cut.
boost::asio::awaitable<std::expected<void, SpawnError>> Starts::start_held(
    protocol::ProjectId project, protocol::ObjectId canvas, std::optional<protocol::BindingId> binding,
    protocol::RuntimeId runtime, std::size_t number, std::shared_ptr<protocol::Bridge> bridge) {
  // The refusal that stands unless something below replaces it: it covers a project whose store is
  // not to be had and a canvas with no live binding when none was named.
  std::expected<Target, SpawnError> target = std::unexpected(SpawnError::NoBinding{canvas});
  {
    auto locked = co_await hub_.host.lock();
    std::set<SessionId> connected;
    for (const auto& info : locked->sessions().all()) {
      if (info.connected) connected.insert(info.id);
    }
    auto store = locked->store(project);
    if (store) {
      const auto& state = (*store)->state();
      const auto live = state.bindings_of(canvas);
      std::optional<protocol::AgentBinding> taken;
      // A named binding must be among the canvas's live ones. Without a name the choice has to be
      // plain: one live binding is taken, two are refused as ManyBindings with the count 2.
      if (binding) {
        for (const auto& candidate : live) {
          if (candidate.id == *binding) taken = candidate;
        }
        if (!taken) target = std::unexpected(SpawnError::NotLive{*binding, canvas});
      } else if (live.size() > 1) {
        target = std::unexpected(SpawnError::ManyBindings{canvas, live.size()});
      } else if (live.size() == 1) {
        taken = live.front();
      }
      // Only a connected session blocks the start. A binding whose recorded session is no longer
      // connected may be started again.
      if (taken && taken->session && connected.contains(*taken->session)) {
        target = std::unexpected(SpawnError::HasSession{canvas});
      } else if (taken) {
        const auto* object = state.object(canvas);
        target = Target{.binding = taken->id,
                        .canvas_label = object ? object->label : canvas.text(),
                        .project_label = state.project_name().value_or(project.text()),
                        .directory = taken->directory};
      }
    }
  }
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string name = slug(target->canvas_label);

  // The directory: the binding's own, else one cut for this start. A start
  // that fails from here on takes back the directory it cut, so a retry cuts
  // the same name again and the ledger keeps no record of a start that never
  // happened.
  // On the blocking pool: the directory's look-up and cut, and the ledger's
  // record of it.
  struct Chosen {
    fs::path directory;
    // True only when this start made the directory; it decides whether a failure may remove it.
    bool cut = false;
  };
  auto choose = [target = *target, spawn_root = hub_.config.spawn_root, data_dir = hub_.config.data_dir, name, canvas,
                 project]() -> std::expected<Chosen, core::IoError> {
    std::error_code missing;
    // A recorded directory that no longer exists is passed over and a new one is cut. The error
    // code keeps a failed look-up from throwing.
    if (target.directory && fs::is_directory(*target.directory, missing)) return Chosen{*target.directory, false};
    auto made = cut_directory(spawn_root, name);
    if (!made) return std::unexpected(std::move(made.error()));
    const Spawned spawned{.canvas = canvas, .binding = target.binding, .project = project};
    // Recorded before the bridge starts anything, because a session may announce itself from this
    // directory at once, and Sessions::attach_spawned finds its binding through this record.
    if (auto recorded = SpawnLedger::record(data_dir, *made, spawned); !recorded) {
      std::error_code ignored;
      fs::remove(*made, ignored);
      return std::unexpected(std::move(recorded.error()));
    }
    return Chosen{std::move(*made), true};
  };
  auto chosen_place =
      co_await async::run_blocking(hub_.blocking, "the start's directory was not made", std::move(choose));
  if (!chosen_place) co_return std::unexpected(plain(chosen_place.error().message));
  if (!*chosen_place) co_return std::unexpected(SpawnError::Io{std::move(chosen_place->error())});
  const fs::path directory = (*chosen_place)->directory;
  const bool cut = (*chosen_place)->cut;
  // Run on the blocking pool, and waited for: a failed start leaves no record.
  const auto take_back = [data_dir = hub_.config.data_dir, directory, cut] {
    // The binding's own directory was there before this start, so it and its record are left
    // alone.
    if (!cut) return;
    if (auto forgotten = SpawnLedger::forget(data_dir, directory); !forgotten) {
      hub_log().warn("could not take back the record of a start that failed err={} directory={}",
                     forgotten.error().message, directory.string());
    }
    std::error_code ignored;
    fs::remove(directory, ignored);  // only while it is still empty
  };

  std::map<std::string, std::string> env{{"CORVANE_HOST_URL", hub_.config.host_url},
                                         {"CORVANE_PROJECT", project.text()}};
  if (hub_.config.token) env.emplace("CORVANE_TOKEN", *hub_.config.token);

  // Read anew, since the copy spawn_session read is older than the wait for the turn and lacks the
  // record just made.
  const auto ledger = co_await spawn_ledger();
  std::optional<SessionHandle> resume;
  if (const auto spawned = ledger.spawned_at(directory)) {
    // A record that names no bridge counts as the first own bridge's; spawn_session has checked
    // that there is one. The handle is passed on only to the bridge that issued it: a handle from
    // bridge A is not offered to B.
    const std::string last_bridge = spawned->bridge.value_or(std::string(hub_.bridges().own().front()->name()));
    if (last_bridge == bridge->name() && spawned->handle) resume = spawned->handle;
  }

  auto hook = hub_.before_start();
  auto registering = [hook, runtime] { return hook(runtime); };
  auto registered =
      co_await async::run_blocking(hub_.blocking, "the registration did not finish", std::move(registering));
  // Tested as one condition because both failures need the same undoing; which of them it was
  // matters only for the error returned.
  if (!registered || !*registered) {
    auto undo = take_back;
    co_await async::run_blocking(hub_.blocking, "the failed start was not taken back", std::move(undo));
    if (!registered) co_return std::unexpected(plain(registered.error().message));
    co_return std::unexpected(SpawnError::NotRegistered{runtime, registered->error()});
  }

  protocol::StartRequest request{.runtime = runtime,
                                 .project = project,
                                 .directory = directory.string(),
                                 .env = std::move(env),
                                 .workspace = ledger.workspace_of(project),
                                 .workspace_label = target->project_label,
                                 .label = target->canvas_label,
                                 .name = name,
                                 .handle = resume};
  auto start = [bridge, request = std::move(request)] { return bridge->start(request); };
  auto started = co_await async::run_blocking(hub_.blocking, "the bridge start did not finish", std::move(start));
  if (!started || !*started) {
    // Waited for while the canvas's turn is still held, so the next start in line does not run
    // alongside the clean-up.
    auto undo = take_back;
    co_await async::run_blocking(hub_.blocking, "the failed start was not taken back", std::move(undo));
    if (!started) co_return std::unexpected(plain(started.error().message));
    co_return std::unexpected(refusal_of(std::move(started->error()), hub_.config.token));
  }
  const protocol::Started& session = **started;

  // The session runs from here on, whatever the ledger write does.
  const std::string bridge_name(bridge->name());
  auto note = [data_dir = hub_.config.data_dir, project, directory, runtime, bridge_name, session] {
    return SpawnLedger::record_start(data_dir, project, directory, runtime, bridge_name, session);
  };
  // From here a failure no longer calls take_back, since the running session is using the
  // directory.
  auto noted = co_await async::run_blocking(hub_.blocking, "the start was not recorded", std::move(note));
  if (!noted) co_return std::unexpected(plain(noted.error().message));
  if (!*noted) co_return std::unexpected(SpawnError::Io{std::move(noted->error())});
  // The bridge may not know the session's id yet, and then nothing is tied here. A session that
  // already had a handle gets the new one in its place.
  if (session.session) {
    hub_.bridges().handles.with([&](auto& map) {
      map.insert_or_assign(*session.session, std::pair(BridgeKey::host(number), session.handle));
    });
  }
  hub_log().info("started a runtime session through a bridge canvas={} runtime={} bridge={} directory={} handle={}",
                 canvas.text(), runtime.text(), bridge_name, directory.string(), session.handle.text());
  co_await hub_.bridges().refresh_sessions();
  co_return std::expected<void, SpawnError>{};
}

// Reads the ledger from disk on each call, so callers see what earlier starts wrote but hold only
// a snapshot. If the read does not finish, they get an empty ledger and carry on as though nothing
// were remembered.
boost::asio::awaitable<SpawnLedger> Starts::spawn_ledger() {
  auto load = [data_dir = hub_.config.data_dir] { return SpawnLedger::load(data_dir); };
  auto loaded = co_await async::run_blocking(hub_.blocking, "the spawn ledger was not read", std::move(load));
  if (!loaded) {
    hub_log().warn("could not read the spawn ledger; going on without it err={}", loaded.error().what());
    co_return SpawnLedger{};
  }
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::map<protocol::ProjectId, protocol::RuntimeId>> Starts::spawn_runtimes() {
  co_return (co_await spawn_ledger()).runtimes;
}

}  // namespace corvane::host
