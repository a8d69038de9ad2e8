/*
 * Turns JSON-RPC texts into typed messages and back. Reading parses the text and then sorts each
 * value into a request, a notification or a response; what fits none becomes an Unreadable with
 * the error to answer with and, where one could be read, the id. A batch yields one entry per
 * item, so a bad item spoils none of the others. Writing uses one routine for lone messages and
 * batches alike.
 */
#include "corvane/jsonrpc/message.hpp"

#include <utility>

#include "corvane/json/counting.hpp"
#include "corvane/json/json.hpp"

namespace corvane::jsonrpc {
namespace {

Unreadable invalid(std::optional<Id> id, std::string sentence) {
  return Unreadable{std::move(id), Error{invalid_request, std::move(sentence), std::nullopt}};
}

// The id member as read: absent, null, or an id; a number with a fraction,
// a boolean, an object or an array is no id.
std::expected<std::optional<Id>, Unreadable> id_of(const json::Value* id) {
  // Absent and null look the same from here on; message_of asks the object again where the two
  // must differ.
  if (id == nullptr || id->is_null()) return std::nullopt;
  if (id->is_string()) return Id(id->as_string());
  if (id->kind() == json::Value::Kind::integer) return Id(id->as_int64());
  return std::unexpected(invalid(std::nullopt, "the id is neither an integer nor a text"));
}

std::expected<Error, Unreadable> error_of(const json::Value& error, const std::optional<Id>& id) {
  const json::Value* code = error.find("code");
  const json::Value* message = error.find("message");
  if (code == nullptr || code->kind() != json::Value::Kind::integer || message == nullptr ||
      !message->is_string()) {
    return std::unexpected(invalid(id, "the error is not an object with an integer code and a text message"));
  }
  Error out{code->as_int64(), message->as_string(), std::nullopt};
  // A `data` member that is null is still kept, as a JSON null, and so is written back.
  if (const json::Value* data = error.find("data")) out.data = *data;
  return out;
}

// The order of the checks decides the answer. The id is read first so that later refusals can name
// it, and a `method` settles the kind before `result` or `error` is looked at.
std::expected<Message, Unreadable> message_of(json::Value value) {
  if (!value.is_object()) return std::unexpected(invalid(std::nullopt, "a message is a JSON object"));
  json::Object& object = value.as_object();
  auto id = id_of(object.find("id"));
  if (!id) return std::unexpected(std::move(id.error()));
  const json::Value* version = object.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return std::unexpected(invalid(*id, "the member \"jsonrpc\" must be \"2.0\""));
  }
  if (json::Value* method = object.find("method")) {
    if (!method->is_string()) return std::unexpected(invalid(*id, "the method is not a text"));
    std::optional<json::Value> params;
    if (json::Value* given = object.find("params")) {
      if (!given->is_object() && !given->is_array()) {
        return std::unexpected(invalid(*id, "the params are neither an object nor an array"));
      }
      params = std::move(*given);
    }
    // `*id` is empty both for an absent id and for a null one, but the first makes a notification
    // and the second is refused, so presence is looked up anew.
    const bool has_id = object.find("id") != nullptr;
    if (!has_id) return Notification{std::move(method->as_string()), std::move(params)};
    if (!*id) return std::unexpected(invalid(std::nullopt, "a request's id is not null"));
    return Request{std::move(**id), std::move(method->as_string()), std::move(params)};
  }
  json::Value* result = object.find("result");
  const json::Value* error = object.find("error");
  // Equal sides mean that both are missing or both are there. A `"result":null` counts as there,
  // since the lookup finds a member holding null.
  if ((result == nullptr) == (error == nullptr)) {
    return std::unexpected(invalid(*id, "a message has a method, or exactly one of a result and an error"));
  }
  // Only a missing id is refused; a null one passes, as in the error answer to a text whose id
  // could not be read.
  if (object.find("id") == nullptr) return std::unexpected(invalid(std::nullopt, "a response has an id"));
  if (result != nullptr) return Response{std::move(*id), std::move(*result)};
  auto failure = error_of(*error, *id);
  if (!failure) return std::unexpected(std::move(failure.error()));
  return Response{std::move(*id), std::unexpected(std::move(*failure))};
}

// What a text that holds no message to be read alone was.
Incoming lone(Unreadable unreadable) {
  // `batch` is left at its default so that read_message hands on this refusal rather than its own
  // about batches.
  Incoming incoming;
  incoming.messages.emplace_back(std::unexpected(std::move(unreadable)));
  return incoming;
}

Unreadable not_json(const json::Error& error) {
  return Unreadable{std::nullopt, Error{parse_error, "the text is not JSON: " + error.message, std::nullopt}};
}

Unreadable too_many(std::size_t batch_limit) {
  return invalid(std::nullopt,
                 "a batch holds at most " + std::to_string(batch_limit) + " messages; this one holds more");
}

// Whether `text` may be a batch of more than `limit` messages: it opens an
// array, and is long enough to hold that many, each of a byte and a comma.
bool may_hold_more(std::string_view text, std::size_t limit) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '[') return false;
  // The division drops the odd byte of the closing bracket: "[1,1,1]" has 7 bytes, so at most 3
  // messages, and is counted for a limit of 2 but not for one of 3. A false alarm costs only the
  // counting.
  return limit < (text.size() - first) / 2;
}

void write_id(json::Writer& out, const std::optional<Id>& id) {
  if (!id) return out.null();
  if (const auto* number = std::get_if<std::int64_t>(&*id)) return out.integer(*number);
  out.string(std::get<std::string>(*id));
}

// The members go out in a fixed order, and absent params or data are left out rather than written
// as null; the tests compare whole texts and rely on both.
void write_one(json::Writer& out, const Message& message) {
  out.begin_object();
  out.key("jsonrpc");
  out.string("2.0");
  if (const auto* request = std::get_if<Request>(&message)) {
    out.key("id");
    write_id(out, request->id);
    out.key("method");
    out.string(request->method);
    if (request->params) {
      out.key("params");
      out.value(*request->params);
    }
  } else if (const auto* notification = std::get_if<Notification>(&message)) {
    out.key("method");
    out.string(notification->method);
    if (notification->params) {
      out.key("params");
      out.value(*notification->params);
    }
  } else {
    const auto& response = std::get<Response>(message);
    out.key("id");
    write_id(out, response.id);
    if (response.outcome) {
      out.key("result");
      out.value(*response.outcome);
    } else {
      const Error& error = response.outcome.error();
      out.key("error");
      out.begin_object();
      out.key("code");
      out.integer(error.code);
      out.key("message");
      out.string(error.message);
      if (error.data) {
        out.key("data");
        out.value(*error.data);
      }
      out.end_object();
    }
  }
  out.end_object();
}

}  // namespace

// A text id is quoted and a number is not, so that 7 and "7" stay apart where ids are shown.
std::string Id::text() const {
  if (const auto* number = std::get_if<std::int64_t>(this)) return std::to_string(*number);
  std::string out;
  json::append_quoted(out, std::get<std::string>(*this));
  return out;
}

std::string Error::text() const { return message + " (code " + std::to_string(code) + ")"; }

Error Error::no_method(std::string_view method) {
  return Error{method_not_found, "the method " + std::string(method) + " is not served", std::nullopt};
}

// Each path puts at least one entry into `messages`; read_message relies on that when it takes the
// front.
Incoming read(std::string_view text, std::size_t batch_limit) {
  if (may_hold_more(text, batch_limit)) {
    // Counted as it is read, so that a long batch is refused before it is
    // laid out whole; the counting fails where reading would.
    auto count = json::outer_array_size(text);
    if (!count) return lone(not_json(count.error()));
    if (*count > batch_limit) return lone(too_many(batch_limit));
  }
  auto parsed = json::parse(text);
  if (!parsed) return lone(not_json(parsed.error()));
  if (!parsed->is_array()) {
    Incoming incoming;
    incoming.messages.push_back(message_of(std::move(*parsed)));
    return incoming;
  }
  json::Array& items = parsed->as_array();
  if (items.empty()) return lone(invalid(std::nullopt, "a batch holds at least one message"));
  if (items.size() > batch_limit) return lone(too_many(batch_limit));
  Incoming incoming;
  incoming.batch = true;
  incoming.messages.reserve(items.size());
  // An item that is no message takes its place in the list as an Unreadable, so the entries keep
  // the order and number of the items.
  for (json::Value& item : items) incoming.messages.push_back(message_of(std::move(item)));
  return incoming;
}

// An array is refused here even when it holds a single message; an empty one was already turned
// into a refusal by read and keeps that wording.
std::expected<Message, Unreadable> read_message(std::string_view text) {
  Incoming incoming = read(text);
  if (incoming.batch) return std::unexpected(invalid(std::nullopt, "a batch where one message was expected"));
  return std::move(incoming.messages.front());
}

std::string write(const Message& message) {
  std::string out;
  {
    json::Writer writer(out);
    write_one(writer, message);
  }
  return out;
}

std::string write(std::span<const Message> batch) {
  std::string out;
  {
    json::Writer writer(out);
    writer.begin_array();
    for (const Message& message : batch) write_one(writer, message);
    writer.end_array();
  }
  return out;
}

}  // namespace corvane::jsonrpc
