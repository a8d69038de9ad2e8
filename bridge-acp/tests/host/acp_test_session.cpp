// One agent session of the fake ACP agent beside a real host, for the
// process tests (relay_serve_test.py) and the benchmark: the host does not
// build bridges itself yet, and the session's relay only needs the host's
// agent API. Usage:
//   corvane_acp_test_session HOST_URL SESSION PROJECT FOLDER SCENE
// with the host's token in CORVANE_TOKEN when it has one. It prints one JSON
// line per event ({"event": ...}), then reads commands, one a line:
//   deliver TEXT   (TEXT a JSON string) answered {"delivered": true} or
//                  {"delivered": false, "refusal": sentence}
//   stop           stops the session and ends once it is gone
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "../fake_peer.hpp"
#include "corvane/log/log.hpp"

using namespace corvane;
using namespace corvane::bridge_acp;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
  std::scoped_lock lock(out_mutex);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: corvane_acp_test_session HOST_URL SESSION PROJECT FOLDER SCENE\n";
    return 2;
  }
  log::configure_from_env();
  Launch launch = testing::fake_launch(argv[5], argv[4], argv[1]);
  launch.session = protocol::SessionId(argv[2]);
  launch.project = protocol::ProjectId(argv[3]);
  const char* token = std::getenv("CORVANE_TOKEN");
  launch.token = token != nullptr && *token != '\0' ? std::optional<std::string>(token) : std::nullopt;
  auto sink = std::make_shared<Sink>();
  sink->set([](protocol::BridgeEvent event) {
    say(R"({"word":)" + json::to_text(testing::word(event)) + R"(,"event":)" + json::to_text(event) + "}");
  });
  auto opened = bridge_acp::launch(launch, sink);
  if (!opened) {
    say(R"({"refused":)" + json::to_text(opened.error().message()) + "}");
    return 1;
  }
  auto shared = opened->first;
  say(R"({"started":)" + json::to_text(opened->second) + "}");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("deliver ")) {
      auto text = json::from_text<std::string>(line.substr(8));
      auto delivered = shared->deliver(text.value_or(""));
      say(delivered ? R"({"delivered":true})"
                    : R"({"delivered":false,"refusal":)" + json::to_text(delivered.error().message()) + "}");
    } else if (line == "stop") {
      break;
    }
  }
  shared->stop();
  for (int i = 0; i < 500 && !shared->is_gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
