/*
 * Sends one HTTP request with bounds on time and answer size. An answer that began but could not
 * be read in full is still returned, with its status and the reason; other failures return only
 * their text.
 */
#include "cloud_request.hpp"

#include <algorithm>
#include <utility>

namespace corvane::app::cloud_request {

namespace {

constexpr std::size_t kAnswerBytes = 1024 * 1024;

}  // namespace

std::expected<Heard, std::string> exchange(const http::Request& request, std::chrono::milliseconds limit) {
  http::Settings settings;
  // Connecting gets at most 10 seconds: a limit of 30 s gives 10 s, one of 5 s gives 5 s.
  settings.limits.connect = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(10));
  settings.limits.stall = limit;
  settings.limits.whole = limit;
  settings.limits.answer_bytes = kAnswerBytes;
  settings.plain_http_on_loopback = true;
  auto exchanged = http::Client(std::move(settings)).exchange(request);
  if (exchanged) return Heard{std::move(*exchanged), std::nullopt};
  auto& failure = exchanged.error();
  // A status other than zero means the router had begun to answer, so callers can still act on it
  // without a body.
  const bool began = failure.status != 0 &&
                     (failure.kind == http::Failure::Kind::too_long || failure.kind == http::Failure::Kind::broken);
  if (began) return Heard{http::Answer{failure.status, {}, {}}, std::move(failure.text)};
  return std::unexpected(std::move(failure.text));
}

}  // namespace corvane::app::cloud_request
