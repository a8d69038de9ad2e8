// Where the statements of a TOML text lie: each table header and each
// key/value line with the full key path it defines and the lines it spans.
// Only the edits of `TomlDocument` use it, on text a TOML parser accepted
// already, so it reads leniently: it finds boundaries and decodes keys, and
// checks nothing a parser would. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::adapter_codex::toml_layout {

struct Statement {
  enum class Kind { table_header, array_header, key_value };
  Kind kind = Kind::key_value;
  // A header's own path; a key/value's table path followed by its key.
  std::vector<std::string> path;
  // The lines (counted from 0) of the statement's first and last character.
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

struct Layout {
  // Where each line starts; a line runs to its "\n" included, the last one
  // to the end of the text.
  std::vector<std::size_t> line_starts;
  std::vector<Statement> statements;
};

// The layout of `text`; a sentence naming the offset when the text is not
// shaped as TOML is.
std::expected<Layout, std::string> scan(std::string_view text);

// Whether line `line` holds nothing but spaces, tabs and its line break.
bool blank_line(std::string_view text, const Layout& layout, std::size_t line);

}  // namespace corvane::adapter_codex::toml_layout
