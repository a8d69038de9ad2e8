/*
 * Checks the adapter registry against fake adapters instead of real runtimes. A `Script` holds
 * what a fake answers and counts what it was asked; `Fakes` owns one per runtime and gives the
 * registry makers that build adapters around them. The registry makes adapters afresh, but they
 * share the script, so a test can change an answer or read a count while the registry lives. The
 * tests cover lookup by name, the unnamed tool surface, and registration, at last through a hook
 * called from several threads.
 */
#include "corvane/host/adapter_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::host::adapters {
namespace {

using protocol::AdapterError;
using protocol::ConnectionStatus;

// What a fake adapter answers and what was asked of it. Shared by every
// adapter one maker builds, so calls are counted across fresh adapters.
struct Script {
  std::string id;
  std::string runtime_label;
  std::expected<ConnectionStatus, AdapterError> status = ConnectionStatus{};
  std::expected<ConnectionStatus, AdapterError> connected = ConnectionStatus{};
  bool home = false;      // whether the runtime lives on this machine
  bool unnamed = false;   // whether it serves the unnamed tool surface
  // Atomic because the hook test drives one script from four threads at once.
  std::atomic<int> made{0};
  std::atomic<int> statuses{0};
  std::atomic<int> connects{0};
  // The home of the last context `connect` was given.
  std::string connected_home;
  // Guards `connected_home`, a string that `connect` may write from several threads.
  std::mutex mutex;
};

// Holds no answers of its own: it reads the script at each call, so changing the script affects
// adapters already made. The methods are const and can still count, since the pointer leads to a
// script that is not.
class FakeAdapter final : public RuntimeAdapter {
 public:
  explicit FakeAdapter(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  RuntimeId id() const override { return RuntimeId(script_->id); }
  std::string label() const override { return "Fake " + script_->id; }
  std::string runtime_label() const override { return script_->runtime_label; }
  std::string_view description() const override { return "a fake runtime"; }
  bool serves_unnamed() const override { return script_->unnamed; }
  bool has_home(const AdapterContext&) const override { return script_->home; }
  std::expected<ConnectionStatus, AdapterError> connect(const AdapterContext& context) const override {
    ++script_->connects;
    const std::lock_guard lock(script_->mutex);
    script_->connected_home = context.home.string();
    return script_->connected;
  }
  std::expected<ConnectionStatus, AdapterError> disconnect(const AdapterContext&) const override {
    return ConnectionStatus{};
  }
  std::expected<ConnectionStatus, AdapterError> status(const AdapterContext&) const override {
    ++script_->statuses;
    return script_->status;
  }
  std::expected<void, AdapterError> serve_tools(const AdapterContext&) const override { return {}; }

 private:
  std::shared_ptr<Script> script_;
};

ConnectionStatus connected_status(bool connected) {
  ConnectionStatus status;
  status.connected = connected;
  return status;
}

struct Fakes {
  std::shared_ptr<Script> claude = script("claude", "claude-code");
  std::shared_ptr<Script> codex = script("codex", "codex");
  std::shared_ptr<Script> mcp = script("mcp", "mcp");

  // The atomics and the mutex make a `Script` neither copyable nor movable, so it is built in
  // place and passed about by pointer.
  static std::shared_ptr<Script> script(std::string id, std::string label) {
    auto s = std::make_shared<Script>();
    s->id = std::move(id);
    s->runtime_label = std::move(label);
    return s;
  }
  // The lambda keeps its own share of the script, so `Fakes{}.registry()` stays usable after the
  // temporary `Fakes` is gone.
  static Maker maker(std::shared_ptr<Script> s) {
    return [s] {
      ++s->made;
      return std::make_unique<FakeAdapter>(s);
    };
  }
  Fakes() { mcp->unnamed = true; }
  Registry registry() const { return Registry({maker(claude), maker(codex), maker(mcp)}); }
};

AdapterContext context_at(std::string home) {
  AdapterContext context;
  context.home = std::move(home);
  context.host_url = "http://127.0.0.1:7420";
  return context;
}

TEST(AdapterRegistry, ListsTheAdaptersAfreshInTheirOrder) {
  const Fakes fakes;
  const Registry registry = fakes.registry();
  for (int call = 1; call <= 2; ++call) {
    std::vector<std::string> ids;
    for (const auto& adapter : registry.registry()) ids.push_back(adapter->id().text());
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "mcp"}));
    // The count equals the number of calls so far, which also shows that building the registry
    // made no adapter.
    EXPECT_EQ(fakes.claude->made, call);
    EXPECT_EQ(fakes.mcp->made, call);
  }
}

TEST(AdapterRegistry, FindsAnAdapterByIdOrRuntimeLabelExactly) {
  const Registry registry = Fakes{}.registry();
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  // Neither case nor spaces are forgiven: `Claude-code` and `claude ` find nothing, while the
  // label `claude-code` finds the adapter whose id is `claude`.
  for (const Case& c : {Case{"claude", "claude"}, Case{"claude-code", "claude"}, Case{"codex", "codex"},
                        Case{"mcp", "mcp"}, Case{"Claude-code", std::nullopt}, Case{"claude ", std::nullopt},
                        Case{"gemini", std::nullopt}, Case{"", std::nullopt}}) {
    const auto adapter = registry.for_runtime(c.name);
    EXPECT_EQ(adapter ? std::optional(adapter->id().text()) : std::nullopt, c.id) << '"' << c.name << '"';
  }
}

// Each adapter is tried whole, id then label, before the next: an earlier
// adapter's label wins over a later one's id.
TEST(AdapterRegistry, MatchingWalksTheListInOrder) {
  auto first = Fakes::script("alpha", "shared");
  auto second = Fakes::script("shared", "beta");
  const Registry registry({Fakes::maker(first), Fakes::maker(second)});
  EXPECT_EQ(registry.for_runtime("shared")->id().text(), "alpha");
  EXPECT_EQ(registry.for_runtime("beta")->id().text(), "shared");
}

// The command line names a runtime by its id alone, byte for byte.
TEST(AdapterRegistry, FindsByIdAloneAndNamesTheKnownRuntimes) {
  const Registry registry = Fakes{}.registry();
  EXPECT_EQ(registry.known(), "claude, codex, mcp");
  for (const std::string name : {"claude", "codex", "mcp"}) {
    const auto found = registry.find(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ((*found)->id().text(), name);
  }
  // `claude-code` is a label, which `for_runtime` accepts and `find` does not; `clau` shows that a
  // prefix is not enough.
  for (const std::string name : {"Claude", " claude", "claude-code", "clau", ""}) {
    const auto found = registry.find(name);
    ASSERT_FALSE(found.has_value()) << '"' << name << '"';
    EXPECT_EQ(found.error(), "unknown runtime `" + name + "`; known runtimes: claude, codex, mcp");
  }
}

// Exactly one adapter must claim the unnamed surface; none or several is an error that lists
// names. A callback without a name is refused even though `mcp` could serve unnamed.
TEST(AdapterRegistry, PicksTheOneUnnamedAdapterAndNeverForACallback) {
  const Registry registry = Fakes{}.registry();
  EXPECT_EQ((*registry.unnamed())->id().text(), "mcp");
  EXPECT_EQ(registry.find_for_callback(std::nullopt).error(),
            "a callback is some runtime's; name it with --runtime (claude, codex, mcp)");
  EXPECT_EQ((*registry.find_for_callback("codex"))->id().text(), "codex");
  EXPECT_EQ(registry.find_for_callback("tavix").error(), "unknown runtime `tavix`; known runtimes: claude, codex, mcp");

  Fakes none;
  none.mcp->unnamed = false;
  EXPECT_EQ(none.registry().unnamed().error(),
            "no adapter serves a tool surface unnamed; name one with --runtime (claude, codex, mcp)");
  Fakes two;
  two.claude->unnamed = true;
  EXPECT_EQ(two.registry().unnamed().error(),
            "several adapters claim the unnamed tool surface (claude, mcp); this build is wrong");
}

TEST(AdapterRegistry, RegistersTheRuntimesThatLiveHere) {
  Fakes fakes;
  fakes.claude->home = true;
  fakes.codex->home = true;
  fakes.mcp->home = false;
  // Claude Code is not in place and registers; Codex's registration fails
  // after a status that could not be read.
  fakes.claude->status = connected_status(false);
  fakes.codex->status = std::unexpected(AdapterError::Other{"hooks.json is not JSON"});
  fakes.codex->connected = std::unexpected(AdapterError::Other{"config.toml is not ours to change"});
  // The lines follow registry order. The one for codex gives the error of `connect`; its failed
  // status did not stop the attempt and is not mentioned.
  EXPECT_EQ(fakes.registry().register_here(context_at("/h")),
            (std::vector<std::string>{"registered Fake claude on this machine",
                                      "could not register Fake codex: config.toml is not ours to change"}));
  EXPECT_EQ(fakes.mcp->statuses + fakes.mcp->connects, 0);

  // Once in place, nothing is done and nothing is said.
  fakes.claude->status = connected_status(true);
  fakes.codex->home = false;
  EXPECT_EQ(fakes.registry().register_here(context_at("/h")), std::vector<std::string>{});
  // Both counts still stand at 1 from the first pass: claude now reports itself connected, and
  // codex no longer has a home here.
  EXPECT_EQ(fakes.claude->connects, 1);
  EXPECT_EQ(fakes.codex->connects, 1);
}

// `ensure` gives false when nothing had to be done, true when it connected, and the error text
// when connecting failed.
TEST(AdapterRegistry, EnsureRegistersOnlyWhatIsNotInPlace) {
  struct Case {
    std::string name;
    std::expected<ConnectionStatus, AdapterError> status;
    std::expected<ConnectionStatus, AdapterError> connected;
    std::expected<bool, std::string> result;
    int connects;
  };
  const AdapterError broken = AdapterError::Other{"the hooks file is not JSON"};
  // A failed status is treated as not in place, so it leads to a connect and its own error is
  // dropped. The status that `connect` returns does not decide the result: an answer that is not
  // an error counts as registered, even one saying not connected.
  const std::vector<Case> cases = {
      {"already connected", connected_status(true), connected_status(true), false, 0},
      {"not connected", connected_status(false), connected_status(true), true, 1},
      {"status fails", std::unexpected(broken), connected_status(true), true, 1},
      {"connect reports not connected", connected_status(false), connected_status(false), true, 1},
      {"connect fails", connected_status(false), std::unexpected(AdapterError::Other{"cannot write settings"}),
       std::unexpected(std::string("cannot write settings")), 1},
  };
  for (const Case& c : cases) {
    auto script = Fakes::script("codex", "codex");
    script->status = c.status;
    script->connected = c.connected;
    const FakeAdapter adapter(script);
    EXPECT_EQ(ensure(adapter, context_at("/home/a")), c.result) << c.name;
    EXPECT_EQ(script->statuses, 1) << c.name;
    EXPECT_EQ(script->connects, c.connects) << c.name;
  }
}

TEST(AdapterRegistry, RegisteringBeforeAStart) {
  Fakes fakes;
  fakes.claude->connected = std::unexpected(AdapterError::Other{"claude's settings are read-only"});
  fakes.codex->status = connected_status(true);
  const Registry registry = fakes.registry();

  // A runtime the registry does not know is no error, and no adapter is asked anything, as the
  // zero counts show.
  EXPECT_TRUE(registry.register_before_start("gemini", context_at("/h")).has_value());
  EXPECT_EQ(fakes.claude->statuses + fakes.codex->statuses + fakes.mcp->statuses, 0);
  EXPECT_EQ(fakes.claude->connects + fakes.codex->connects + fakes.mcp->connects, 0);

  EXPECT_TRUE(registry.register_before_start("codex", context_at("/h")).has_value());
  EXPECT_EQ(fakes.codex->connects, 0);

  // A default `ConnectionStatus` counts as not connected, so this start registers once.
  EXPECT_TRUE(registry.register_before_start("mcp", context_at("/h")).has_value());
  EXPECT_EQ(fakes.mcp->connects, 1);

  EXPECT_EQ(registry.register_before_start("claude-code", context_at("/h")),
            std::unexpected(std::string("claude's settings are read-only")));
}

// The hook owns its context and serves any thread, any number of times.
TEST(AdapterRegistry, TheBeforeStartHookOwnsItsContext) {
  Fakes fakes;
  BeforeStart hook;
  {
    const Registry registry = fakes.registry();
    AdapterContext context = context_at("/home/owned");
    // The hook is made in an inner scope, so the registry and the context are both gone when it is
    // called; the later change to `home` must not reach it either.
    hook = registry.before_start(context);
    context.home = "/home/changed";
  }
  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&hook, &failures] {
      for (int i = 0; i < 5; ++i) {
        if (!hook(RuntimeId("mcp")) || !hook(RuntimeId("gemini"))) ++failures;
      }
    });
  }
  // Clearing the vector destroys the `jthread`s, which joins them. It has to come before the
  // checks, as `connected_home` is read there without the mutex.
  callers.clear();
  EXPECT_EQ(failures, 0);
  // Four threads of five rounds make 20 `mcp` connects: the fake's status never turns connected,
  // so each call registers again. The `gemini` calls succeed without connecting anything.
  EXPECT_EQ(fakes.mcp->connects, 20);
  EXPECT_EQ(fakes.mcp->connected_home, "/home/owned");
}

}  // namespace
}  // namespace corvane::host::adapters
