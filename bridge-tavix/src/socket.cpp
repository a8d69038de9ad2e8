/*
 * Works out from environment variables which socket to connect to and which pane this process runs
 * in, if any.
 */
#include "corvane/bridge_tavix/socket.hpp"

#include <cstdlib>
#include <string>

#include "corvane/file/unicode_text.hpp"

namespace corvane::bridge_tavix::socket {
namespace {

// The variable's text when it is set, valid UTF-8 and not empty.
std::optional<std::string> named_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!file::unicode_text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path from_env() {
  // An explicit path wins over a session name. Otherwise a session called "work" gives
  // sessions/work/tavix.sock under the base directory.
  if (auto path = named_text("TAVIX_SOCKET_PATH")) return std::filesystem::path(*path);
  const char* home = std::getenv("HOME");
  const auto base = std::filesystem::path(home != nullptr ? home : "/") / ".config" / "tavix";
  if (auto session = named_text("TAVIX_SESSION")) return base / "sessions" / *session / "tavix.sock";
  return base / "tavix.sock";
}

std::optional<protocol::SessionHandle> terminal_label() {
  const char* inside = std::getenv("TAVIX_ENV");
  // The pane id counts only when TAVIX_ENV is exactly "1"; otherwise it is ignored.
  if (inside == nullptr || std::string_view(inside) != "1") return std::nullopt;
  auto pane = named_text("TAVIX_PANE_ID");
  if (!pane) return std::nullopt;
  return protocol::SessionHandle(std::move(*pane));
}

}  // namespace corvane::bridge_tavix::socket
