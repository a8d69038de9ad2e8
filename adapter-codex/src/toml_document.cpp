/*
 * Reads TOML text into a tree and edits the text by whole lines, so that the lines it keeps stay
 * byte for byte as they were. A document pairs the text with the tree parsed from it: the lookups
 * read the tree, while `edited` cuts and appends in the text, guided by the line layout that
 * `toml_layout::scan` gives. The result is then parsed again and compared with a copy of the old
 * tree that got the same changes. Only when both agree is the new document returned; the old one
 * is left unchanged.
 */
#include "corvane/adapter_codex/toml_document.hpp"

#include <algorithm>
#include <cmath>
#include <toml++/toml.h>

#include "corvane/file/unicode_text.hpp"
#include "toml_layout.hpp"

namespace corvane::adapter_codex {

struct TomlDocument::Tree {
  toml::table root;
};

namespace {

// The table a path leads to through tables of both kinds; null when a step is
// missing or not a table.
const toml::table* table_at(const toml::table& root, std::span<const std::string> path) {
  const toml::table* at = &root;
  for (const std::string& key : path) {
    const toml::node* next = at->get(key);
    if (next == nullptr || !next->is_table()) return nullptr;
    at = next->as_table();
  }
  return at;
}

// An empty path leads to the root itself. Otherwise only the steps above the last key must be
// tables; the last node may be of any kind.
const toml::node* node_at(const toml::table& root, const TomlPath& path) {
  if (path.empty()) return &root;
  const toml::table* parent = table_at(root, std::span(path).first(path.size() - 1));
  return parent == nullptr ? nullptr : parent->get(path.back());
}

TomlKind kind_of(const toml::node* node) {
  if (node == nullptr) return TomlKind::absent;
  if (const toml::table* table = node->as_table()) {
    return table->is_inline() ? TomlKind::inline_table : TomlKind::table;
  }
  // An empty array has no elements to tell its kind by and counts as other_value.
  if (const toml::array* array = node->as_array(); array && !array->empty() && array->is_array_of_tables()) {
    return TomlKind::array_of_tables;
  }
  return TomlKind::other_value;
}

// Whether every table above the path's last key is one that takes headed
// sub-tables: only there are entries taken out.
bool under_open_tables(const toml::table& root, const TomlPath& path) {
  // For a.b.c this looks at a and a.b, not at the entry itself. A path of one key passes without a
  // check, and an empty path is refused, so the root can't be taken out.
  for (std::size_t n = 1; n < path.size(); ++n) {
    if (kind_of(node_at(root, TomlPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)))) !=
        TomlKind::table) {
      return false;
    }
  }
  return !path.empty();
}

// Takes the entry out of the tree, then every table above it that it leaves
// empty, so that a table that existed only through the entry goes with it.
void erase_entry(toml::table& root, const TomlPath& path) {
  // The first round erases the entry, each later round the table one level up if it is now empty.
  // With a.b.c as the only content of a, the rounds erase c, b and a; if a also holds d, the climb
  // stops there.
  for (std::size_t n = path.size(); n > 0; --n) {
    // The cast only undoes the const that table_at adds; root itself is not const here.
    auto* parent = const_cast<toml::table*>(table_at(root, std::span(path).first(n - 1)));
    if (parent == nullptr) return;
    if (n < path.size()) {
      const toml::node* child = parent->get(path[n - 1]);
      if (child == nullptr || !child->is_table() || !child->as_table()->empty()) return;
    }
    parent->erase(path[n - 1]);
  }
}

// The nearest table above the path's end that is still there goes when it is
// left empty, and with it the ones above that it leaves empty, as
// `erase_entry` takes them along: a table whose header the text keeps and
// one that stood only through the entries taken out then read alike. Tables
// above the end that are gone went with the headers taken out.
void erase_empty_parents(toml::table& root, const TomlPath& path) {
  // For a.b.c this tries a.b, then a. The first one found settles the matter, empty or not, and
  // the root is not considered.
  for (std::size_t n = path.size(); n > 1; --n) {
    const TomlPath above(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n - 1));
    const toml::node* node = node_at(root, above);
    if (node == nullptr) continue;
    if (node->is_table() && node->as_table()->empty()) erase_entry(root, above);
    return;
  }
}

void insert_table(toml::table& root, const TomlTable& table) {
  toml::table* at = &root;
  for (const std::string& key : table.path) {
    toml::node* next = at->get(key);
    // A step that is missing or holds something other than a table is replaced by a new table. The
    // tree takes the change without complaint; it is the comparison in `edited` that shows whether
    // the text could follow.
    if (next == nullptr || !next->is_table()) next = &at->insert_or_assign(key, toml::table{}).first->second;
    at = next->as_table();
  }
  for (const auto& [key, value] : table.members) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      at->insert_or_assign(key, *text);
    } else {
      toml::array items;
      for (const std::string& item : std::get<std::vector<std::string>>(value)) items.push_back(item);
      at->insert_or_assign(key, std::move(items));
    }
  }
}

// Equal contents, whatever the layout; NaN equals NaN, so that a document
// holding one compares equal to itself.
bool same(const toml::node& a, const toml::node& b) {
  // Types must match first, so the integer 1 and the float 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      // With equal sizes, finding each key of x in y is enough; y can't hold an extra one.
      if (x.size() != y.size()) return false;
      for (const auto& [key, node] : x) {
        const toml::node* other = y.get(key.str());
        if (other == nullptr || !same(node, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// The first line break decides for the whole text; a text without one gets "\n".
std::string_view line_ending_of(std::string_view text) {
  const std::size_t first = text.find('\n');
  return first != std::string_view::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
}

// The path {"a", "b c"} gives the header [a."b c"]. The last line ends with eol too, which
// `edited` counts on when it cuts that ending off.
std::string table_text(const TomlTable& table, std::string_view eol) {
  std::string out = "[";
  for (std::size_t i = 0; i < table.path.size(); ++i) {
    if (i > 0) out += '.';
    out += toml_key(table.path[i]);
  }
  out += ']';
  out += eol;
  for (const auto& [key, value] : table.members) {
    out += toml_key(key);
    out += " = ";
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += toml_quoted(*text);
    } else {
      out += '[';
      const auto& items = std::get<std::vector<std::string>>(value);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += toml_quoted(items[i]);
      }
      out += ']';
    }
    out += eol;
  }
  return out;
}

}  // namespace

// The special members are defined here because unique_ptr needs the complete Tree to destroy it. A
// document that was moved from has no tree, so its lookups must not be called until it is assigned
// again.
TomlDocument::TomlDocument() : tree_(std::make_unique<Tree>()) {}
TomlDocument::TomlDocument(std::string text, std::unique_ptr<Tree> tree)
    : text_(std::move(text)), tree_(std::move(tree)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string text) {
  auto tree = std::make_unique<Tree>();
  try {
    // The parser reports errors by throwing; they become the error value here. The text is moved
    // into the document only after the parse has read it.
    tree->root = toml::parse(std::string_view(text));
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return std::unexpected(std::string(error.description()) + " (line " + std::to_string(at.line) + ", column " +
                           std::to_string(at.column) + ")");
  }
  return TomlDocument(std::move(text), std::move(tree));
}

// A text of comments alone holds nothing, but a lone header such as [a] counts as content.
bool TomlDocument::holds_nothing() const { return tree_->root.empty(); }

TomlKind TomlDocument::kind(const TomlPath& path) const { return kind_of(node_at(tree_->root, path)); }

std::optional<std::string> TomlDocument::string_at(const TomlPath& path) const {
  const toml::node* node = node_at(tree_->root, path);
  // A missing entry and one of another type look the same to the caller; `kind` tells them apart.
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::optional<bool> TomlDocument::boolean_at(const TomlPath& path) const {
  const toml::node* node = node_at(tree_->root, path);
  if (node == nullptr || !node->is_boolean()) return std::nullopt;
  return node->as_boolean()->get();
}

std::expected<TomlDocument, std::string> TomlDocument::edited(std::span<const TomlPath> remove,
                                                              std::span<const TomlTable> append) const {
  std::vector<TomlPath> removed;
  for (const TomlPath& path : remove) {
    // Paths that are absent, or that lead through an inline table or an array, are passed over
    // without an error. The check at the end uses this same filtered list, so text and tree leave
    // out the same entries.
    if (under_open_tables(tree_->root, path) && kind(path) != TomlKind::absent) removed.push_back(path);
  }

  const auto layout = toml_layout::scan(text_);
  if (!layout) return std::unexpected(layout.error());
  const auto& statements = layout->statements;
  // True for the entry itself and whatever lies below it: removing a.b matches a.b and a.b.c, but
  // neither a nor a.bc, since whole keys are compared.
  const auto under_removed = [&](const std::vector<std::string>& path) {
    return std::ranges::any_of(removed, [&](const TomlPath& entry) {
      return path.size() >= entry.size() && std::equal(entry.begin(), entry.end(), path.begin());
    });
  };
  // A layout has at least one line even for an empty text, so dropped.back() below is valid.
  std::vector<bool> dropped(layout->line_starts.size(), false);
  const auto drop = [&](std::size_t first, std::size_t last) {
    // One blank line before goes along: the one an append put there.
    if (first > 0 && !dropped[first - 1] && toml_layout::blank_line(text_, *layout, first - 1)) --first;
    for (std::size_t line = first; line <= last; ++line) dropped[line] = true;
  };
  for (std::size_t i = 0; i < statements.size();) {
    const auto& statement = statements[i];
    const bool header = statement.kind != toml_layout::Statement::Kind::key_value;
    std::size_t next = i + 1;
    std::size_t last = statement.last_line;
    // A header takes the keys below it along (not the comments after them,
    // which lead to what follows).
    if (header) {
      // Using the last key's last line also covers a value that runs over several lines.
      for (; next < statements.size() && statements[next].kind == toml_layout::Statement::Kind::key_value; ++next) {
        last = statements[next].last_line;
      }
    }
    if (under_removed(statement.path)) {
      drop(statement.first_line, last);
    } else if (header) {
      // The header stays, so its keys are looked at one by one: a removed path may name a single
      // key in a kept table.
      next = i + 1;
    }
    i = next;
  }

  std::string text;
  text.reserve(text_.size() + 1024);
  for (std::size_t line = 0; line < dropped.size(); ++line) {
    if (dropped[line]) continue;
    const std::size_t start = layout->line_starts[line];
    const std::size_t end = line + 1 < dropped.size() ? layout->line_starts[line + 1] : text_.size();
    // Each kept line is copied together with its own line break, so mixed endings survive.
    text.append(text_, start, end - start);
  }
  // A text that ended without a line break ends without one again.
  if (!text_.empty() && !text_.ends_with('\n') && dropped.back() && text.ends_with('\n')) {
    // Removing b from "a = 1\nb = 2" leaves "a = 1\n", which becomes "a = 1" again; with "\r\n"
    // both characters go.
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }

  if (!append.empty()) {
    const std::string_view eol = line_ending_of(text_);
    std::string block;
    for (const TomlTable& table : append) {
      // Sets a blank line between two appended tables, but none before the first.
      if (!block.empty()) block += eol;
      block += table_text(table, eol);
    }
    if (text.empty()) {
      text = std::move(block);
    } else if (text.ends_with('\n')) {
      // The text already ends its last line, so one more break makes the blank line that `drop`
      // takes out again when the table is removed.
      text += eol;
      text += block;
    } else {
      // The first break ends the open last line, the second makes the blank one. The block then
      // loses its final break: "x = 1" plus "[a]\n" gives "x = 1\n\n[a]".
      text += eol;
      text += eol;
      text.append(block, 0, block.size() - eol.size());
    }
  }

  auto reread = parse(text);
  if (!reread) return std::unexpected("the edited TOML does not parse: " + reread.error());
  toml::table meant = tree_->root;
  toml::table& found = reread->tree_->root;
  // Removals come before insertions, so that a path both removed and appended ends up with the new
  // content. If [a.b] keeps its header but loses its only key, meant has lost b while found still
  // has it empty; erase_empty_parents evens that out.
  for (const TomlPath& path : removed) {
    erase_entry(meant, path);
    erase_empty_parents(found, path);
  }
  for (const TomlTable& table : append) insert_table(meant, table);
  // Cutting whole lines could take more or less than the removed entries; such an edit ends as an
  // error here instead of reaching the caller.
  if (!same(meant, found)) return std::unexpected(std::string("the edited TOML does not hold what was meant"));
  return reread;
}

std::string toml_quoted(std::string_view text) {
  const std::string valid = file::unicode_text::lossy_utf8(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  for (const char c : valid) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  // A key with a dot must be quoted: bare, a.b would read as two keys, while "a.b" is one. The
  // empty key also has no bare form.
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_quoted(key);
}

}  // namespace corvane::adapter_codex
