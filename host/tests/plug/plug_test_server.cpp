// The host with a few routes of its own for the plug tests and benchmark: they
// ask a plugged machine through the hub as the host's own folder views do, and
// show what the hub broadcast. Takes the options of `corvane serve` (--bind,
// --data-dir, --token) and, before serving, `--project NAME=FOLDER` records a
// project with that folder in the data directory.
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/blocking.hpp"
#include "corvane/core/store.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/log/log.hpp"
#include "corvane/plug/wire.hpp"

namespace {

namespace asio = boost::asio;
using corvane::host::Hub;
using corvane::host::server::Request;
using corvane::host::server::Response;
using corvane::protocol::MachineId;

// Runs `operation(machine)` on the blocking pool for the machine the path names;
// 404 for a machine the hub does not hold.
template <class Operation>
asio::awaitable<Response> on_machine(const std::shared_ptr<Hub>& hub, Request& request, Operation operation) {
  auto machine = hub->machines().machine_of(MachineId(request.params.at("machine")));
  if (!machine) co_return Response::text(404, machine.error() + "\n");
  auto job = [machine = *machine, operation] { return operation(*machine); };
  auto answer = co_await corvane::async::run_blocking(hub->blocking, "the ask did not finish", std::move(job));
  if (!answer) co_return Response::text(500, answer.error().message + "\n");
  co_return Response::json(200, *answer);
}

// What the hub broadcast since the server started, as JSON texts in order.
struct Heard {
  std::mutex mutex;
  corvane::async::Subscription<corvane::host::Published> subscription;  // guarded by mutex
  std::vector<std::string> texts;                                       // guarded by mutex

  explicit Heard(Hub& hub) : subscription(hub.messages.subscribe()) {}
  std::string all() {
    std::lock_guard lock(mutex);
    while (auto received = subscription.try_receive()) {
      texts.push_back(*received ? (**received)->text() : std::string(R"({"lagged":true})"));
    }
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    return out + "]";
  }
};

void add_plug_test_routes(corvane::host::server::Site& site, const std::shared_ptr<Hub>& hub) {
  using corvane::json::to_text;
  auto& routes = site.routes;
  routes.get("/test/plugged/{machine}/find", [hub](Request& request) -> asio::awaitable<Response> {
    const std::string query(request.query_param("query").value_or(""));
    auto find = [query](corvane::host_core::Machine& machine) { return to_text(machine.find_files("/", query, 10)); };
    co_return co_await on_machine(hub, request, std::move(find));
  });
  routes.get("/test/plugged/{machine}/list", [hub](Request& request) -> asio::awaitable<Response> {
    std::optional<std::string> path;
    if (auto given = request.query_param("path")) path = std::string(*given);
    auto list = [path](corvane::host_core::Machine& machine) {
      auto listed = machine.list_directory(path);
      return listed ? to_text(*listed) : to_text(listed.error().message());
    };
    co_return co_await on_machine(hub, request, std::move(list));
  });
  routes.get("/test/plugged/{machine}/probe/{bridge}", [hub](Request& request) -> asio::awaitable<Response> {
    const auto bridge = std::stoul(request.params.at("bridge"));
    auto probe = [bridge](corvane::host_core::Machine& machine) {
      auto bridges = machine.bridges();
      if (bridge >= bridges.size()) return std::string(R"("no such bridge")");
      return to_text(bridges[bridge]->probe());
    };
    co_return co_await on_machine(hub, request, std::move(probe));
  });
  routes.get("/test/machines", [hub](Request&) -> asio::awaitable<Response> {
    auto ids = hub->machines().plugged.with([](const auto& machines) {
      std::vector<std::string> held;
      for (const auto& [id, machine] : machines) held.push_back(id.text());
      return held;
    });
    co_return Response::json(200, to_text(ids));
  });
  auto heard = std::make_shared<Heard>(*hub);
  routes.get("/test/messages", [heard](Request&) -> asio::awaitable<Response> {
    co_return Response::json(200, heard->all());
  });
}

// Records a project named `name` whose folder is `folder`.
bool record_project(const std::string& data_dir, const std::string& name, const std::string& folder) {
  namespace protocol = corvane::protocol;
  auto store = corvane::core::Store::open(data_dir, protocol::ProjectId::mint(), std::nullopt);
  if (!store) return false;
  using Op = protocol::WorkspaceOp;
  auto applied = store->apply_ops(protocol::Actor::human("test"),
                                  {Op::SetProjectName{.name = name}, Op::SetProjectContext{.path = folder}});
  return applied.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  corvane::log::configure_from_env();
  corvane::host::ServeArgs args;
  std::vector<std::pair<std::string, std::string>> projects;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--bind") args.bind = value;
    else if (option == "--data-dir") args.data_dir = value;
    else if (option == "--token") args.token = value;
    else if (option == "--project") projects.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
  }
  for (const auto& [name, folder] : projects) {
    if (!args.data_dir || !record_project(*args.data_dir, name, folder)) {
      std::cerr << "error: could not record the project " << name << "\n";
      return 1;
    }
  }
  auto outcome = corvane::host::run_serve(args, {.extend = add_plug_test_routes});
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
