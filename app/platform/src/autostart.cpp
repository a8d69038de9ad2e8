#include "corvane/app/platform/autostart.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "corvane/file/read.hpp"
#include "corvane/file/replace.hpp"

namespace corvane::app::platform {

namespace {

constexpr std::uint64_t kLongestEntry = 64 * 1024;

std::filesystem::path config_home() {
  if (const char* given = std::getenv("XDG_CONFIG_HOME"); given != nullptr && given[0] == '/') return given;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

Error failed(const std::string& what, const std::filesystem::path& path, const std::error_code& ec) {
  return Error{what + " " + path.string() + ": " + ec.message()};
}

}  // namespace

Autostart::Autostart(std::string id, std::filesystem::path executable, std::string name)
    : id_(std::move(id)), executable_(std::move(executable)), name_(std::move(name)) {}

std::filesystem::path Autostart::file() const { return config_home() / "autostart" / (id_ + ".desktop"); }

std::string Autostart::entry() const {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + name_ + "\n";
  text += "Exec=" + exec_argument(executable_) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool> Autostart::enabled() const {
  const auto path = file();
  // A few lines; what stands there and is no small regular file (a fifo,
  // a device) is never waited on.
  auto text = file::read_regular_file(path, kLongestEntry);
  if (!text) return std::unexpected(failed("could not read", path, text.error()));
  if (!*text) return false;
  std::istringstream in(**text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true") return false;
  }
  return true;
}

Result<> Autostart::enable() const {
  const auto path = file();
  // Through "<id>.desktop.part": whatever stands there (a pipe, a link) is
  // removed unread, never waited on nor written through.
  if (auto written = file::replace_through_part(path, path.filename().string() + ".part", entry()); !written) {
    const auto& [code, at] = written.error();
    return std::unexpected(failed(at == path.parent_path() ? "could not make" : "could not write", at, code));
  }
  return {};
}

Result<> Autostart::disable() const {
  const auto path = file();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(failed("could not remove", path, ec));
  return {};
}

std::string exec_argument(const std::filesystem::path& path) {
  // The quoting rule first, then the escapes of a string value over the
  // whole (which a reader undoes first): a backslash of the quoting becomes
  // two in the file.
  std::string argument = "\"";
  for (const char c : path.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    argument += c;
    if (c == '%') argument += '%';
  }
  argument += '"';
  std::string value;
  for (const char c : argument) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\t') value += "\\t";
    else if (c == '\r') value += "\\r";
    else value += c;
  }
  return value;
}

}  // namespace corvane::app::platform
