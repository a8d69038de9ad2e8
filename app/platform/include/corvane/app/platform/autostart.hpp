// Launch at login on a desktop that follows the XDG autostart rules: an entry
// `<id>.desktop` in `$XDG_CONFIG_HOME/autostart` (`~/.config/autostart` when
// the variable is unset or not absolute) that starts the program with no
// extra arguments. The entry is on when the file is there and does not say
// `Hidden=true`. A plain value, read and written afresh on every call; safe on
// any thread as far as the file system is.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/app/platform/platform.hpp"

namespace corvane::app::platform {

class Autostart {
 public:
  // `id` names the entry's file, `executable` is what it starts, `name` what
  // a person sees of it.
  Autostart(std::string id, std::filesystem::path executable, std::string name);

  // Where the entry lives, as the environment says now.
  std::filesystem::path file() const;
  Result<bool> enabled() const;
  // Writes the entry whole (a temporary file renamed into place).
  Result<> enable() const;
  // Removes the entry; nothing to remove is no failure.
  Result<> disable() const;

  // The entry's text.
  std::string entry() const;

 private:
  std::string id_;
  std::filesystem::path executable_;
  std::string name_;
};

// `path` as one argument of a desktop entry's Exec line, as written in the
// file: in double quotes, `"`, `` ` ``, `$` and `\` escaped and `%` doubled,
// then every backslash and control character escaped as a string value's.
std::string exec_argument(const std::filesystem::path& path);

}  // namespace corvane::app::platform
