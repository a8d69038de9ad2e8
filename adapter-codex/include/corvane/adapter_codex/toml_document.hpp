// A person's TOML file held as its own text, read through a TOML parser and
// edited statement by statement: entries are taken out in whatever form they
// are written (a header of their own with everything below it, dotted keys,
// a key with an inline table) and new tables are appended after the existing
// content, so every byte that is not part of an edit stays as it was. After
// each edit the new text is parsed again and checked to hold exactly what was
// meant. A plain value apart from being move-only; safe to read from several
// threads, not to edit from several at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::adapter_codex {

// A key path from the top level down, each key unquoted.
using TomlPath = std::vector<std::string>;

// What an edit writes as a value: a string or an array of strings.
using TomlValue = std::variant<std::string, std::vector<std::string>>;

// A table an edit appends, written with a header of its own.
struct TomlTable {
  TomlPath path;
  std::vector<std::pair<std::string, TomlValue>> members;
};

// What a key path names, as far as edits care.
enum class TomlKind {
  absent,
  // A table that takes headed sub-tables: one with a header of its own, one
  // made by dotted keys, or one that exists only through its sub-tables.
  table,
  // A table written as a value (`{ ... }`), closed to further keys.
  inline_table,
  array_of_tables,
  other_value,
};

class TomlDocument {
 public:
  // The empty document.
  TomlDocument();
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  TomlDocument(const TomlDocument&) = delete;
  TomlDocument& operator=(const TomlDocument&) = delete;
  ~TomlDocument();

  // Reads TOML text. The error is the parser's message with the line and
  // column where it stopped.
  static std::expected<TomlDocument, std::string> parse(std::string text);

  const std::string& text() const { return text_; }
  // Whether the document holds no key at all.
  bool holds_nothing() const;

  // What the path names. A step through something that is not a table
  // (inline or not) gives `absent`.
  TomlKind kind(const TomlPath& path) const;
  // The string or boolean at the path, read through tables of both kinds.
  std::optional<std::string> string_at(const TomlPath& path) const;
  std::optional<bool> boolean_at(const TomlPath& path) const;

  // The document with the entries at `remove` taken out and `append` added
  // after the existing content, each appended table after a blank line. Only
  // entries whose every parent is a `table` are taken out; the others, and
  // paths that name nothing, are passed over. A removed entry takes one
  // blank line before it along. The new text keeps the document's line
  // ending (CRLF when its first line ends so) and, when the text did not end
  // in a line break, ends without one too, so that taking the same tables
  // out again gives the text back byte for byte. The error is a sentence:
  // the new text did not read back as meant (never expected; nothing should
  // then be written).
  std::expected<TomlDocument, std::string> edited(std::span<const TomlPath> remove,
                                                  std::span<const TomlTable> append) const;

 private:
  struct Tree;
  TomlDocument(std::string text, std::unique_ptr<Tree> tree);

  std::string text_;
  std::unique_ptr<Tree> tree_;
};

// TOML's basic-string form of a text: quotation marks, backslashes and
// control characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string toml_quoted(std::string_view text);

// A key as written in a path or header: bare when it may be, else quoted.
std::string toml_key(std::string_view key);

}  // namespace corvane::adapter_codex
