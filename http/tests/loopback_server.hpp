// A small HTTP/1.1 server of the tests' own on 127.0.0.1: one thread per
// connection, each request answered by the test's handler (which writes
// whatever bytes it likes, slowly, partly or not at all) and the connection
// closed after it. With an authority's certificate it speaks TLS.
//
// Safe from any thread. Its end closes every connection and lets every
// handler's pause return at once, so a handler that holds an answer never
// holds a test up.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/http/client.hpp"
#include "loopback_socket.hpp"
#include "test_authority.hpp"

namespace corvane::http::testing {

// A request as the server read it.
struct Seen {
  std::string method;
  std::string target;  // the path and query
  std::vector<Header> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& each : headers) {
      if (each.name == name) return each.value;
    }
    return std::nullopt;
  }
};

// A whole answer with a content-length.
inline std::string answer(int status, std::string_view body, const std::vector<Header>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\nconnection: close\r\n";
  for (const auto& header : headers) out += header.name + ": " + header.value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class LoopbackServer {
 public:
  class Connection {
   public:
    // False once the peer has gone or the server ends.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const long sent = tls_ != nullptr ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }
    // Waits `time`, or until the server ends; false when it ended.
    bool pause(std::chrono::milliseconds time) { return server_.pause(time); }
    // Tells `wait_held` that an answer is held, then waits for the server's end.
    void hold() { server_.hold(); }

   private:
    friend class LoopbackServer;
    Connection(LoopbackServer& server, int fd, SSL* tls) : server_(server), fd_(fd), tls_(tls) {}
    LoopbackServer& server_;
    int fd_;
    SSL* tls_;
  };
  using Handler = std::function<void(const Seen&, Connection&)>;

  explicit LoopbackServer(Handler handler, const TestAuthority* authority = nullptr) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gives up early must not end the test
    if (authority != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (tls_ == nullptr || SSL_CTX_use_certificate(tls_, authority->server_certificate()) != 1 ||
          SSL_CTX_use_PrivateKey(tls_, authority->server_key()) != 1) {
        std::abort();
      }
    }
    acceptor_ = std::thread([this] { accept_all(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    {
      std::scoped_lock lock(mutex_);
      ending_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& each : connections_) each.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  std::string port() const { return std::to_string(listener_.port()); }
  // "http://127.0.0.1:{port}", or https.
  std::string base() const { return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + port(); }

  // The requests read so far, in the order they came.
  std::vector<Seen> seen() const {
    std::scoped_lock lock(mutex_);
    return seen_;
  }
  // Waits (at most `limit`) until a handler holds its answer.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
  }

 private:
  bool pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, time, [&] { return ending_; });
  }
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ending_; });
  }

  void accept_all() {
    while (true) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      std::scoped_lock lock(mutex_);
      if (ending_) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      open_.insert(client);
      connections_.emplace_back([this, client] {
        serve(client);
        std::scoped_lock closing(mutex_);
        open_.erase(client);
        ::close(client);
      });
    }
  }

  void serve(int client) {
    SSL* tls = nullptr;
    if (tls_ != nullptr) {
      tls = SSL_new(tls_);
      SSL_set_fd(tls, client);
      if (SSL_accept(tls) != 1) {  // a client that did not trust the certificate, say
        SSL_free(tls);
        return;
      }
    }
    Connection connection(*this, client, tls);
    if (auto request = read_request(client, tls)) {
      {
        std::scoped_lock lock(mutex_);
        seen_.push_back(*request);
      }
      handler_(*request, connection);
    }
    if (tls != nullptr) {
      SSL_shutdown(tls);
      SSL_free(tls);
    }
  }

  static std::optional<Seen> read_request(int client, SSL* tls) {
    std::string text;
    char chunk[4096];
    const auto more = [&] {
      const long got = tls != nullptr ? SSL_read(tls, chunk, sizeof chunk) : ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      text.append(chunk, static_cast<std::size_t>(got));
      return true;
    };
    std::size_t end;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    Seen seen;
    std::string_view head(text.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto space = first.find(' ');
    seen.method = std::string(first.substr(0, space));
    seen.target = std::string(first.substr(space + 1, first.rfind(' ') - space - 1));
    std::size_t length = 0;
    for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
      const std::size_t start = at + 2;
      const std::size_t next = head.find("\r\n", start);
      const std::string_view line = head.substr(start, next == std::string_view::npos ? std::string_view::npos
                                                                                      : next - start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "content-length") length = std::stoul(std::string(value));
        seen.headers.push_back(Header{std::move(name), std::string(value)});
      }
      at = next;
    }
    while (text.size() < end + 4 + length) {
      if (!more()) return std::nullopt;
    }
    seen.body = text.substr(end + 4, length);
    return seen;
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  LoopbackSocket listener_{16};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool ending_ = false;
  std::size_t held_ = 0;
  std::set<int> open_;
  std::vector<Seen> seen_;
  std::vector<std::thread> connections_;
};

}  // namespace corvane::http::testing
