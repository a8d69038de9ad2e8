// `Published`: one server message as it leaves the hub's broadcast channel.
// Every subscriber receives the same shared `Published`, and its JSON text is
// written once, by whichever subscriber first asks for it, so a message fanned
// out to many clients is serialized once and its bytes are shared.
// Immutable once made, apart from that one lazy write; safe on any thread.
#pragma once

#include <mutex>
#include <string>

#include "corvane/protocol/message.hpp"

namespace corvane::host {

class Published {
 public:
  explicit Published(protocol::ServerMessage message) : message_(std::move(message)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const protocol::ServerMessage& message() const { return message_; }
  // The message's compact JSON text, written on the first call.
  const std::string& text() const;

 private:
  protocol::ServerMessage message_;
  mutable std::once_flag written_;
  mutable std::string text_;  // set once, under written_
};

}  // namespace corvane::host
