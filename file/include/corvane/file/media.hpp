// How a file is shown, decided from its name alone: as markdown, or as code
// in a known language. A pure function on plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::file {

enum class MediaType { markdown, code };

struct Media {
  MediaType type = MediaType::code;
  std::optional<std::string> language;  // only for code, when the extension is known

  friend bool operator==(const Media&, const Media&) = default;
};

// Looks at the extension of the path's last component (ASCII letters compared
// without case). A name without an extension, such as "Makefile" or
// ".bashrc", is code with no language.
Media media_for(std::string_view path);

}  // namespace corvane::file
