// A host with a few routes of its own beside the real ones, for the serving
// tests: a typed JSON route, a compressed route, a long wait, a WebSocket
// echo and a mount behind the token. Takes --bind, --data-dir, --token and
// --web-dir like `corvane serve`.
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/host/server/upgrade.hpp"
#include "corvane/log/log.hpp"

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
  routes.mount("/mcp", corvane::host::server::guarded_mount(site.config, [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(200, "mounted " + request.path + "\n");
  }));
}

// The hub's own project creation, except that a project named "wait for
// release" keeps its connection busy until POST /test/release, so that
// broadcasts pile up behind it.
corvane::host::server::CanvasParts test_parts() {
  corvane::host::server::CanvasParts parts;
  parts.create_project = [](corvane::host::Hub& hub, const corvane::protocol::ClientMessage::CreateProject& asked)
      -> asio::awaitable<std::expected<void, std::string>> {
    if (asked.name == "wait for release") co_await released().wait();
    auto made = co_await hub.create_project(asked.name, asked.folder, asked.repo);
    if (!made) co_return std::unexpected(made.error().message());
    co_return std::expected<void, std::string>{};
  };
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::log::configure_from_env();
  corvane::host::ServeArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--bind") args.bind = value;
    else if (option == "--data-dir") args.data_dir = value;
    else if (option == "--token") args.token = value;
    else if (option == "--web-dir") args.web_dir = value;
    else if (option == "--host-url") args.host_url = value;
  }
  corvane::host::ServeParts parts{.extend = [](auto& site, const auto&) { add_test_routes(site); },
                                  .canvas = test_parts()};
  auto outcome = corvane::host::run_serve(args, std::move(parts));
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
