// `Transcripts`: the transcripts of agent sessions, as their runtime adapters
// find and read them: a session bound in a project gets the link to its
// transcript recorded there, and a client reads that transcript a page at a
// time.
//
// One per hub, made with it and living as long as it (`Hub::transcripts`);
// not copyable. Safe on any thread; the adapters run on the hub's blocking
// pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host {

class Hub;

// The entries of one transcript page.
inline constexpr std::size_t kTranscriptPage = 40;

class Transcripts {
 public:
  // `hub` owns the service and outlives it.
  explicit Transcripts(Hub& hub) : hub_(hub) {}
  Transcripts(const Transcripts&) = delete;
  Transcripts& operator=(const Transcripts&) = delete;

  // Records the transcript link of a session just bound in the project, when
  // the host core wants one and the session's runtime adapter finds it.
  boost::asio::awaitable<void> link(protocol::ProjectId project, protocol::SessionId session);
  // One page of the session's transcript as the "transcript" message, with
  // every failure told by its status.
  boost::asio::awaitable<protocol::ServerMessage> page(protocol::ProjectId project, protocol::SessionId session,
                                                       std::optional<std::string> before);

 private:
  Hub& hub_;
};

}  // namespace corvane::host
