// A host with a few routes of its own beside the real ones, for the serving
// tests: a typed JSON route, a compressed route, a long wait, a WebSocket
// echo, a mount behind the token (/test/mount) and a handler that throws
// what the system refuses (/test/refused/{memory,thread,descriptor,other}). Takes --bind, --data-dir, --token,
// --web-dir and --host-url like `corvane serve`, --no-client-page TEXT (the
// page a program that runs the host gives where there is no web client, on
// every path of the client, as the desktop program does), and two switches:
// --pretend-bridges gives the hub three pretend bridges and fake runtime
// adapters (claude, codex, gemini, and "stuck", which cannot be registered),
// with GET /test/bridges/{name}/starts telling what each was asked to start,
// and POST /test/probes/shut and /test/probes/open to hold the first
// bridge's probes (GET /test/probes/waiting counts those held);
// --driven-clock puts the hub on a clock that only POST
// /test/clock/advance?seconds=N moves (GET /test/clock/sleepers counts the
// waits on it).
#include <atomic>
#include <cerrno>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/log/log.hpp"
#include "../hub_fakes.hpp"
#include "pretend_bridge.hpp"

namespace {

struct Greeting {
  std::string name;
  int times = 1;
};

}  // namespace

template <>
struct corvane::json::Record<Greeting> {
  static constexpr std::string_view name = "Greeting";
  static constexpr auto members = Table{required("name", &Greeting::name), defaulted("times", &Greeting::times, 1)};
};

namespace {

using corvane::host::server::Request;
using corvane::host::server::Response;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

corvane::async::Notify& released() {
  static corvane::async::Notify notify;
  return notify;
}

// How many connections wait for POST /test/release now.
std::atomic<int> HELD{0};

void add_test_routes(corvane::host::server::Site& site) {
  auto& routes = site.routes;
  routes.post_json<Greeting>("/test/greet", [](Request&, Greeting body) -> asio::awaitable<Response> {
    std::string text;
    for (int i = 0; i < body.times; ++i) text += "hello " + body.name + "\n";
    co_return Response::text(200, text);
  });
  routes.get("/test/items/{id}", [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(200, "item " + request.params.at("id") + "\n");
  });
  routes.get("/test/text", [](Request&) -> asio::awaitable<Response> {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a long answer\n";
    co_return Response::text(200, text);
  }).compress = true;
  routes.get("/test/tiny", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "tiny\n"); })
      .compress = true;
  routes.get("/test/own-policy", [](Request&) -> asio::awaitable<Response> {
    auto answer = Response::text(200, "own\n");
    answer.set_header("cross-origin-opener-policy", "unsafe-none");
    co_return answer;
  });
  // A long poll that only the host's stop ends.
  routes.get("/test/wait", [](Request& request) -> asio::awaitable<Response> {
    corvane::log::target("corvane_host::test").info("a long wait began");
    co_await request.stopping->wait();
    co_return Response::text(503, "the host is stopping\n");
  });
  // Echoes every message; says goodbye when the host stops. With `?deaf` it ignores the stop.
  auto& ws = routes.get("/test/ws", nullptr);
  ws.upgrade = [](corvane::host::server::Upgrade& upgrade) -> asio::awaitable<void> {
    auto socket = co_await corvane::host::server::accept_websocket(upgrade);
    auto echo = [&socket]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buffer;
      while (true) {
        co_await socket.async_read(buffer, asio::use_awaitable);
        socket.text(socket.got_text());
        co_await socket.async_write(buffer.data(), asio::use_awaitable);
        buffer.consume(buffer.size());
      }
    };
    if (upgrade.request.query_param("deaf")) {
      co_await echo();
      co_return;
    }
    auto stopping = upgrade.request.stopping;
    auto goodbye = [&socket, stopping]() -> asio::awaitable<void> {
      co_await stopping->wait();
      co_await socket.async_close(boost::beast::websocket::close_code::going_away, asio::use_awaitable);
    };
    co_await (echo() || goodbye());
  };
  routes.post("/test/release", [](Request&) -> asio::awaitable<Response> {
    released().notify();
    co_return Response::text(200, "released\n");
  }, corvane::host::server::Body::none);
  routes.get("/test/held", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(HELD.load()) + "\n");
  });
  // A handler the system refuses what it asks for, as each kind of refusal
  // reaches the server: memory, a thread, a descriptor (from Boost), or a
  // failure of the handler's own.
  routes.get("/test/refused/{what}", [](Request& request) -> asio::awaitable<Response> {
    const auto& what = request.params.at("what");
    if (what == "memory") throw std::bad_alloc();
    if (what == "thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (what == "descriptor") throw boost::system::system_error(EMFILE, boost::system::system_category(), "socket");
    throw std::runtime_error("the handler's own failure");
    co_return Response::empty(500);
  });
  corvane::host::server::mount_guarded(routes, "/test/mount", site.config, [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(200, "mounted " + request.path + "\n");
  });
}

// The hub's own project creation, except that a project named "wait for
// release" keeps its connection busy until POST /test/release, so that
// broadcasts pile up behind it (GET /test/held counts the connections kept).
corvane::host::server::CanvasParts test_parts() {
  corvane::host::server::CanvasParts parts;
  parts.create_project = [](corvane::host::Hub& hub, const corvane::protocol::ClientMessage::CreateProject& asked)
      -> asio::awaitable<std::expected<void, std::string>> {
    if (asked.name == "wait for release") {
      ++HELD;
      co_await released().wait();
      --HELD;
    }
    auto made = co_await hub.projects().create(asked.name, asked.folder, asked.repo);
    if (!made) co_return std::unexpected(made.error().message());
    co_return std::expected<void, std::string>{};
  };
  return parts;
}

// Where the first bridge's probes pass.
const auto PROBES = std::make_shared<corvane::host::testing::ProbeGate>();

// What each bridge can start and how it refuses.
std::vector<std::shared_ptr<corvane::host::testing::PretendBridge>> pretend_bridges() {
  using corvane::protocol::BridgeError;
  using corvane::host::testing::PretendBridge;
  return {
      std::make_shared<PretendBridge>(corvane::host::testing::Behaviour{
          .name = "first", .runtimes = {"claude", "codex", "stuck"}, .gate = PROBES}),
      std::make_shared<PretendBridge>(corvane::host::testing::Behaviour{
          .name = "second", .runtimes = {"claude"}, .start = BridgeError::Busy{"every pane of second is busy"}}),
      std::make_shared<PretendBridge>(corvane::host::testing::Behaviour{
          .name = "down", .runtimes = {"gemini"}, .probe = BridgeError::Unreachable{"down", "pretend:down", "its socket is closed"}}),
  };
}

corvane::host::adapters::Registry fake_adapters() {
  using namespace corvane::host::testing;
  std::vector<corvane::host::adapters::Maker> makers;
  for (const auto& script : {adapter_script("claude", "claude-code"), adapter_script("codex", "codex"),
                             adapter_script("gemini", "gemini")}) {
    makers.push_back([script] { return std::make_unique<FakeAdapter>(script); });
  }
  makers.push_back([] { return std::make_unique<UnregistrableAdapter>("stuck"); });
  return corvane::host::adapters::Registry(std::move(makers));
}

void add_bridge_routes(corvane::host::server::Site& site,
                       const std::vector<std::shared_ptr<corvane::host::testing::PretendBridge>>& bridges) {
  site.routes.get("/test/bridges/{name}/starts", [bridges](Request& request) -> asio::awaitable<Response> {
    for (const auto& bridge : bridges) {
      if (bridge->name() == request.params.at("name")) co_return Response::json(200, corvane::json::to_text(bridge->requests()));
    }
    co_return Response::text(404, "no such bridge\n");
  });
  // ?learn=RUNTIME or ?forget=RUNTIME: what the bridge can start changes.
  site.routes.post("/test/bridges/{name}/runtimes", [bridges](Request& request) -> asio::awaitable<Response> {
    for (const auto& bridge : bridges) {
      if (bridge->name() != request.params.at("name")) continue;
      if (auto runtime = request.query_param("learn")) bridge->learn(std::string(*runtime), true);
      if (auto runtime = request.query_param("forget")) bridge->learn(std::string(*runtime), false);
      co_return Response::text(200, "changed\n");
    }
    co_return Response::text(404, "no such bridge\n");
  }, corvane::host::server::Body::none);
  site.routes.post("/test/probes/shut", [](Request&) -> asio::awaitable<Response> {
    PROBES->shut();
    co_return Response::text(200, "shut\n");
  }, corvane::host::server::Body::none);
  site.routes.post("/test/probes/open", [](Request&) -> asio::awaitable<Response> {
    PROBES->open();
    co_return Response::text(200, "open\n");
  }, corvane::host::server::Body::none);
  site.routes.get("/test/probes/waiting", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(PROBES->waiting()) + "\n");
  });
}

void add_clock_routes(corvane::host::server::Site& site, const std::shared_ptr<corvane::async::TestClock>& clock) {
  site.routes.post("/test/clock/advance", [clock](Request& request) -> asio::awaitable<Response> {
    const auto seconds = std::stol(std::string(request.query_param("seconds").value_or("0")));
    clock->advance(std::chrono::seconds(seconds));
    co_return Response::text(200, "advanced\n");
  }, corvane::host::server::Body::none);
  site.routes.get("/test/clock/sleepers", [clock](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(clock->sleepers()) + "\n");
  });
}

}  // namespace

int main(int argc, char** argv) {
  corvane::log::configure_from_env();
  corvane::host::ServeArgs args;
  bool pretend = false;
  std::shared_ptr<corvane::async::TestClock> clock;
  // The page a program that runs the host gives for a missing web client,
  // answered on every path of the client.
  std::optional<std::string> no_client_page;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--pretend-bridges") {
      pretend = true;
      continue;
    }
    if (option == "--driven-clock") {
      clock = std::make_shared<corvane::async::TestClock>();
      continue;
    }
    if (i + 1 == argc) break;
    const std::string value = argv[++i];
    if (option == "--bind") args.bind = value;
    else if (option == "--data-dir") args.data_dir = value;
    else if (option == "--token") args.token = value;
    else if (option == "--web-dir") args.web_dir = value;
    else if (option == "--host-url") args.host_url = value;
    else if (option == "--no-client-page") no_client_page = value;
  }
  const auto bridges = pretend ? pretend_bridges() : decltype(pretend_bridges()){};
  corvane::host::ServeParts parts{.extend = [bridges, clock](auto& site, const auto&) {
                                    add_test_routes(site);
                                    add_bridge_routes(site, bridges);
                                    if (clock) add_clock_routes(site, clock);
                                  },
                                  .canvas = test_parts()};
  parts.bridges.assign(bridges.begin(), bridges.end());
  if (pretend) parts.hub.adapters = fake_adapters();
  if (clock) parts.hub.clock = clock;
  if (no_client_page && !no_client_page->empty()) {
    parts.no_web_client = {.page = [page = *no_client_page] { return page; }, .on_every_path = true};
  }
  auto outcome = corvane::host::run_serve(args, std::move(parts));
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
