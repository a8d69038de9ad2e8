/*
 * Turns values, refusals and storage errors into HTTP responses, reads path and query parameters,
 * and supplies a wait that does not finish. Parsing steps return either the value or a ready
 * Response, so a route can send the error side unchanged. Refusals go through ApiError, while
 * query faults are plain text. A Query is filled once by its reader and is only looked up
 * afterwards.
 */
#include "api_kit.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/host/server/policy.hpp"

namespace corvane::host::server::kit {

Response refused(const host_core::Refusal& refusal) {
  return ApiError::of(refusal.message, refusal.status).response();
}

Response refused(const core::StoreError& error) { return refused(host_core::Refusal::from(error)); }

Response unstored(const core::IoError& error) {
  const std::string why = error.code ? error.code.message() : "the write did not finish";
  return ApiError{500, "the host could not write the blob into its data directory: " + why}.response();
}

Response answer_view(protocol::FileView view) {
  // The record without its text, through the kit; the text is escaped into
  // its place a piece at a time, straight into a body made large enough at
  // once, and let go of as soon as it is in. A whole-text write would hold
  // the kit's own buffer of it as well.
  std::string text = std::exchange(view.text, {});
  const std::string record = json::to_text(view);
  static constexpr std::string_view kEmptyText = "\"text\":\"\"";
  // With the text emptied, this pattern marks where it belongs. A string value holding the same
  // characters cannot match, since its quotes are escaped.
  const std::size_t at = record.find(kEmptyText);
  // If the record does not spell the empty field this way, the text is put back and serialized
  // whole.
  if (at == std::string::npos) {
    view.text = std::move(text);
    return answer(view);
  }
  // For the record {"text":""} the match is at 1 and `opened` is 9, the closing quote: the head
  // ends after the opening quote and the tail starts with the closing one.
  const std::size_t opened = at + kEmptyText.size() - 1;  // just inside the opening quote
  std::size_t room = record.size() + text.size();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') room += 5;  // at most \u00XX
  }
  std::string body;
  body.reserve(room);
  body.append(record, 0, opened);
  constexpr std::size_t kPiece = 64 * 1024;
  std::string escaped;
  for (std::size_t from = 0; from < text.size();) {
    // A three-byte character starting at offset 65535 moves the first cut back from 65536 to
    // 65535. Each piece keeps at least one byte, even in malformed text, so the loop advances.
    std::size_t to = std::min(text.size(), from + kPiece);
    // Whole characters only: a piece never ends inside a UTF-8 sequence.
    while (to < text.size() && to > from + 1 && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) --to;
    escaped.clear();
    json::append_quoted(escaped, std::string_view(text).substr(from, to - from));
    // Drops the quotes put around each piece: "ab" in quotes is 4 bytes, of which the middle 2 are
    // copied.
    body.append(escaped, 1, escaped.size() - 2);
    from = to;
  }
  // Swapping with a temporary releases the buffer, which clear() need not do.
  std::string().swap(text);
  body.append(record, opened, std::string::npos);
  return Response::json(200, std::move(body));
}

Response ok() { return Response::json(200, "{\"ok\":true}"); }

std::expected<protocol::ProjectId, Response> project_param(const Request& request) {
  protocol::ProjectId project(request.params.at("project"));
  if (auto refusal = host_core::rules::project_id_refusal(project)) return std::unexpected(refused(*refusal));
  return project;
}

std::expected<Query, Response> Query::read(const Request& request) {
  Query query;
  if (request.query.empty()) return query;
  auto pairs = query_pairs(request.query);
  if (!pairs) return std::unexpected(Response::text(400, "the query string cannot be read\n"));
  for (auto& [key, value] : *pairs) {
    // Checked before emplace, which would silently keep the first value.
    if (query.params_.contains(key)) {
      return std::unexpected(Response::text(400, "the query names " + key + " more than once\n"));
    }
    query.params_.emplace(std::move(key), std::move(value));
  }
  return query;
}

std::optional<std::string> Query::text(std::string_view name) const {
  const auto found = params_.find(name);
  if (found == params_.end()) return std::nullopt;
  return found->second;
}

std::expected<std::string, Response> Query::required(std::string_view name) const {
  if (auto value = text(name)) return std::move(*value);
  return std::unexpected(Response::text(400, "the query lacks " + std::string(name) + "\n"));
}

namespace {

// An absent parameter gives an empty optional, not an error; a present but malformed one gives a
// 400.
template <class N>
std::expected<std::optional<N>, Response> number(const std::optional<std::string>& value, std::string_view name) {
  if (!value) return std::optional<N>();
  N parsed{};
  const char* first = value->data();
  const char* last = first + value->size();
  // from_chars takes no "+" and, for unsigned numbers, no "-".
  const auto [end, error] = std::from_chars(first, last, parsed);
  // For "12x" parsing stops at the x, so `end` differs from `last`; a value too large for N sets
  // `error`.
  if (value->empty() || error != std::errc() || end != last) {
    return std::unexpected(Response::text(400, "the query's " + std::string(name) + " is not a number\n"));
  }
  return std::optional<N>(parsed);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, Response> Query::unsigned_number(std::string_view name) const {
  return number<std::uint64_t>(text(name), name);
}

std::expected<std::optional<std::int64_t>, Response> Query::signed_number(std::string_view name) const {
  return number<std::int64_t>(text(name), name);
}

// Cancelling the wait makes it throw a system_error into the awaiting coroutine.
boost::asio::awaitable<void> never() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvane::host::server::kit
