/*
 * Finds which lines each TOML statement takes up and which full path it sets, without building the
 * values. `scan` first records where the lines start, then a Scanner walks the text by byte offset
 * and turns each header and each key with its value into a Statement. Keys are decoded, so that
 * paths can be compared however they were quoted; values are only passed over to find their end.
 * The first piece that doesn't fit ends the scan with a message naming the byte offset.
 */
#include "toml_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvane::adapter_codex::toml_layout {

namespace {

// Gives one to four bytes, the lead byte carrying the top bits and each further byte six more:
// 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Walks the text once, statement by statement.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : t_(text) {}

  // Meant for one call per scanner, as at_ is not set back. line_starts must be sorted and begin
  // with 0, or `line_of` gives wrong lines.
  std::expected<std::vector<Statement>, std::string> statements(const std::vector<std::size_t>& line_starts) {
    std::vector<Statement> out;
    // Path of the latest header, put before each key that follows; empty until the first header,
    // so top-level keys stand alone.
    std::vector<std::string> table;
    // Passes a byte order mark, which would otherwise be taken for a bad key. Offsets still count
    // its three bytes.
    if (t_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    while (true) {
      skip_blanks();
      if (at_ >= t_.size()) break;
      const char c = t_[at_];
      if (c == '\n') {
        ++at_;
        continue;
      }
      // A "\r" without "\n" is no line break; it goes on to `key` and fails there.
      if (c == '\r' && peek(1) == '\n') {
        at_ += 2;
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      const std::size_t start = at_;
      Statement statement;
      if (c == '[') {
        const bool array = peek(1) == '[';
        at_ += array ? 2 : 1;
        auto path = key();
        if (!path) return std::unexpected(path.error());
        skip_blanks();
        if (!take(']') || (array && !take(']'))) return failure("a header without its closing bracket");
        // Copied before the move below empties the path.
        table = *path;
        statement.kind = array ? Statement::Kind::array_header : Statement::Kind::table_header;
        statement.path = std::move(*path);
      } else {
        auto keys = key();
        if (!keys) return std::unexpected(keys.error());
        skip_blanks();
        if (!take('=')) return failure("a key without \"=\"");
        skip_blanks();
        if (auto skipped = value(); !skipped) return std::unexpected(skipped.error());
        statement.kind = Statement::Kind::key_value;
        // Under [a.b] the line c.d = 1 gets the path a.b.c.d.
        statement.path = table;
        statement.path.insert(statement.path.end(), keys->begin(), keys->end());
      }
      statement.first_line = line_of(line_starts, start);
      // at_ stands just past the statement, so at_ - 1 is its last byte. For an array over three
      // lines this gives the line of the closing bracket.
      statement.last_line = line_of(line_starts, at_ - 1);
      out.push_back(std::move(statement));
      skip_blanks();
      skip_comment();
      // The line break itself is left for the next round of the loop.
      if (at_ < t_.size() && t_[at_] != '\n' && !(t_[at_] == '\r' && peek(1) == '\n')) {
        return failure("more than one statement on a line");
      }
    }
    return out;
  }

 private:
  // Gives '\0' past the end, so callers can look ahead without checking the length.
  char peek(std::size_t ahead) const { return at_ + ahead < t_.size() ? t_[at_ + ahead] : '\0'; }
  bool take(char c) {
    if (at_ < t_.size() && t_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void skip_blanks() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t')) ++at_;
  }
  void skip_comment() {
    // Stops before the line break, which the callers handle themselves.
    if (at_ < t_.size() && t_[at_] == '#') {
      while (at_ < t_.size() && t_[at_] != '\n') ++at_;
    }
  }
  std::unexpected<std::string> failure(std::string_view what) const {
    return std::unexpected("unexpected TOML at byte " + std::to_string(at_) + ": " + std::string(what));
  }

  static std::size_t line_of(const std::vector<std::size_t>& line_starts, std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                                    line_starts.begin()) -
           1;
  }

  // A dotted key, each part decoded.
  std::expected<std::vector<std::string>, std::string> key() {
    std::vector<std::string> parts;
    while (true) {
      skip_blanks();
      std::string part;
      if (at_ < t_.size() && t_[at_] == '"') {
        auto decoded = basic_string();
        if (!decoded) return std::unexpected(decoded.error());
        part = std::move(*decoded);
      } else if (at_ < t_.size() && t_[at_] == '\'') {
        // A literal key knows no escapes, so the next single quote ends it.
        const std::size_t end = t_.find('\'', at_ + 1);
        if (end == std::string_view::npos) return failure("an unclosed literal key");
        part = std::string(t_.substr(at_ + 1, end - at_ - 1));
        at_ = end + 1;
      } else {
        const std::size_t start = at_;
        while (at_ < t_.size() && bare_key_char(t_[at_])) ++at_;
        if (at_ == start) return failure("a missing key");
        part = std::string(t_.substr(start, at_ - start));
      }
      parts.push_back(std::move(part));
      skip_blanks();
      // Blanks around the dots are allowed, and those after the last part are already passed on
      // return.
      if (!take('.')) return parts;
    }
  }

  // A one-line basic string from its opening quotation mark, unescaped.
  std::expected<std::string, std::string> basic_string() {
    ++at_;
    std::string out;
    while (at_ < t_.size() && t_[at_] != '"') {
      const char c = t_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unclosed string.
      if (at_ >= t_.size()) break;
      const char e = t_[at_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          if (at_ + digits > t_.size()) return failure("a short unicode escape");
          std::uint32_t code = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            const char h = t_[at_ + i];
            code <<= 4;
            if (h >= '0' && h <= '9') {
              code |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              code |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              code |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
              return failure("a unicode escape that is not hexadecimal");
            }
          }
          at_ += digits;
          append_utf8(out, code);
          break;
        }
        default:
          return failure("an unknown escape");
      }
    }
    if (!take('"')) return failure("an unclosed string");
    return out;
  }

  // Passes one string of any of the four kinds, from its opening quote.
  std::expected<void, std::string> skip_string() {
    const char quote = t_[at_];
    const bool basic = quote == '"';
    // In an empty string "" the third character is no quote, so only the opening one is passed and
    // the second closes it.
    const bool multi = peek(1) == quote && peek(2) == quote;
    at_ += multi ? 3 : 1;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (basic && c == '\\') {
        // Passes the escaped character too, so that \" doesn't end the string. At the end of the
        // text this may step beyond it, which ends the loop and gives the error below.
        at_ += 2;
        continue;
      }
      if (!multi && c == '\n') break;
      if (c != quote) {
        ++at_;
        continue;
      }
      if (!multi) {
        ++at_;
        return {};
      }
      if (peek(1) == quote && peek(2) == quote) {
        at_ += 3;
        // Up to two quotes more belong to the content, just inside the delimiter.
        for (int extra = 0; extra < 2 && at_ < t_.size() && t_[at_] == quote; ++extra) ++at_;
        return {};
      }
      // One or two quotes inside a multi-line string are content.
      ++at_;
    }
    return failure("an unclosed string");
  }

  // Passes one value: a string, an array or inline table with everything in
  // it, or a scalar up to what ends it.
  std::expected<void, std::string> value() {
    if (at_ >= t_.size()) return failure("a missing value");
    const char c = t_[at_];
    if (c == '"' || c == '\'') return skip_string();
    if (c == '[' || c == '{') {
      // Both kinds of bracket share one counter, without being matched to each other: [1, {a = 2}]
      // counts 1, 2, 1, 0 and ends at 0.
      int depth = 0;
      while (at_ < t_.size()) {
        const char d = t_[at_];
        // Strings and comments are passed whole, since a bracket inside them must not change the
        // depth.
        if (d == '"' || d == '\'') {
          if (auto skipped = skip_string(); !skipped) return skipped;
          continue;
        }
        if (d == '#') {
          skip_comment();
          continue;
        }
        ++at_;
        if (d == '[' || d == '{') {
          ++depth;
        } else if ((d == ']' || d == '}') && --depth == 0) {
          return {};
        }
      }
      return failure("an unclosed array or inline table");
    }
    // Numbers, booleans and dates, which may hold one space ("1979-05-27 07:32:00").
    const std::size_t start = at_;
    while (at_ < t_.size() && t_[at_] != '#' && t_[at_] != '\n' && t_[at_] != '\r') ++at_;
    while (at_ > start && (t_[at_ - 1] == ' ' || t_[at_ - 1] == '\t')) --at_;
    // Trailing blanks were given back, so in "k = 1  # x" the value ends right after the 1.
    if (at_ == start) return failure("a missing value");
    return {};
  }

  std::string_view t_;
  // Byte offset of the next character to read.
  std::size_t at_ = 0;
};

}  // namespace

std::expected<Layout, std::string> scan(std::string_view text) {
  Layout layout;
  layout.line_starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A break at the very end opens no further line: "a\nb\n" has the starts 0 and 2.
    if (text[i] == '\n' && i + 1 < text.size()) layout.line_starts.push_back(i + 1);
  }
  auto statements = Scanner(text).statements(layout.line_starts);
  if (!statements) return std::unexpected(statements.error());
  layout.statements = std::move(*statements);
  return layout;
}

bool blank_line(std::string_view text, const Layout& layout, std::size_t line) {
  // The line must exist in the layout, and the text must be the one it was made from. The last
  // line has no following start and runs to the end of the text.
  const std::size_t start = layout.line_starts[line];
  const std::size_t end = line + 1 < layout.line_starts.size() ? layout.line_starts[line + 1] : text.size();
  for (std::size_t i = start; i < end; ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace corvane::adapter_codex::toml_layout
