// Fuzz target: documents written as markdown and read back. A document built
// from the fuzzer's bytes (document_bytes.hpp), written and read again, must
// come back as the same document but for what markdown cannot carry, which
// `expected` works out from the document alone:
// - block ids are not kept;
// - an object reference comes back as a paragraph holding "object:{t}"
//   linked to "corvane:object/{t}";
// - heading levels come back between 1 and 3, and hard breaks in headings
//   and table cells as spaces;
// - a table's first row comes back as its header row, short rows padded
//   with empty cells, each cell's blocks as one paragraph;
// - lists of one kind that follow one another come back as one list, and
//   an ordered list's start past 999,999,999 (nine digits, the most a
//   marker holds) as that number;
// - spaces and parentheses in an href come back percent-encoded, line
//   breaks in texts as spaces;
// - marks come back in canonical order, white space at the edges of marked
//   texts outside the marks that do not reach past it, neighbours with equal
//   marks as one text;
// - what writes nothing (an empty paragraph, a table without rows, a list
//   without items, a hard break ending a paragraph) does not come back;
// - a code block's language comes back as its first word, and its line
//   endings as line breaks;
// - but a paragraph that is the text of an HTML block, one plain text that
//   reads back as itself before another paragraph, comes back with its line
//   breaks.
// White space is what the reader sees beside an emphasis delimiter (a
// vertical tab is none, so it stays inside the marks, and comes back so).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"
#include "document_bytes.hpp"
#include "richtext/tests/documents.hpp"

namespace {

using namespace corvane::richtext;

std::uint8_t rank_of(const Mark& mark) {
  if (std::holds_alternative<Link>(mark)) return 0;
  if (std::holds_alternative<Bold>(mark)) return 1;
  if (std::holds_alternative<Italic>(mark)) return 2;
  if (std::holds_alternative<Strike>(mark)) return 3;
  return 4;
}

std::vector<Mark> canonical(std::vector<Mark> marks) {
  std::ranges::stable_sort(marks, {}, rank_of);
  const auto repeats = std::ranges::unique(marks);
  marks.erase(repeats.begin(), repeats.end());
  return marks;
}

bool contains(const std::vector<Mark>& marks, const Mark& mark) { return std::ranges::find(marks, mark) != marks.end(); }

std::vector<Mark> shared(const std::vector<Mark>& marks, const std::vector<Mark>& other) {
  std::vector<Mark> out;
  for (const Mark& mark : marks)
    if (contains(other, mark)) out.push_back(mark);
  return out;
}

// The code point at `at` and its size; the texts are well formed.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = size == 1 ? lead : size == 2 ? lead & 0x1F : size == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, size};
}

// Tab, line feed, form feed, carriage return and the space separators.
bool white(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The White_Space property, which parts an info string's words.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || white(c);
}

std::size_t leading_white(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, size] = decode(text, at);
    if (!white(c)) break;
    at += size;
  }
  return at;
}

std::size_t trailing_white(std::string_view text) {
  std::size_t end = text.size(), at = 0, white_from = 0;
  while (at < end) {
    const auto [c, size] = decode(text, at);
    at += size;
    if (!white(c)) white_from = at;
  }
  return end - white_from;
}

std::vector<Mark> marks_of(const std::vector<Inline>& items, std::size_t i) {
  if (i >= items.size()) return {};
  if (const Text* text = std::get_if<Text>(&items[i])) return text->marks;
  return {};
}

// White space moved out of marks it does not share with its neighbours,
// pass after pass until nothing changes.
void expel(std::vector<Inline>& items) {
  for (int pass = 0; pass < 64; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Text* text = std::get_if<Text>(&items[i]);
      if (text == nullptr || text->marks.empty() || std::ranges::any_of(text->marks, [](const Mark& m) {
            return std::holds_alternative<Code>(m);
          }))
        continue;
      const std::vector<Mark> marks = text->marks;
      const std::vector<Mark> before = i > 0 ? marks_of(items, i - 1) : std::vector<Mark>{};
      const std::vector<Mark> after = marks_of(items, i + 1);
      const std::vector<Mark> a = shared(marks, before), b = shared(marks, after);
      const std::size_t leading = leading_white(text->text);
      if (leading == text->text.size()) {
        std::vector<Mark> kept = shared(a, b);
        if (kept != marks) {
          text->marks = std::move(kept);
          changed = true;
        }
        continue;
      }
      if (leading > 0 && a != marks) {
        Text head{text->text.substr(0, leading), a};
        text->text.erase(0, leading);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), std::move(head));
        changed = true;
        continue;
      }
      const std::size_t trailing = trailing_white(text->text);
      if (trailing > 0 && b != marks) {
        Text tail{text->text.substr(text->text.size() - trailing), b};
        text->text.resize(text->text.size() - trailing);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
        changed = true;
      }
    }
    if (!changed) break;
  }
}

std::string encoded_href(std::string_view href) {
  std::string out;
  for (const char c : href) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '(') {
      out += "%28";
    } else if (c == ')') {
      out += "%29";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Inline> expected_inlines(const std::vector<Inline>& content, bool breaks) {
  std::vector<Inline> items;
  for (const Inline& item : content) {
    const Text* text = std::get_if<Text>(&item);
    if (text == nullptr) {
      items.push_back(breaks ? item : Inline{Text{" ", {}}});
      continue;
    }
    if (text->text.empty()) continue;
    Text out{text->text, canonical(text->marks)};
    const bool code = std::ranges::any_of(out.marks, [](const Mark& m) { return std::holds_alternative<Code>(m); });
    for (char& c : out.text)
      if (c == '\n' || (code && c == '\r')) c = ' ';
    for (Mark& mark : out.marks)
      if (Link* link = std::get_if<Link>(&mark)) link->href = encoded_href(link->href);
    items.emplace_back(std::move(out));
  }
  while (!items.empty() && std::holds_alternative<HardBreak>(items.back())) items.pop_back();
  expel(items);
  std::vector<Inline> merged;
  for (Inline& item : items) {
    Text* text = std::get_if<Text>(&item);
    Text* last = merged.empty() ? nullptr : std::get_if<Text>(&merged.back());
    if (text != nullptr && last != nullptr && last->marks == text->marks) {
      last->text += text->text;
    } else {
      merged.push_back(std::move(item));
    }
  }
  return merged;
}

std::vector<Block> expected_blocks(const std::vector<Block>& blocks);

// The inlines a table cell's blocks give, one after another with a space
// between them.
std::vector<Inline> cell_inlines(const TableCell& cell) {
  std::vector<Inline> out;
  for (std::size_t k = 0; k < cell.content.size(); ++k) {
    if (k > 0) out.emplace_back(Text{" ", {}});
    const Block& block = cell.content[k];
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      out.insert(out.end(), p->content.begin(), p->content.end());
    } else if (const auto* h = std::get_if<Heading>(&block)) {
      out.insert(out.end(), h->content.begin(), h->content.end());
    } else {
      std::string plain;
      block.plain_text_into(plain);
      out.emplace_back(Text{std::move(plain), {}});
    }
  }
  return out;
}

template <class Items>
Items expected_items(const Items& items) {
  Items out = items;
  for (auto& item : out) item.content = expected_blocks(item.content);
  return out;
}

// Whether the paragraph is one plain text that reads back as a paragraph of
// itself before a paragraph after it: the text of an HTML block that ends
// where it does, which keeps its line breaks.
bool html_block_text(const Paragraph& paragraph) {
  if (paragraph.content.size() != 1) return false;
  const Text* text = std::get_if<Text>(&paragraph.content.front());
  if (text == nullptr || !text->marks.empty() || !text->text.starts_with('<')) return false;
  const Document read = compile::from_markdown(text->text + "\n\nx");
  return read.content.size() == 2 && read.content.front() == Block{paragraph} &&
         read.content.back() == Block{Paragraph{{Text{"x", {}}}}};
}

std::optional<Block> expected_block(const Block& block) {
  return std::visit(
      [](const auto& b) -> std::optional<Block> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ObjectReference>) {
          return Paragraph{{Text{"object:" + b.target, {Link{"corvane:object/" + b.target}}}}};
        } else if constexpr (std::is_same_v<T, Paragraph>) {
          if (html_block_text(b)) return b;
          std::vector<Inline> content = expected_inlines(b.content, true);
          if (content.empty()) return std::nullopt;
          return Paragraph{std::move(content)};
        } else if constexpr (std::is_same_v<T, Heading>) {
          return Heading{std::clamp<std::uint8_t>(b.level, 1, 3), expected_inlines(b.content, false)};
        } else if constexpr (std::is_same_v<T, CodeBlock>) {
          CodeBlock out;
          if (b.language) {
            std::string_view info = *b.language;
            while (!info.empty() && white_space(decode(info, 0).first)) info.remove_prefix(decode(info, 0).second);
            std::size_t end = 0;
            while (end < info.size() && !white_space(decode(info, end).first)) end += decode(info, end).second;
            if (end > 0) out.language = std::string(info.substr(0, end));
          }
          for (std::size_t i = 0; i < b.text.size(); ++i) {
            if (b.text[i] != '\r') {
              out.text += b.text[i];
            } else if (i + 1 == b.text.size() || b.text[i + 1] != '\n') {
              out.text += '\n';
            }
          }
          return out;
        } else if constexpr (std::is_same_v<T, Rule>) {
          return Rule{};
        } else if constexpr (std::is_same_v<T, Table>) {
          if (b.content.empty()) return std::nullopt;
          std::size_t columns = 1;
          for (const TableRow& row : b.content) columns = std::max(columns, row.content.size());
          Table out;
          for (std::size_t r = 0; r < b.content.size(); ++r) {
            TableRow row;
            for (std::size_t c = 0; c < columns; ++c) {
              std::vector<Inline> content;
              if (c < b.content[r].content.size()) content = expected_inlines(cell_inlines(b.content[r].content[c]), false);
              row.content.push_back(TableCell{r == 0, {Paragraph{std::move(content)}}});
            }
            out.content.push_back(std::move(row));
          }
          return out;
        } else if constexpr (std::is_same_v<T, Blockquote>) {
          return Blockquote{expected_blocks(b.content)};
        } else if constexpr (std::is_same_v<T, OrderedList>) {
          if (b.content.empty()) return std::nullopt;
          return OrderedList{std::min(b.start, 999'999'999u), expected_items(b.content)};
        } else {
          if (b.content.empty()) return std::nullopt;
          return T{expected_items(b.content)};
        }
      },
      static_cast<const BlockVariant&>(block));
}

std::vector<Block> expected_blocks(const std::vector<Block>& blocks) {
  std::vector<Block> out;
  for (const Block& block : blocks) {
    std::optional<Block> expected = expected_block(block);
    if (!expected) continue;
    if (!out.empty() && out.back().index() == expected->index()) {
      auto join = [&](auto& into) {
        using T = std::decay_t<decltype(into)>;
        const auto& from = std::get<T>(*expected);
        into.content.insert(into.content.end(), from.content.begin(), from.content.end());
      };
      if (auto* l = std::get_if<BulletList>(&out.back())) {
        join(*l);
        continue;
      }
      if (auto* l = std::get_if<OrderedList>(&out.back())) {
        join(*l);
        continue;
      }
      if (auto* l = std::get_if<TaskList>(&out.back())) {
        join(*l);
        continue;
      }
    }
    out.push_back(std::move(*expected));
  }
  return out;
}

Document expected(const Document& document) {
  Document out;
  out.content = expected_blocks(document.content);
  if (out.content.empty()) return Document::empty();
  return out;
}

[[noreturn]] void report(const char* what, const Document& document, const std::string& markdown,
                         const Document& want, const Document& got) {
  namespace t = corvane::richtext::testing;
  std::fprintf(stderr, "markdown_document: %s\n--- document\n%s\n--- markdown\n%s\n--- want\n%s\n--- got\n%s\n", what,
               t::describe(document).c_str(), markdown.c_str(), t::describe(want).c_str(), t::describe(got).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Document document =
      corvane::fuzz::document_from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document.validate()) report("the document built is not valid", document, "", Document{}, Document{});
  const std::string markdown = serialize::to_markdown(document);
  const Document back = compile::from_markdown(markdown);
  const Document want = expected(document);
  if (back != want) report("the document does not come back as it should", document, markdown, want, back);
  return 0;
}
