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
// settle runs as a task of its own on the executor the guard arrived on. A
// caller that holds the host lock anyway arrives and leaves under it instead,
// so that the door costs no turn of the lock of its own.
class AtTheDoor {
 public:
  // Counts the request in and settles the session's state.
  static boost::asio::awaitable<AtTheDoor> arrive(std::shared_ptr<Hub> hub, SessionId session, bool asking);
  // The same for a caller that holds the host lock: the settle goes into
  // `effects`, for the caller's own `Hub::settle`. A dropped guard settles on
  // `executor`.
  static AtTheDoor arrive_holding(std::shared_ptr<Hub> hub, host_core::Host& host, host_core::Effects& effects,
                                  SessionId session, bool asking, boost::asio::any_io_executor executor);
  // Ends the call now, with the host lock held: the settle goes into
  // `effects`; the guard then holds nothing and its drop does nothing more.
  void leave_holding(host_core::Host& host, host_core::Effects& effects);

  AtTheDoor(AtTheDoor&& other) noexcept;
  AtTheDoor& operator=(AtTheDoor&&) = delete;
  AtTheDoor(const AtTheDoor&) = delete;
  ~AtTheDoor();

 private:
  AtTheDoor(std::shared_ptr<Hub> hub, SessionId session, bool asking, boost::asio::any_io_executor executor);

  // Takes the request's count off the session's door entry.
  void count_out();

  std::shared_ptr<Hub> hub_;  // null once moved from or left
  SessionId session_;
  bool asking_;
  boost::asio::any_io_executor executor_;
};

}  // namespace corvane::host
