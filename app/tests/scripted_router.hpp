// A router and setup-attempt service of our own on a loopback port, scripted per test: each
// method and path answers from its own list of replies in order (the last one standing for
// every request after it), and every request is kept for the test to read. A reply can
// also stall (the request is read and nothing is said until the server ends) or close the
// connection without a word. With a test authority it speaks https.
//
// Served by the HTTP kit's loopback server of its tests. Safe from any thread.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../http/tests/loopback_server.hpp"

namespace corvane::app::testing {

class ScriptedRouter {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;  // say nothing until the server ends
    bool close = false;  // close the connection without a word
  };
  using Request = http::testing::Seen;

  explicit ScriptedRouter(const http::testing::TestAuthority* authority = nullptr)
      : server_([this](const Request& request, http::testing::LoopbackServer::Connection& connection) {
          answer(request, connection);
        }, authority) {}

  // "http://127.0.0.1:{port}", or https.
  std::string base() const { return server_.base(); }

  // The replies of `method` on `target`, in order; the last stands for every later request.
  void script(const std::string& method, const std::string& target, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[method + " " + target] = Script{std::move(replies), 0};
  }

  std::vector<Request> requests() const { return server_.seen(); }
  // The requests as "METHOD target", in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> asked;
    for (const auto& request : server_.seen()) asked.push_back(request.method + " " + request.target);
    return asked;
  }

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t taken = 0;
  };

  void answer(const Request& request, http::testing::LoopbackServer::Connection& connection) {
    Reply reply{500, R"({"error":"nothing was scripted for this request"})"};
    {
      std::lock_guard lock(mutex_);
      auto found = scripts_.find(request.method + " " + request.target);
      if (found != scripts_.end() && !found->second.replies.empty()) {
        auto& script = found->second;
        reply = script.replies[std::min(script.taken++, script.replies.size() - 1)];
      }
    }
    if (reply.close) return;
    if (reply.stall) return connection.hold();
    connection.send(http::testing::answer(reply.status, reply.body, {{"content-type", "application/json"}}));
  }

  std::mutex mutex_;
  std::map<std::string, Script> scripts_;  // guarded by mutex_
  // Last: it ends, and with it every handler, before the scripts go.
  http::testing::LoopbackServer server_;
};

}  // namespace corvane::app::testing
