#include "corvane/websocket/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "../../http/tests/test_authority.hpp"
#include "peer.hpp"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::WebSocketPeer;

// Runs `work` on a loop of its own until it ends.
template <class T>
T run(std::function<boost::asio::awaitable<T>()> work) {
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, work(), boost::asio::use_future);
  loop.run();
  return done.get();
}

Request to(const WebSocketPeer& peer, std::string scheme = "ws", std::string path = "/ws") {
  auto address = address_of(scheme + "://" + peer.authority() + path);
  EXPECT_TRUE(address);
  return Request{.address = *address};
}

std::string describe(const std::optional<Address>& address) {
  if (!address) return "none";
  return (address->secure ? "secure " : "plain ") + address->host + " " + address->port + " " + address->host_header +
         " " + address->target;
}

TEST(Address, WhatIsDialled) {
  struct Case {
    const char* url;
    const char* dialled;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4517/ws", "plain 127.0.0.1 4517 127.0.0.1:4517 /ws"},
      {"wss://cloud.example/ws", "secure cloud.example 443 cloud.example /ws"},
      {"ws://host.example/base/ws?x=1", "plain host.example 80 host.example /base/ws?x=1"},
      {"ws://[::1]:9", "plain ::1 9 [::1]:9 /"},
      {"http://host.example/ws", "none"},
      {"wss:///ws", "none"},
      {"host.example", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(address_of(c.url)), c.dialled) << c.url;
}

TEST(Address, WhatNamesThisComputer) {
  for (const char* host : {"localhost", "LocalHost", "a.localhost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback(host)) << host;
  }
  for (const char* host : {"cloud.example", "localhost.example", "128.0.0.1", "10.0.0.1", "::2", "[::1]", ""}) {
    EXPECT_FALSE(is_loopback(host)) << host;
  }
  EXPECT_TRUE(header_value("Bearer a\tb"));
  for (const char* text : {"a\nb", "a\rb", "a\x7f"}) EXPECT_FALSE(header_value(text)) << text;
}

TEST(Dial, TheUpgradeCarriesTheHeadersAndMessagesGoBothWays) {
  std::promise<std::string> seen;
  WebSocketPeer peer([&](Peer& side) {
    seen.set_value(side.target() + " " + side.header("authorization") + " " + side.header("user-agent"));
    auto heard = side.listen();
    side.say("echo " + heard.value_or("nothing"));
    side.say("raw", true);
    side.close();
  });
  auto request = to(peer);
  request.headers = {{"authorization", "Bearer s3cret"}};
  request.user_agent = "corvane-test";
  const auto told = run<std::vector<std::string>>([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto dialled = co_await dial(request);
    if (!dialled) co_return std::vector<std::string>{"dial failed: " + dialled.error().text};
    auto& line = **dialled;
    std::vector<std::string> told;
    if (auto failed = co_await line.send("hello")) told.push_back("send failed: " + *failed);
    for (int i = 0; i < 3; ++i) {
      auto heard = co_await line.hear();
      told.push_back(std::to_string(static_cast<int>(heard.kind)) + " " + heard.text);
    }
    co_return told;
  });
  EXPECT_EQ(seen.get_future().get(), "/ws Bearer s3cret corvane-test");
  EXPECT_EQ(told, (std::vector<std::string>{"0 echo hello", "1 raw", "2 "}));
}

TEST(Dial, ATurnedAwayUpgradeSaysItsStatus) {
  WebSocketPeer peer([](Peer&) {}, [](const Peer&) { return 401; });
  const auto dialled = run<DialError>([&]() -> boost::asio::awaitable<DialError> {
    auto dialled = co_await dial(to(peer));
    co_return dialled ? DialError{} : dialled.error();
  });
  EXPECT_EQ(dialled, (DialError{"the host answered 401 Unauthorized", 401}));
}

TEST(Dial, AHeaderValueThatWouldEndTheHeaderIsNeverSent) {
  WebSocketPeer peer([](Peer&) {});
  auto request = to(peer);
  request.headers = {{"authorization", "Bearer a\r\nx-evil: 1"}};
  const auto dialled = run<DialError>([&]() -> boost::asio::awaitable<DialError> {
    auto dialled = co_await dial(request);
    co_return dialled ? DialError{} : dialled.error();
  });
  EXPECT_EQ(dialled.text, "the authorization header is not a header value");
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Dial, AReadGivesWayToATimer) {
  WebSocketPeer peer([](Peer& side) { (void)side.listen(); });
  const auto start = std::chrono::steady_clock::now();
  const auto heard = run<std::string>([&]() -> boost::asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto dialled = co_await dial(to(peer));
    if (!dialled) co_return "dial failed";
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    auto raced = co_await ((*dialled)->hear() || timer.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 1 ? "the timer" : "a message";
  });
  EXPECT_EQ(heard, "the timer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the read was cancelled";
}

class Secure : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("websocket-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    authority_ = std::make_unique<http::testing::TestAuthority>(directory_ / "authority.pem");
    tls_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls_->native_handle(), authority_->server_certificate());
    SSL_CTX_use_PrivateKey(tls_->native_handle(), authority_->server_key());
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(directory_);
  }

  std::string talk(const WebSocketPeer& peer, const std::string& host) {
    auto address = address_of("wss://" + host + ":" + std::to_string(peer.port()) + "/ws");
    return run<std::string>([request = Request{.address = *address}]() -> boost::asio::awaitable<std::string> {
      auto dialled = co_await dial(request);
      if (!dialled) co_return "failed";
      auto heard = co_await (*dialled)->hear();
      co_return heard.text;
    });
  }

  std::filesystem::path directory_;
  std::unique_ptr<http::testing::TestAuthority> authority_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

TEST_F(Secure, OnlyAnAuthorityTheSystemTrustsCounts) {
  WebSocketPeer peer([](Peer& side) { side.say("over tls"); }, {}, tls_);
  EXPECT_EQ(talk(peer, "127.0.0.1"), "failed") << "an authority nobody trusts";
  ::setenv("SSL_CERT_FILE", (directory_ / "authority.pem").c_str(), 1);
  EXPECT_EQ(talk(peer, "127.0.0.1"), "over tls");
  EXPECT_EQ(talk(peer, "localhost"), "over tls");
}

}  // namespace
}  // namespace corvane::websocket
