/*
 * Finds the module specifiers that JavaScript text imports, without building a syntax tree. Lexer
 * cuts the text into tokens, and ImportReader pulls them one at a time and records a Request, with
 * specifier and byte range, for the import and re-export forms it recognises. For an HTML
 * document, each_module_script first cuts out the module scripts, and their text goes through the
 * same reader. Callers get the requests of one source, the distinct bare specifiers of a document,
 * or those that no lock covers. Malformed text raises no error: the scan carries on or stops with
 * what it has found.
 */
#include "corvane/host_core/import_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "corvane/host_core/module_specifier.hpp"

namespace corvane::host_core::modules {
namespace {

// Token kinds, as far as telling imports apart and a regular expression from
// a division needs them.
enum class Kind : std::uint8_t {
  end,            // end of text
  name,           // identifier, keyword or private name
  number,
  string,         // '...' or "..."
  template_full,  // `...` without substitutions, or the tail }...` of one
  template_open,  // `...${ or }...${: an expression follows
  regex,
  punct,
};

// The offsets count bytes from the start of the scanned text, with end exclusive, so a token needs
// its Lexer to give back its characters.
struct Token {
  Kind kind = Kind::end;
  std::size_t start = 0;
  std::size_t end = 0;
  // For names: the keyword after which an expression starts, so a "/" that
  // follows begins a regular expression; for ")" and "}": whether what they
  // close leaves the lexer at the start of a statement.
  bool expression_follows = false;
  bool property = false;  // a name right after "." or "?.": never a keyword
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) || c == '_' ||
         c == '$' || c == '\\' || c >= 0x80;
}

// Keywords after which a "/" begins a regular expression.
bool keyword_before_expression(std::string_view word) {
  static constexpr std::array words{
      std::string_view{"await"}, std::string_view{"case"},       std::string_view{"default"},
      std::string_view{"delete"}, std::string_view{"do"},        std::string_view{"else"},
      std::string_view{"extends"}, std::string_view{"in"},       std::string_view{"instanceof"},
      std::string_view{"new"},    std::string_view{"return"},    std::string_view{"throw"},
      std::string_view{"typeof"}, std::string_view{"void"},      std::string_view{"yield"},
  };
  return std::ranges::find(words, word) != words.end();
}

// Keywords after which "{" opens a block, not an object literal.
bool keyword_before_block(std::string_view word) {
  return word == "do" || word == "else" || word == "try" || word == "finally";
}

// Keywords whose parenthesised head is followed by a statement.
bool keyword_with_statement_head(std::string_view word) {
  return word == "if" || word == "while" || word == "for" || word == "with";
}

// Appends the UTF-8 form of a code point; a lone surrogate becomes U+FFFD.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // Six payload bits go into each trailing byte. U+00E9 becomes 0xC0 | 3 = 0xC3, then 0x80 |
    // 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::uint32_t> hex_value(std::string_view digits) {
  // Six digits fit in 24 bits, so the shift below cannot overflow. The check at the end then
  // refuses values past the Unicode range, such as 110000.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (is_digit(c)) value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value <= 0x10FFFF ? std::optional(value) : std::nullopt;
}

// The value of a quoted string literal's inner text. Escapes the module
// grammar refuses decode leniently; the scan never fails on them.
std::string string_value(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  // A high surrogate is held back until the next unit shows whether it forms a pair. Everything
  // that is not its low half must flush it first, which writes U+FFFD and keeps the output in
  // order.
  std::optional<std::uint32_t> high_surrogate;
  auto flush_surrogate = [&] {
    if (high_surrogate) append_utf8(out, *high_surrogate);
    high_surrogate.reset();
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      flush_surrogate();
      out += inner[i];
      continue;
    }
    const char c = inner[++i];
    std::optional<std::uint32_t> code;
    switch (c) {
      case 'n': code = '\n'; break;
      case 't': code = '\t'; break;
      case 'r': code = '\r'; break;
      case 'b': code = '\b'; break;
      case 'f': code = '\f'; break;
      case 'v': code = '\v'; break;
      case '0': code = 0; break;
      case 'x':
        // At the end of the text substr may return one digit, which hex_value would accept, so the
        // length test insists on two. When either test fails, code stays empty and the "x" stands
        // for itself.
        if (auto value = hex_value(inner.substr(i + 1, 2)); value && i + 2 < inner.size()) {
          code = value;
          i += 2;
        }
        break;
      case 'u':
        if (i + 1 < inner.size() && inner[i + 1] == '{') {
          const auto close = inner.find('}', i + 2);
          if (close != std::string_view::npos) {
            if (auto value = hex_value(inner.substr(i + 2, close - i - 2))) {
              code = value;
              // Stops on the closing brace; the loop's own increment then steps past it.
              i = close;
            }
          }
        } else if (i + 4 < inner.size()) {
          if (auto value = hex_value(inner.substr(i + 1, 4))) {
            code = value;
            i += 4;
          }
        }
        break;
      case '\r':  // line continuation
        if (i + 1 < inner.size() && inner[i + 1] == '\n') ++i;
        flush_surrogate();
        continue;
      case '\n':
        flush_surrogate();
        continue;
      default:
        // U+2028 and U+2029 continue the line too.
        if (inner.substr(i).starts_with("\xE2\x80\xA8") || inner.substr(i).starts_with("\xE2\x80\xA9")) {
          // The separator takes three bytes: this moves to the last of them and the loop's
          // increment moves beyond it. Nothing is written, as for the other line continuations.
          i += 2;
          flush_surrogate();
          continue;
        }
        break;
    }
    // An escape for NUL has set code to 0, which is still a filled optional, so it does not end up
    // here.
    if (!code) {  // any other escaped character stands for itself
      flush_surrogate();
      out += c;
      continue;
    }
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      flush_surrogate();
      high_surrogate = code;
      continue;
    }
    if (*code >= 0xDC00 && *code <= 0xDFFF && high_surrogate) {
      append_utf8(out, 0x10000 + ((*high_surrogate - 0xD800) << 10) + (*code - 0xDC00));
      high_surrogate.reset();
      continue;
    }
    flush_surrogate();
    append_utf8(out, *code);
  }
  flush_surrogate();
  return out;
}

// Splits a module text into tokens, one at a time, keeping what it needs to
// tell a regular expression from a division: the previous token, and what
// each open brace and parenthesis began.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {
    // The byte-order mark goes first because "#!" must be looked for right after it. Moving pos_
    // instead of trimming text_ keeps token offsets relative to the whole text.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (text_.substr(pos_).starts_with("#!")) skip_line();
  }

  std::string_view text_of(const Token& token) const {
    return text_.substr(token.start, token.end - token.start);
  }

  Token next() {
    skip_space_and_comments();
    Token token = read();
    // Stored after read(), since reading a token depends on the one before it. White space and
    // comments produce no token, so they do not disturb that context.
    previous_ = token;
    return token;
  }

 private:
  // What an open brace began, and so what its "}" means: the end of a statement block, the end of
  // a value, or the point where a template literal resumes.
  enum class Brace : std::uint8_t { block, expression, substitution };

  Token read() {
    Token token;
    token.start = pos_;
    // At the end this gives an empty token and leaves pos_ alone, so further calls give the same
    // answer.
    if (pos_ >= text_.size()) {
      token.kind = Kind::end;
      token.end = pos_;
      return token;
    }
    const char c = text_[pos_];
    if (c == '\'' || c == '"') {
      read_string(c);
      token.kind = Kind::string;
    } else if (c == '`') {
      ++pos_;
      token.kind = read_template();
    } else if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
      // Letters and dots are taken along with digits, so 0xFF, 10n and 1.5e3 are one token apiece.
      // 1e+5 comes out as three, which makes no difference to finding imports.
      while (pos_ < text_.size() && (is_name_char(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
        ++pos_;
      }
      token.kind = Kind::number;
    } else if (is_name_char(static_cast<unsigned char>(c)) || c == '#') {
      ++pos_;
      // The bytes of a no-break space also pass is_name_char, so the Unicode space test is what
      // ends a name there. Without it, "import", a no-break space and "x" would merge into one
      // name.
      while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_])) &&
             unicode_space_length() == 0) {
        ++pos_;
      }
      token.kind = Kind::name;
      token.property = previous_is_dot();
      const std::string_view word = text_.substr(token.start, pos_ - token.start);
      // In "a.return / 2" the word is a property, so the slash after it must divide; after the
      // keyword in "return /x/" it begins a regular expression.
      token.expression_follows = !token.property && keyword_before_expression(word);
    } else if (c == '/' && regex_allowed()) {
      read_regex();
      token.kind = Kind::regex;
    } else {
      read_punct(token);
    }
    token.end = pos_;
    return token;
  }

  void read_punct(Token& token) {
    token.kind = Kind::punct;
    const std::string_view rest = text_.substr(pos_);
    // These are the sequences whose grouping affects later decisions; other operators come out one
    // character at a time. Without "..." a name after a spread would pass for a property, "=>"
    // tells brace_kind that a body follows, and "++" and "--" steer regex_allowed.
    for (std::string_view wide : {"...", "?.", "=>", "++", "--"}) {
      // "?." before a digit is a conditional followed by a number.
      if (rest.starts_with(wide) && !(wide == "?." && rest.size() > 2 && is_digit(rest[2]))) {
        pos_ += wide.size();
        return;
      }
    }
    const char c = text_[pos_++];
    switch (c) {
      case '{':
        // previous_ is still the token before the brace here, which is what brace_kind judges by.
        braces_.push_back(brace_kind());
        break;
      case '}':
        if (!braces_.empty() && braces_.back() == Brace::substitution) {
          // The entry must go before the template resumes, because read_template pushes a new one
          // if it meets another "${".
          braces_.pop_back();
          token.kind = read_template();
          return;
        }
        // Has to look at the innermost brace before it is popped. A "/" after a block's "}" begins
        // a regular expression, while in "x = {} / 2" it divides. An unmatched "}" is treated as
        // closing a block.
        token.expression_follows = braces_.empty() || braces_.back() == Brace::block;
        if (!braces_.empty()) braces_.pop_back();
        break;
      case '(':
        // Remembers at "(" what its ")" will mean: after "if (a)" a "/" starts a regular
        // expression, after "f(a)" it divides.
        parens_.push_back(previous_.kind == Kind::name && !previous_.property &&
                          keyword_with_statement_head(text_of(previous_)));
        break;
      case ')':
        token.expression_follows = !parens_.empty() && parens_.back();
        if (!parens_.empty()) parens_.pop_back();
        break;
      default:
        break;
    }
  }

  // Whether a "{" here opens a block (after which a statement starts) or an
  // object literal or other expression.
  Brace brace_kind() const {
    switch (previous_.kind) {
      case Kind::end:
        return Brace::block;
      case Kind::name:
        if (previous_.property) return Brace::expression;
        // Must come before the expression_follows test below: "do" and "else" are in that keyword
        // list too, and would otherwise make their block an object literal.
        if (keyword_before_block(text_of(previous_))) return Brace::block;
        // "return {", "typeof {", "default {" ...: an object literal.
        return previous_.expression_follows ? Brace::expression : Brace::block;
      case Kind::punct: {
        const std::string_view p = text_of(previous_);
        // After these a body or a statement is expected, as in "if (a) {" or "() => {". After
        // other punctuation, such as "=", "(" or ",", the brace begins a value.
        if (p == ";" || p == "{" || p == "}" || p == ")" || p == "=>") return Brace::block;
        return Brace::expression;
      }
      default:
        return Brace::expression;
    }
  }

  bool previous_is_dot() const {
    if (previous_.kind != Kind::punct) return false;
    const std::string_view p = text_of(previous_);
    return p == "." || p == "?.";
  }

  // A slash divides when the previous token ends a value and begins a regular expression
  // otherwise. A wrong answer would hide text from the scan: taking the division in "a / b" for a
  // regular expression would swallow the rest of the line.
  bool regex_allowed() const {
    switch (previous_.kind) {
      case Kind::end:  // nothing read yet
        return true;
      case Kind::name:
        return previous_.expression_follows;
      case Kind::number:
      case Kind::string:
      case Kind::template_full:
      case Kind::regex:
        return false;
      case Kind::template_open:
        return true;
      case Kind::punct: {
        const std::string_view p = text_of(previous_);
        if (p == ")" || p == "}") return previous_.expression_follows;
        // These three can end a value, as in "a[0] / 2" or "i++ / 2".
        return p != "]" && p != "++" && p != "--";
      }
    }
    return true;
  }

  void read_string(char quote) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return;
      }
      if (c == '\\') {
        // Skips the escaped character together with its backslash, so an escaped quote does not
        // end the string. A CR LF pair counts as one escaped line break, hence three.
        pos_ += (pos_ + 2 < text_.size() && text_[pos_ + 1] == '\r' && text_[pos_ + 2] == '\n') ? 3 : 2;
        continue;
      }
      // The line break stays unread, so the damage from a missing quote is limited to this line.
      if (is_line_break(c)) return;  // unterminated: the string ends at the line
      ++pos_;
    }
    // A backslash as the last character pushes pos_ one past the end. It is brought back because
    // substr throws when its start lies beyond the text.
    pos_ = std::min(pos_, text_.size());
  }

  // Reads template characters after "`" or a substitution's "}".
  Kind read_template() {
    // Runs until the closing backtick or the next "${". In the second case the pushed entry lets
    // read_punct recognise the matching "}" and come back here, so nested templates work through
    // the brace stack rather than recursion.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '`') {
        ++pos_;
        return Kind::template_full;
      }
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
        pos_ += 2;
        braces_.push_back(Brace::substitution);
        return Kind::template_open;
      }
      ++pos_;
    }
    pos_ = text_.size();
    return Kind::template_full;
  }

  void read_regex() {
    ++pos_;
    // Inside brackets a slash is an ordinary character: "/[/]/" ends at its third slash, not its
    // second.
    bool in_class = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_line_break(c)) return;  // unterminated
      if (c == '\\') {
        if (pos_ + 1 < text_.size() && is_line_break(text_[pos_ + 1])) {
          ++pos_;
          return;
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '[') in_class = true;
      else if (c == ']') in_class = false;
      else if (c == '/' && !in_class) break;
    }
    while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    pos_ = std::min(pos_, text_.size());
  }

  // Leaves the line break itself for skip_space_and_comments. Used for "//" comments and for a
  // "#!" line.
  void skip_line() {
    while (pos_ < text_.size() && !is_line_break(text_[pos_]) && unicode_break_length() == 0) ++pos_;
  }

  // Lengths of the non-ASCII white space and line terminators at `pos_`
  // (no-break space, the Zs spaces, U+2028, U+2029 and the byte-order mark).
  std::size_t unicode_space_length() const {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("\xC2\xA0")) return 2;
    if (rest.size() < 3) return 0;
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    const auto b2 = static_cast<unsigned char>(rest[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000..200A, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
    if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;                  // U+FEFF
    return unicode_break_length();
  }
  std::size_t unicode_break_length() const {
    const std::string_view rest = text_.substr(pos_);
    return rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ? 3 : 0;
  }

  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_ascii_space(c) || is_line_break(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        skip_line();
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const auto close = text_.find("*/", pos_ + 2);
        // An unclosed comment takes the rest of the text.
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else if (const auto length = unicode_space_length(); length > 0) {
        pos_ += length;
      } else {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Starts as Kind::end, which regex_allowed and brace_kind read as the start of the text: a
  // regular expression or a block may come first.
  Token previous_;
  // Innermost last. read_punct pushes ordinary braces and read_template pushes substitutions;
  // read_punct pops both.
  std::vector<Brace> braces_;
  std::vector<bool> parens_;  // true: the head of if, while, for or with
};

// Reads the imports off the token stream.
class ImportReader {
 public:
  explicit ImportReader(std::string_view source) : lexer_(source) {}

  // The after_ methods return the first token they have not dealt with, and the loop examines it
  // again. So an "import" that follows a broken declaration is still seen. Call this once per
  // reader: it uses up the lexer and moves the results out.
  std::vector<Request> read() {
    Token token = lexer_.next();
    while (token.kind != Kind::end) {
      if (is_keyword(token, "import")) {
        token = after_import();
      } else if (is_keyword(token, "export")) {
        token = after_export();
      } else {
        token = lexer_.next();
      }
    }
    return std::move(found_);
  }

 private:
  bool is_keyword(const Token& token, std::string_view word) const {
    // The property test keeps "a.import" and "a.export" from counting as declarations.
    return token.kind == Kind::name && !token.property && lexer_.text_of(token) == word;
  }
  bool is_punct(const Token& token, std::string_view p) const {
    return token.kind == Kind::punct && lexer_.text_of(token) == p;
  }

  void add_string(const Token& literal) {
    const std::string_view text = lexer_.text_of(literal);
    // An unterminated string has no closing quote to cut off, so the last character stays in. The
    // size test keeps a lone quote from matching itself.
    const bool closed = text.size() >= 2 && text.back() == text.front();
    const std::string_view inner = text.substr(1, text.size() - (closed ? 2 : 1));
    found_.push_back(Request{string_value(inner), literal.start, literal.end});
  }

  // After "import": a dynamic import, import.meta, or a declaration.
  Token after_import() {
    Token token = lexer_.next();
    if (is_punct(token, "(")) return dynamic_argument();
    // The dot goes back to read(), which then passes over "meta" as an ordinary token.
    if (is_punct(token, ".")) return token;
    if (token.kind == Kind::string) {
      add_string(token);
      return lexer_.next();
    }
    // The clause: default binding, "* as name", "{ ... }", and phase words,
    // up to the "from" that a string follows.
    while (true) {
      if (token.kind == Kind::name) {
        // Compared before the next token is read. In "import from from 'x'" the first "from" is
        // the binding: a name follows it, so the loop goes round and the second one, followed by a
        // string, supplies the specifier.
        const bool from = lexer_.text_of(token) == "from";
        token = lexer_.next();
        if (from && token.kind == Kind::string) {
          add_string(token);
          return lexer_.next();
        }
      } else if (is_punct(token, "*") || is_punct(token, ",")) {
        token = lexer_.next();
      } else if (is_punct(token, "{")) {
        token = past_braces();
      } else {
        // Any other token ends the clause without a request and is handed back for a fresh look.
        return token;
      }
    }
  }

  Token after_export() {
    // An export names a module only in its "from" forms. For "export const a = ..." the token
    // "const" goes back to read(), so a dynamic import in the initialiser is still found.
    Token token = lexer_.next();
    if (is_punct(token, "*")) {
      token = lexer_.next();
      if (is_keyword(token, "as")) {
        token = lexer_.next();
        // The exported name may be an identifier or a string, as in "export * as 'a-b' from 'x'";
        // that string must not be taken for the specifier.
        if (token.kind != Kind::name && token.kind != Kind::string) return token;
        token = lexer_.next();
      }
    } else if (is_punct(token, "{")) {
      token = past_braces();
    } else {
      return token;
    }
    if (!is_keyword(token, "from")) return token;
    token = lexer_.next();
    if (token.kind != Kind::string) return token;
    add_string(token);
    return lexer_.next();
  }

  // After a "{" of an import or export list: the token after its "}".
  Token past_braces() {
    int depth = 1;
    Token token = lexer_.next();
    while (token.kind != Kind::end) {
      if (is_punct(token, "{")) ++depth;
      // Only the brace that brings depth back to zero ends the list. If the text runs out first,
      // the end token is returned and stops the callers too.
      if (is_punct(token, "}") && --depth == 0) return lexer_.next();
      token = lexer_.next();
    }
    return token;
  }

  // After "import(": a request when the first argument is one plain literal.
  Token dynamic_argument() {
    const Token argument = lexer_.next();
    const bool literal = argument.kind == Kind::string ||
                         (argument.kind == Kind::template_full && lexer_.text_of(argument).starts_with('`'));
    // Handing the argument back lets read() find an import nested in it, as in
    // "import(import('a'))".
    if (!literal) return argument;
    const Token after = lexer_.next();
    // In "import('a' + b)" the literal is just part of the argument, so nothing is recorded. A
    // comma is accepted because an options argument may follow.
    if (!is_punct(after, ")") && !is_punct(after, ",")) return after;
    const std::string_view text = lexer_.text_of(argument);
    // Unlike add_string, this decodes nothing: a literal that contains a backslash is left out,
    // and so is an unclosed one, which lacks the matching end quote.
    const bool plain = text.size() >= 2 && text.back() == text.front() &&
                       text.find('\\') == std::string_view::npos &&
                       !(text.front() == '`' && text.find("${") != std::string_view::npos);
    if (plain) found_.push_back(Request{std::string(text.substr(1, text.size() - 2)), argument.start, argument.end});
    return after;
  }

  Lexer lexer_;
  std::vector<Request> found_;
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

std::string_view trim_html_space(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the attributes of a script tag (the text between "<script" and
// its ">") make it a module script: the first "type" attribute decides.
bool is_module_tag(std::string_view attributes) {
  std::size_t i = 0;
  const auto size = attributes.size();
  while (i < size) {
    while (i < size && (is_html_space(attributes[i]) || attributes[i] == '/')) ++i;
    if (i == size) break;
    const std::size_t name_start = i;
    while (i < size && !is_html_space(attributes[i]) && attributes[i] != '/' && attributes[i] != '=') ++i;
    const std::string_view name = attributes.substr(name_start, i - name_start);
    // Looks past spaces for "=", so "type = module" is read as one attribute. Without an "=", i
    // stays at the end of the name and the value is empty.
    std::size_t look = i;
    while (look < size && is_html_space(attributes[look])) ++look;
    std::string_view value;
    // A stray "=" gives an empty name, but reading its value still moves i forward, so the outer
    // loop makes progress on any input.
    if (look < size && attributes[look] == '=') {
      i = look + 1;
      while (i < size && is_html_space(attributes[i])) ++i;
      if (i < size && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        const auto close = attributes.find(quote, i);
        const auto stop = close == std::string_view::npos ? size : close;
        value = attributes.substr(i, stop - i);
        i = close == std::string_view::npos ? size : close + 1;
      } else {
        const std::size_t value_start = i;
        while (i < size && !is_html_space(attributes[i])) ++i;
        value = attributes.substr(value_start, i - value_start);
      }
    }
    if (equals_ignoring_case(name, "type")) return equals_ignoring_case(trim_html_space(value), "module");
  }
  return false;
}

// Calls `visit` with the text of every inline module script, in order.
template <typename Visit>
void each_module_script(std::string_view document, Visit&& visit) {
  // Tag names match in any case, so the search runs on a lowered copy. Only ASCII letters change,
  // byte for byte, so offsets found there are valid in document, from which the visitor gets its
  // text in the original case.
  std::string lower(document);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  const std::string_view folded = lower;
  std::size_t from = 0;
  while (true) {
    const auto open = folded.find("<script", from);
    if (open == std::string_view::npos) return;
    const std::size_t after_name = open + 7;
    if (after_name >= folded.size()) return;
    const char follower = folded[after_name];
    // Rejects longer names that merely start the same way, such as "<scripts>".
    if (!is_html_space(follower) && follower != '/' && follower != '>') {
      from = after_name;
      continue;
    }
    std::size_t close = after_name;
    // Tracks the open quote, so that a ">" inside a quoted attribute value does not end the tag.
    char quote = 0;
    while (close < folded.size()) {
      const char c = folded[close];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++close;
    }
    if (close >= folded.size()) return;
    // As in HTML, the first "</script" ends the element, even inside a JavaScript string.
    const auto script_end = folded.find("</script", close + 1);
    if (script_end == std::string_view::npos) return;
    if (is_module_tag(document.substr(after_name, close - after_name))) {
      visit(document.substr(close + 1, script_end - close - 1));
    }
    // Eight is the length of "</script". Resuming there for non-module scripts as well keeps a
    // "<script" written inside their code from being taken for a tag.
    from = script_end + 8;
  }
}

}  // namespace

std::vector<Request> requests(std::string_view source) {
  std::vector<Request> found = ImportReader(source).read();
  std::ranges::stable_sort(found, {}, &Request::start);
  // unique compares neighbours, hence the sort before it. It moves the surplus to the tail, which
  // the erase then drops.
  const auto [first, last] = std::ranges::unique(found);
  found.erase(first, last);
  return found;
}

std::vector<std::string> bare_specifiers(std::string_view document) {
  std::vector<std::string> bare;
  each_module_script(document, [&](std::string_view script) {
    for (auto& request : requests(script)) {
      // Keeps the first occurrence across all scripts, so the result follows document order. Only
      // the specifier is kept, as the offsets count from the start of a script, not of the
      // document.
      if (is_bare(request.spec) && std::ranges::find(bare, request.spec) == bare.end()) {
        bare.push_back(std::move(request.spec));
      }
    }
  });
  return bare;
}

std::vector<std::string> unresolved(std::string_view document, std::span<const protocol::ModuleRef> locks) {
  std::vector<std::string> missing = bare_specifiers(document);
  // A specifier counts as locked on an exact string match. With no locks, every bare specifier is
  // returned, still in document order.
  std::erase_if(missing, [&](const std::string& spec) {
    return std::ranges::any_of(locks, [&](const auto& lock) { return lock.specifier == spec; });
  });
  return missing;
}

}  // namespace corvane::host_core::modules
