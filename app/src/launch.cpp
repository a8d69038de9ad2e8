/*
 * Turns a setup link into the attempt it carries, or into a refusal whose text can be shown. The
 * link is trimmed, its scheme and path are checked, and its query is split into raw pieces before
 * any value is decoded, so an escaped "&" or "=" stays inside its value. The attempt's shape is
 * checked before the link's origin is compared with the app's own cloud.
 */
#include "corvane/app/launch.hpp"

#include <optional>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/utf8.hpp"

namespace corvane::app::launch {

namespace {

constexpr std::string_view kScheme = "corvane://";

// The result views the caller's characters, so it must not outlive them; text of slashes alone
// becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value decoded as a form's: "+" a space, "%" and two hexadecimal digits that byte,
// any other "%" as it stands; the bytes then read as UTF-8.
std::string form_decoded(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Read as UTF-8 only once all bytes are joined, since one character may span several escapes, as
  // in "%C3%A9".
  return json::lossy_utf8(bytes);
}

}  // namespace

std::string LinkRefused::what() const {
  switch (kind) {
    case Kind::not_a_link: return "that is not a link Corvane opens";
    case Kind::no_setup: return "that setup link names no setup";
    case Kind::other_cloud: return "that setup link was made for " + origin + ", and this app signs in to " + cloud;
  }
  return "that is not a link Corvane opens";
}

// "sat_" and 32 digits make the 36 characters; uppercase hexadecimal is refused.
bool is_attempt(std::string_view text) {
  if (text.size() != 36 || !text.starts_with("sat_")) return false;
  for (const char c : text.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::string, LinkRefused> read(std::string_view link, const std::optional<std::string>& cloud) {
  link = file::unicode_text::trim_ascii_white_space(link);
  if (!link.starts_with(kScheme)) return std::unexpected(LinkRefused{LinkRefused::Kind::not_a_link});
  const std::string_view rest = link.substr(kScheme.size());
  const auto mark = rest.find('?');
  const std::string_view path = without_trailing_slashes(rest.substr(0, mark));
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  if (path != "setup") return std::unexpected(LinkRefused{LinkRefused::Kind::not_a_link});

  std::optional<std::string> origin;
  std::optional<std::string> attempt;
  std::string_view pieces = query;
  while (!pieces.empty()) {
    const auto amp = pieces.find('&');
    const std::string_view piece = pieces.substr(0, amp);
    pieces = amp == std::string_view::npos ? std::string_view() : pieces.substr(amp + 1);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    // Keys are matched undecoded, and a repeated key's last value wins.
    if (key == "origin") origin = form_decoded(value);
    if (key == "attempt") attempt = form_decoded(value);
  }
  if (!attempt || !is_attempt(*attempt)) return std::unexpected(LinkRefused{LinkRefused::Kind::no_setup});
  // With either side absent there is nothing to compare; an empty "origin=" still counts as
  // present.
  if (!cloud || !origin) return *attempt;
  const std::string_view from = without_trailing_slashes(*origin);
  const std::string_view ours = without_trailing_slashes(*cloud);
  if (from == ours) return *attempt;
  // Copied into strings because `from` views the local `origin`, which ends with this call.
  return std::unexpected(LinkRefused{LinkRefused::Kind::other_cloud, std::string(from), std::string(ours)});
}

}  // namespace corvane::app::launch
