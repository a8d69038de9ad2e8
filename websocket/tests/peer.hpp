// A WebSocket peer of the tests' own on 127.0.0.1: each connection is
// accepted on a thread of its own and handed, once upgraded, to the test's
// script, which says and reads what it likes. With an authority's
// certificate it speaks TLS. A script may also turn the upgrade away.
//
// Its end closes the listener and every connection, and joins the threads.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;

// What a script talks through, plain or secure alike.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void say(const std::string& text, bool binary = false) = 0;
  // The next text; none once the other side closed or the read failed.
  virtual std::optional<std::string> listen() = 0;
  // Whether the last listen that found none ended on the other side's
  // closing handshake, rather than on the socket's end or a failure.
  virtual bool heard_close() const = 0;
  virtual void close() = 0;
  // The upgrade request's header `name`, empty when it has none.
  std::string header(const std::string& name) const {
    auto found = upgrade.find(name);
    return found == upgrade.end() ? std::string() : std::string(found->value());
  }
  std::string target() const { return std::string(upgrade.target()); }

  beast::http::request<beast::http::string_body> upgrade;
};

template <class Stream>
class PeerOf final : public Peer {
 public:
  explicit PeerOf(ws::stream<Stream>& socket) : socket_(socket) {}
  void say(const std::string& text, bool binary) override {
    beast::error_code ignored;
    socket_.binary(binary);
    socket_.write(asio::buffer(text), ignored);
  }
  std::optional<std::string> listen() override {
    beast::flat_buffer buffer;
    beast::error_code failed;
    socket_.read(buffer, failed);
    if (failed) {
      heard_close_ = failed == ws::error::closed;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  bool heard_close() const override { return heard_close_; }
  void close() override {
    beast::error_code ignored;
    socket_.close(ws::close_code::normal, ignored);
  }

 private:
  ws::stream<Stream>& socket_;
  bool heard_close_ = false;
};

class WebSocketPeer {
 public:
  using Script = std::function<void(Peer&)>;
  // A status to answer the upgrade with instead of taking it; 0 takes it.
  using Gate = std::function<int(const Peer&)>;

  // `tls` (a server context with its certificate) makes it speak TLS.
  explicit WebSocketPeer(Script script, Gate gate = {}, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : script_(std::move(script)), gate_(std::move(gate)), tls_(std::move(tls)), acceptor_(loop_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept(); });
  }
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;
  ~WebSocketPeer() {
    beast::error_code ignored;
    {
      // Under the lock that `accept` keeps a connection under: each kept
      // before this is shut down here, and one accepted after it is not kept.
      std::lock_guard lock(mutex_);
      ending_ = true;
      for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Shutting the listener down wakes the accept that waits on it; closing it would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    for (auto& thread : threads_) thread.join();
    acceptor_.close(ignored);
  }

  unsigned short port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(loop_);
      beast::error_code failed;
      acceptor_.accept(*socket, failed);
      if (failed) return;
      std::lock_guard lock(mutex_);
      if (ending_) return;  // the socket closes as it goes
      ++connections_;
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    if (!tls_) {
      ws::stream<tcp::socket&> stream(socket);
      converse(stream, socket);
      return;
    }
    asio::ssl::stream<tcp::socket&> secured(socket, *tls_);
    beast::error_code failed;
    secured.handshake(asio::ssl::stream_base::server, failed);
    if (failed) return;
    ws::stream<asio::ssl::stream<tcp::socket&>&> stream(secured);
    converse(stream, secured);
  }

  template <class Stream, class Raw>
  void converse(ws::stream<Stream>& stream, Raw& raw) {
    PeerOf<Stream> peer(stream);
    beast::flat_buffer buffer;
    beast::error_code failed;
    beast::http::read(raw, buffer, peer.upgrade, failed);
    if (failed) return;
    if (int status = gate_ ? gate_(peer) : 0; status != 0) {
      beast::http::response<beast::http::string_body> refusal{static_cast<beast::http::status>(status), 11};
      refusal.body() = "no";
      refusal.prepare_payload();
      beast::http::write(raw, refusal, failed);
      return;
    }
    stream.accept(peer.upgrade, failed);
    if (failed) return;
    script_(peer);
  }

  Script script_;
  Gate gate_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context loop_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  bool ending_ = false;  // guarded by mutex_
  std::atomic<int> connections_ = 0;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // guarded by mutex_
  std::vector<std::thread> threads_;                   // guarded by mutex_
  std::thread accepting_;
};

}  // namespace corvane::websocket::testing
