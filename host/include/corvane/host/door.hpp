// `AtTheDoor`: the guard an agent request holds while the host serves it, so
// the hub can derive a state for sessions that report nothing about
// themselves (see `Hub::settle_door`). Owned by the request's task; not
// copyable; moving it hands the request over.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/host/hub.hpp"

namespace corvane::host {

// A guard an agent request holds while it is served: its arrival and its drop
// each settle the session's state from the door. Dropping it never waits: the
// settle runs as a task of its own on the executor the guard arrived on.
class AtTheDoor {
 public:
  // Counts the request in and settles the session's state.
  static boost::asio::awaitable<AtTheDoor> arrive(std::shared_ptr<Hub> hub, SessionId session, bool asking);

  AtTheDoor(AtTheDoor&& other) noexcept;
  AtTheDoor& operator=(AtTheDoor&&) = delete;
  AtTheDoor(const AtTheDoor&) = delete;
  ~AtTheDoor();

 private:
  AtTheDoor(std::shared_ptr<Hub> hub, SessionId session, bool asking, boost::asio::any_io_executor executor);

  std::shared_ptr<Hub> hub_;  // null once moved from
  SessionId session_;
  bool asking_;
  boost::asio::any_io_executor executor_;
};

}  // namespace corvane::host
