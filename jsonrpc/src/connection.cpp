/*
 * Pairs outgoing requests with their answers through a map from id to callback. `request` fills
 * the map, while `handle` and `close` take callbacks out of it, under the lock, before calling
 * them. Incoming texts are split by `receive` and passed on one message at a time. Everything
 * outgoing passes through `send`, which drops it once the connection is closed.
 */
#include "corvane/jsonrpc/connection.hpp"

#include <utility>
#include <vector>

namespace corvane::jsonrpc {

Connection::Connection(Send send, Handlers handlers) : send_(std::move(send)), handlers_(std::move(handlers)) {}

Id Connection::request(std::string_view method, std::optional<json::Value> params, Answered answered) {
  Id id;
  std::optional<std::string> closing;
  {
    std::scoped_lock lock(mutex_);
    id = Id(next_id_++);
    if (closed_) {
      closing = *closed_;
    } else {
      // Stored before the request is sent, because the answer may arrive on another thread before
      // `send` returns.
      open_.emplace(id, std::move(answered));
    }
  }
  if (closing) {
    // `answered` is still whole here: it is moved from only on the open path.
    answered(std::unexpected(Failure{Error{internal_error, std::move(*closing), std::nullopt}, true}));
    return id;
  }
  send(Request{id, std::string(method), std::move(params)});
  return id;
}

void Connection::notify(std::string_view method, std::optional<json::Value> params) {
  send(Notification{std::string(method), std::move(params)});
}

void Connection::respond(const Id& id, json::Value result) { send(Response{id, std::move(result)}); }

void Connection::refuse(const Id& id, Error error) { send(Response{id, std::unexpected(std::move(error))}); }

void Connection::reject(const Unreadable& unreadable) { send(unreadable.answer()); }

void Connection::send(const Message& message) {
  {
    // The lock covers only the check, so a transport that calls back into the connection from
    // `send_` does not deadlock.
    std::scoped_lock lock(mutex_);
    if (closed_) return;
  }
  send_(write(message));
}

void Connection::receive(std::string_view text) {
  Incoming incoming = read(text);
  for (auto& message : incoming.messages) {
    if (!message) {
      reject(message.error());
      continue;
    }
    handle(std::move(*message));
  }
}

void Connection::handle(Message message) {
  if (auto* response = std::get_if<Response>(&message)) {
    Answered answered;
    {
      std::scoped_lock lock(mutex_);
      // An answer with a null id matches nothing and counts as stray, as does a second answer to
      // one request, whose entry the first has erased.
      auto found = response->id ? open_.find(*response->id) : open_.end();
      if (found == open_.end()) {
        ++strays_;
        return;
      }
      answered = std::move(found->second);
      open_.erase(found);
    }
    if (response->outcome) {
      answered(std::move(*response->outcome));
    } else {
      answered(std::unexpected(Failure{std::move(response->outcome.error()), false}));
    }
    return;
  }
  if (auto* request = std::get_if<Request>(&message)) {
    if (!handlers_.request) return refuse(request->id, Error::no_method(request->method));
    return handlers_.request(std::move(*request));
  }
  if (handlers_.notification) handlers_.notification(std::get<Notification>(std::move(message)));
}

void Connection::close(std::string reason) {
  std::map<Id, Answered> open;
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return;
    closed_ = reason;
    // Emptying the map in the same locked step that sets `closed_` means a racing request is
    // either swapped out here or sees the closing, and no callback runs twice.
    open.swap(open_);
  }
  for (auto& [id, answered] : open) {
    answered(std::unexpected(Failure{Error{internal_error, reason, std::nullopt}, true}));
  }
}

bool Connection::closed() const {
  std::scoped_lock lock(mutex_);
  return closed_.has_value();
}

std::size_t Connection::waiting() const {
  std::scoped_lock lock(mutex_);
  return open_.size();
}

std::uint64_t Connection::stray_answers() const {
  std::scoped_lock lock(mutex_);
  return strays_;
}

}  // namespace corvane::jsonrpc
