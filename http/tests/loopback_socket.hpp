// Loopback sockets for tests of HTTP clients: a listener on a free port of
// 127.0.0.1, a port that refuses every connection, and a listener whose
// queue is full, so that a connection to it is never made.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corvane/file/descriptor.hpp"

namespace corvane::http::testing {

// A socket bound to a free port of 127.0.0.1, listening with `backlog`
// unless that is negative. Closed when it goes.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int backlog) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (backlog >= 0 && ::listen(fd_.get(), backlog) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return fd_.get(); }
  unsigned short port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  file::Descriptor fd_;
  unsigned short port_ = 0;
};

// A port held bound but not listening, so nothing else takes it and every
// connection to it is refused.
class ClosedPort : public LoopbackSocket {
 public:
  ClosedPort() : LoopbackSocket(-1) {}
};

// A listener whose queue is full never completes a handshake: a client
// waits until its connect limit ends the wait.
class FullListener : public LoopbackSocket {
 public:
  FullListener() : LoopbackSocket(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    for (int i = 0; i < 4; ++i) {
      file::Descriptor filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(std::move(filler));
    }
  }

 private:
  std::vector<file::Descriptor> fillers_;
};

}  // namespace corvane::http::testing
