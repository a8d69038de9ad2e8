#include "corvane/richtext/serialize.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "html_block.hpp"
#include "unicode.hpp"

namespace corvane::richtext::serialize {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers that do not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr int max_whitespace_passes = 64;

bool contains(std::span<const Mark> marks, const Mark& mark) {
  return std::ranges::find(marks, mark) != marks.end();
}

bool has_code(std::span<const Mark> marks) {
  return std::ranges::any_of(marks, [](const Mark& m) { return std::holds_alternative<Code>(m); });
}

// The marks of `marks` that are also in `other`, in `marks` order.
std::vector<Mark> shared(std::span<const Mark> marks, std::span<const Mark> other) {
  std::vector<Mark> result;
  for (const Mark& mark : marks)
    if (contains(other, mark)) result.push_back(mark);
  return result;
}

std::span<const Mark> marks_span(const Inline& item) {
  if (const Text* text = std::get_if<Text>(&item)) return text->marks;
  return {};
}

// Whether every mark of `marks` is in `other`.
bool all_in(std::span<const Mark> marks, std::span<const Mark> other) {
  return std::ranges::all_of(marks, [&](const Mark& m) { return contains(other, m); });
}

// Sorted by rank with no two equal marks side by side.
bool is_canonical(std::span<const Mark> marks) {
  for (std::size_t k = 1; k < marks.size(); ++k) {
    if (rank(marks[k]) < rank(marks[k - 1]) || marks[k] == marks[k - 1]) return false;
  }
  return true;
}


// Byte length of the white space at the front / back of `text`: white space
// as the reader sees it beside an emphasis delimiter, so that what is moved
// out of a mark is exactly what would keep the mark from opening or closing
// (a vertical tab, say, is none).
std::size_t leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unicode::Decoded d = unicode::decode_at(text, at);
    if (!unicode::is_flanking_space(d.code_point)) break;
    at += d.size;
  }
  return at;
}

std::size_t trailing_white_space(std::string_view text) {
  std::size_t at = text.size();
  while (at > 0) {
    const std::size_t start = unicode::previous_start(text, at);
    if (!unicode::is_flanking_space(unicode::decode_at(text, start).code_point)) break;
    at = start;
  }
  return text.size() - at;
}

std::string rtrim(std::string_view prefix) {
  std::size_t end = prefix.size();
  while (end > 0 && (prefix[end - 1] == ' ' || prefix[end - 1] == '\t')) --end;
  return std::string(prefix.substr(0, end));
}

// Bold and italic open with underscores where asterisks would run into the
// asterisks just closed and be read as part of that run.
void open(const Mark& mark, std::string& out, bool underscores = false) {
  std::visit(Overloaded{
                 [&](const Link&) { out += '['; },
                 [&](const Bold&) { out += underscores ? "__" : "**"; },
                 [&](const Italic&) { out += underscores ? '_' : '*'; },
                 [&](const Strike&) { out += "~~"; },
                 [&](const Code&) { out += '`'; },
             },
             mark);
}

// Line breaks cannot stand inside a written text: they would end the line
// without the prefix, and inside a code span CommonMark reads them as spaces.
// A carriage return is one too.
std::string without_line_breaks(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  std::ranges::replace(text, '\r', ' ');
  return text;
}

// The reader opens no code span with a fence of more than 80 backticks.
constexpr std::size_t kLongestCodeFence = 80;

// How many backticks fence a code span holding `text`: one more than its
// longest run, or, where that is more than the reader takes, the fewest
// that no run of the text has, since a span closes only at a run as long as
// its fence. 0 when the text has runs of every length the reader takes.
std::size_t code_fence(std::string_view text) {
  const std::size_t longest = code_span(text);
  if (longest < kLongestCodeFence) return longest + 1;
  std::array<bool, kLongestCodeFence + 1> taken{};
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '`') {
      ++run;
      continue;
    }
    if (run <= kLongestCodeFence) taken[run] = true;
    run = 0;
  }
  for (std::size_t length = 1; length <= kLongestCodeFence; ++length)
    if (!taken[length]) return length;
  return 0;
}

// The code span's content and its fence but for the backtick on each side
// that the code mark writes itself.
void write_code_span_content(std::string_view raw, std::string& out) {
  const std::string text = without_line_breaks(std::string(raw));
  const std::size_t ticks = code_fence(text) - 1;
  // A span of only spaces keeps them all when read; padding it would add two.
  const bool all_spaces = text.find_first_not_of(' ') == std::string::npos;
  const bool pad = !all_spaces && (text.front() == '`' || text.front() == ' ' || text.back() == '`' ||
                                   text.back() == ' ');
  out.append(ticks, '`');
  if (pad) out += ' ';
  out += text;
  if (pad) out += ' ';
  out.append(ticks, '`');
}

std::vector<Inline> without_hard_breaks(std::span<const Inline> content) {
  std::vector<Inline> result(content.begin(), content.end());
  for (Inline& item : result)
    if (std::holds_alternative<HardBreak>(item)) item = Text{" ", {}};
  return result;
}

std::size_t longest_run(std::string_view text, char c) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Whether the "&" at `at` starts something entity-like: one or more of "#",
// digits and ASCII letters, then ";".
bool entity_like_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (text[end] == '#' || (text[end] >= '0' && text[end] <= '9') ||
                               (text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z')))
    ++end;
  return end > at + 1 && end < text.size() && text[end] == ';';
}

// An info string and a link destination are read by first decoding
// character references and then removing backslash escapes, so a backslash
// is doubled and an entity-like "&" written as a reference.
void append_reference_safe(std::string_view text, std::size_t at, std::string& out) {
  if (text[at] == '\\') {
    out += "\\\\";
  } else if (text[at] == '&' && entity_like_at(text, at)) {
    out += "&amp;";
  } else {
    out += text[at];
  }
}

void write_code_block(const CodeBlock& code, std::string& out, std::string_view prefix) {
  // A backtick fence cannot carry an info string holding a backtick; a
  // tilde fence can carry anything.
  const bool tildes = code.language && code.language->find('`') != std::string::npos;
  const char fence_char = tildes ? '~' : '`';
  const std::size_t run = longest_run(code.text, fence_char);
  const std::string fence(run < 3 ? 3 : run + 1, fence_char);
  out += fence;
  if (code.language) {
    // A language starting with the fence character would lengthen the fence.
    if (!code.language->empty() && code.language->front() == fence_char) out += ' ';
    // A line break would end the fence's line, and the language's other
    // lines would be read as code; as a reference it stays in the info,
    // whose first word alone is read back as the language.
    for (std::size_t i = 0; i < code.language->size(); ++i) {
      const char c = (*code.language)[i];
      if (c == '\n' || c == '\r') {
        out += c == '\n' ? "&#10;" : "&#13;";
      } else {
        append_reference_safe(*code.language, i, out);
      }
    }
  }
  // A carriage return ends a line as a line feed does, so the line after
  // it takes the prefix too (without it, it would end the quote or the list
  // item the block stands in, and the block with it); it comes back as a
  // line feed, which is all a code block's lines can be parted by.
  std::string_view rest = code.text;
  while (true) {
    const std::size_t end = rest.find_first_of("\r\n");
    out += '\n';
    out += prefix;
    out += rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(rest.substr(end).starts_with("\r\n") ? end + 2 : end + 1);
  }
  out += '\n';
  out += prefix;
  out += fence;
}

void write_table(const Table& table, std::string& out, std::string_view prefix) {
  if (table.content.empty()) return;
  std::size_t columns = 1;
  for (const TableRow& row : table.content) columns = std::max(columns, row.content.size());
  for (std::size_t r = 0; r < table.content.size(); ++r) {
    if (r > 0) {
      out += '\n';
      out += prefix;
    }
    const auto& cells = table.content[r].content;
    out += '|';
    for (std::size_t c = 0; c < columns; ++c) {
      out += ' ';
      if (c < cells.size()) out += cell_text(cells[c]);
      out += " |";
    }
    if (r == 0) {
      out += '\n';
      out += prefix;
      out += '|';
      for (std::size_t c = 0; c < columns; ++c) out += " --- |";
    }
  }
}

// Where a sequence stands: its first block follows a list marker or a task
// marker on the same line.
enum class Opening : std::uint8_t { line, list_marker, task_marker };

// The first block of a list item, on the marker's line, where it would
// read differently than on a line of its own: "- ---" is a rule of its own,
// and so is "* ***", so a rule there takes a character other than the
// item's bullet (`bullet`, or 0 after an ordered marker); after a task
// marker the rest of the line is always paragraph text, so a heading there
// is written underlined (only levels 1 and 2 can be). Returns false when
// the block is written as anywhere else.
bool write_after_marker(const Block& block, Opening opening, char bullet, std::string& out, std::string_view prefix) {
  if (std::holds_alternative<Rule>(block) && opening == Opening::list_marker) {
    out += bullet == '*' ? "---" : "***";
    return true;
  }
  const auto* heading = std::get_if<Heading>(&block);
  if (heading == nullptr || opening != Opening::task_marker || heading->level > 2) return false;
  inlines(without_hard_breaks(heading->content), out, prefix, false);
  out += '\n';
  out += prefix;
  out += heading->level <= 1 ? "===" : "---";
  return true;
}

// The inlines as they are written: empty texts and a final break dropped,
// marks canonical, white space moved out of emphasis, neighbours with equal
// marks merged.
std::vector<Inline> written_inlines(std::span<const Inline> content) {
  // Drop empty texts; work on canonical marks from here on.
  std::vector<Inline> items;
  items.reserve(content.size());
  for (const Inline& item : content) {
    if (const Text* text = std::get_if<Text>(&item)) {
      if (text->text.empty()) continue;
      std::vector<Mark> marks = canonical(text->marks);
      // Links do not nest in markdown: of links inside links only the
      // innermost, the last, is written.
      const auto links = std::ranges::count_if(marks, [](const Mark& m) { return std::holds_alternative<Link>(m); });
      if (links > 1) marks.erase(marks.begin(), marks.begin() + (links - 1));
      // A code text that no fence the reader takes can hold is written as
      // plain text, which reads back as itself.
      if (has_code(marks) && code_fence(text->text) == 0) {
        std::erase_if(marks, [](const Mark& m) { return std::holds_alternative<Code>(m); });
      }
      items.emplace_back(Text{text->text, std::move(marks)});
    } else {
      items.push_back(item);
    }
  }
  // A break at the very end (before texts dropped as empty, say) would be
  // written as a backslash that reads back as text.
  while (!items.empty() && std::holds_alternative<HardBreak>(items.back())) items.pop_back();

  // White space out of emphasis.
  items = expel_edge_whitespace(std::move(items));

  // Merge neighbours with equal marks, in place.
  std::size_t kept = 0;
  for (std::size_t r = 0; r < items.size(); ++r) {
    Text* text = std::get_if<Text>(&items[r]);
    Text* last = kept == 0 ? nullptr : std::get_if<Text>(&items[kept - 1]);
    if (text != nullptr && last != nullptr && last->marks == text->marks) {
      last->text += text->text;
    } else {
      if (kept != r) items[kept] = std::move(items[r]);
      ++kept;
    }
  }
  items.resize(kept);
  return items;
}

// The text of a paragraph that is one plain text read back whole as an HTML
// block's source (the reader makes such paragraphs of HTML blocks), or
// nothing. Written as it stands, its line breaks survive, which escaped text
// cannot keep. A paragraph that is no such source as it is may be one as it
// is written, its texts merged into one and its line breaks the spaces they
// become when escaped ("<b" and "__>" on two lines, an inline tag; a tag
// followed by a strike of white space alone, which the strike leaves): it is
// then written as that source, which reads back as the escaped text would,
// and is written the same way again.
std::optional<std::string> html_block_source(const Paragraph& paragraph) {
  const auto first = std::ranges::find_if(paragraph.content, [](const Inline& item) {
    const Text* text = std::get_if<Text>(&item);
    return text == nullptr || !text->text.empty();
  });
  const Text* opening = first == paragraph.content.end() ? nullptr : std::get_if<Text>(&*first);
  if (opening == nullptr || !opening->text.starts_with('<')) return std::nullopt;
  const bool alone = paragraph.content.size() == 1 && opening->marks.empty();
  if (alone && compile::reads_as_html_block(opening->text)) return opening->text;
  if (alone && opening->text.find('\n') == std::string::npos) return std::nullopt;
  std::vector<Inline> written = written_inlines(paragraph.content);
  if (written.size() != 1) return std::nullopt;
  Text& text = std::get<Text>(written.front());
  if (!text.marks.empty()) return std::nullopt;
  std::ranges::replace(text.text, '\n', ' ');
  if (compile::reads_as_html_block(text.text)) return std::move(text.text);
  return std::nullopt;
}

// Whether a task item's first block can stand on the task marker's line:
// paragraph text, a table, and the headings `write_after_marker` underlines.
bool stays_on_task_line(const Block& block) {
  if (const auto* p = std::get_if<Paragraph>(&block)) return !html_block_source(*p);
  // An underline under nothing is no heading.
  if (const auto* h = std::get_if<Heading>(&block)) {
    return h->level <= 2 && std::ranges::any_of(h->content, [](const Inline& item) {
             const Text* text = std::get_if<Text>(&item);
             return text != nullptr && !text->text.empty();
           });
  }
  return std::holds_alternative<Table>(block);
}

void write_lines(std::string_view text, std::string& out, std::string_view prefix) {
  while (true) {
    const std::size_t end = text.find('\n');
    out += text.substr(0, end);
    if (end == std::string_view::npos) break;
    out += '\n';
    out += prefix;
    text.remove_prefix(end + 1);
  }
}

// Writes a block that holds no further blocks. Returns false for the
// containers (lists and quotes), which the caller walks itself.
bool write_leaf(const Block& block, std::string& out, std::string_view prefix) {
  return std::visit(
      Overloaded{
          [&](const Paragraph& p) {
            if (const std::optional<std::string> source = html_block_source(p)) {
              write_lines(*source, out, prefix);
            } else {
              inlines(p.content, out, prefix, true);
            }
            return true;
          },
          [&](const Heading& h) {
            const std::uint8_t level = std::clamp<std::uint8_t>(h.level, 1, 3);
            out.append(level, '#');
            out += ' ';
            inlines(without_hard_breaks(h.content), out, prefix, false);
            // A final "#" would read as the heading's closing sequence.
            if (out.back() == '#') out.insert(out.size() - 1, 1, '\\');
            return true;
          },
          [&](const CodeBlock& code) {
            write_code_block(code, out, prefix);
            return true;
          },
          [&](const Rule&) {
            out += "---";
            return true;
          },
          [&](const Table& table) {
            write_table(table, out, prefix);
            return true;
          },
          [&](const ObjectReference& ref) {
            out += "[object:";
            out += ref.target;
            out += "](corvane:object/";
            out += ref.target;
            out += ')';
            return true;
          },
          [](const auto&) { return false; },
      },
      static_cast<const BlockVariant&>(block));
}

// The walk over nested blocks keeps its own stack so that deep documents cost
// heap, not call stack. Prefixes nest like the frames, so they share one
// buffer: each frame knows the length of its prefix, and the buffer always
// holds the prefix of the frame on top.
struct SequenceFrame {
  std::span<const Block> blocks;
  std::size_t next = 0;
  std::size_t prefix_size = 0;
  Opening opening = Opening::line;
};

struct ListFrame {
  const Block* list;
  std::size_t next = 0;
  std::size_t prefix_size = 0;
  bool loose = false;
  char bullet = '-';  // of a bullet list
};

using Frame = std::variant<SequenceFrame, ListFrame>;

// Whether a list of one kind follows `before`: the two read back as one list.
bool joins_list(const Block& before, const Block& after) {
  const bool list = std::holds_alternative<BulletList>(after) || std::holds_alternative<OrderedList>(after) ||
                    std::holds_alternative<TaskList>(after);
  return list && before.index() == after.index();
}

std::size_t item_count(const Block& list) {
  if (const auto* b = std::get_if<BulletList>(&list)) return b->content.size();
  if (const auto* o = std::get_if<OrderedList>(&list)) return o->content.size();
  return std::get<TaskList>(list).content.size();
}

// A block the writer writes nothing for, which therefore never reads back:
// a paragraph without a text to write (hard breaks are not written at a
// paragraph's end), a table without rows, a list without items.
bool writes_nothing(const Block& block) {
  if (const auto* paragraph = std::get_if<Paragraph>(&block)) {
    return std::ranges::none_of(paragraph->content, [](const Inline& item) {
      const Text* text = std::get_if<Text>(&item);
      return text != nullptr && !text->text.empty();
    });
  }
  if (const auto* table = std::get_if<Table>(&block)) return table->content.empty();
  const bool list = std::holds_alternative<BulletList>(block) || std::holds_alternative<OrderedList>(block) ||
                    std::holds_alternative<TaskList>(block);
  return list && item_count(block) == 0;
}

// A list is written loose when an item holds two blocks or more, which a
// blank line parts; lists in an item that are written as one count once,
// and blocks that write nothing not at all.
template <class Items>
bool any_item_loose(const Items& items) {
  return std::ranges::any_of(items, [](const auto& item) {
    const Block* last = nullptr;
    for (const Block& block : item.content) {
      if (writes_nothing(block)) continue;
      if (last != nullptr && !joins_list(*last, block)) return true;
      last = &block;
    }
    return false;
  });
}

constexpr std::uint64_t kLargestItemNumber = 999'999'999;

// Writes item `index`'s marker, extends `prefix` by the item's indent and
// returns the item's blocks.
std::span<const Block> write_item_marker(const Block& list, std::size_t index, char bullet, std::string& prefix,
                                         std::string& out) {
  if (const auto* bullets = std::get_if<BulletList>(&list)) {
    out += bullet;
    out += ' ';
    prefix += "  ";
    return bullets->content[index].content;
  }
  if (const auto* ordered = std::get_if<OrderedList>(&list)) {
    // A marker holds at most nine digits: "1000000000. a" is a paragraph. The
    // reader takes its start from the first marker alone, so a start past
    // the last number a marker holds comes back as that number, and later
    // items stop there.
    const std::uint64_t number = std::min<std::uint64_t>(std::uint64_t{ordered->start} + index, kLargestItemNumber);
    const std::string marker = std::to_string(number) + ". ";
    out += marker;
    prefix.append(marker.size(), ' ');
    return ordered->content[index].content;
  }
  const TaskItem& task = std::get<TaskList>(list).content[index];
  out += task.checked ? "- [x] " : "- [ ] ";
  prefix += "  ";
  return task.content;
}

// How far each mark of each text reaches: the index of the last text of the
// unbroken run of texts, from this one on, that all hold the mark. Built in
// one backward sweep.
class MarkReach {
 public:
  explicit MarkReach(std::span<const Inline> items) : first_(items.size() + 1, 0) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Text* text = std::get_if<Text>(&items[i]);
      first_[i + 1] = first_[i] + (text != nullptr ? text->marks.size() : 0);
    }
    reach_.resize(first_.back());
    marks_.resize(first_.back());
    for (std::size_t i = items.size(); i-- > 0;) {
      const Text* text = std::get_if<Text>(&items[i]);
      if (text == nullptr) continue;
      for (std::size_t k = 0; k < text->marks.size(); ++k) {
        const Mark& mark = text->marks[k];
        marks_[first_[i] + k] = &mark;
        std::size_t reach = i;
        if (i + 1 < items.size()) {
          for (std::size_t j = first_[i + 1]; j < first_[i + 2]; ++j) {
            if (*marks_[j] == mark) {
              reach = reach_[j];
              break;
            }
          }
        }
        reach_[first_[i] + k] = reach;
      }
    }
  }

  // `mark` must be one of the marks of text `index`.
  std::size_t of(std::size_t index, const Mark& mark) const {
    for (std::size_t j = first_[index]; j < first_[index + 1]; ++j)
      if (*marks_[j] == mark) return reach_[j];
    return index;
  }

 private:
  std::vector<std::size_t> first_;  // where each item's marks start
  std::vector<std::size_t> reach_;
  std::vector<const Mark*> marks_;
};

// What an emphasis delimiter sees on either side of it, as the reader
// classes it: whether it may open or close depends on these.
enum class Flank : std::uint8_t { space, punctuation, other };

Flank flank_of(char32_t c) {
  if (unicode::is_flanking_space(c)) return Flank::space;
  if (unicode::is_flanking_punctuation(c)) return Flank::punctuation;
  return Flank::other;
}

// The last character of `out` after `line_begin`, or white space at a line's
// start.
Flank flank_before(const std::string& out, std::size_t line_begin) {
  if (out.size() <= line_begin) return Flank::space;
  return flank_of(unicode::decode_at(out, unicode::previous_start(out, out.size())).code_point);
}

Flank flank_after(std::string_view written) {
  if (written.empty()) return Flank::space;
  return flank_of(unicode::decode_at(written, 0).code_point);
}

bool flanked(const Mark& mark) {
  return std::holds_alternative<Bold>(mark) || std::holds_alternative<Italic>(mark) ||
         std::holds_alternative<Strike>(mark);
}

// The emphasis delimiters written for one paragraph, heading or cell,
// settled once all of it is written, as the reader will see them.
// Delimiters of one character written side by side make one run. Every run
// must open or close as it was written for: where it cannot (after a word
// and before punctuation, say), the word's character on the wrong side is
// written as a numeric reference, whose "&" and ";" are punctuation. A run
// of "*" that can both open and close is read as a closer first, and closes
// the nearest "*" opener unless the lengths of the two runs add up to a
// multiple of three (and are not both multiples of three): an opener must
// not close anything that way and a closer must close its own opener, so
// such a run inside a word is made to only open or only close by the same
// reference, and one between two punctuation characters has its mark
// written with "_" instead, which cannot touch a "*". So every run is read
// as written, none is left waiting, and reading takes time linear in the
// number of runs (the reader would otherwise search past waiting runs again
// and again). A "~~" may both open and close: strikethrough does not nest,
// so it finds nothing to close where it opens. The reader sees a run of "*"
// or "_" through the "~" beside it (those belong to strikethrough), and
// white space at either end of a line.
class Delimiters {
 public:
  // An opener at `out[at, at + size)`. `below`: the opener of the newest
  // emphasis written with "*" that is still open, if any. Returns its index.
  std::size_t opened(std::size_t at, std::size_t size, const std::string& out, std::optional<std::size_t> below) {
    written_.push_back(Delimiter{at, size, out[at], true, std::nullopt, below});
    return written_.size() - 1;
  }
  // The closer at `out[at, at + size)` of the mark `opener` opened.
  void closed(std::size_t at, std::size_t size, const std::string& out, std::size_t opener) {
    written_[opener].partner = written_.size();
    written_.push_back(Delimiter{at, size, out[at], false, opener, std::nullopt});
  }
  void line(std::size_t begin) { line_begins_.push_back(begin); }

  // Rewrites what was written from the first line's start with the
  // references and underscores the runs need.
  void settle(std::string& out) {
    std::vector<std::size_t> work(written_.size());
    for (std::size_t i = 0; i < written_.size(); ++i) work[i] = written_.size() - 1 - i;
    while (!work.empty()) {
      const std::size_t i = work.back();
      work.pop_back();
      settle_run(i, out, work);
    }
    if (referenced_.empty()) return;
    std::string settled;
    settled.reserve(out.size() + 8 * referenced_.size());
    std::size_t copied = 0;
    // An "_" of a text is left bare between two letters or digits, where it
    // neither opens nor closes; beside one of them written as a reference it
    // would, so it takes a backslash.
    bool escaped_next = false;  // the "_" after the last reference took its backslash
    for (const std::size_t at : referenced_) {
      const bool bare_before = at >= 2 && at >= copied + 1 && !(escaped_next && at == copied + 1) && out[at - 1] == '_' &&
                               out[at - 2] != '\\' && !delimiter_at(at - 1);
      settled.append(out, copied, at - copied - (bare_before ? 1 : 0));
      if (bare_before) settled += "\\_";
      const unicode::Decoded d = unicode::decode_at(out, at);
      settled += "&#" + std::to_string(static_cast<std::uint32_t>(d.code_point)) + ';';
      copied = at + d.size;
      escaped_next = copied < out.size() && out[copied] == '_' && !delimiter_at(copied);
      if (escaped_next) settled += '\\';
    }
    settled.append(out, copied);
    out = std::move(settled);
  }

 private:
  struct Delimiter {
    std::size_t at;
    std::size_t size;
    char delimiter;
    bool opens;
    std::optional<std::size_t> partner;  // the closer of an opener, the opener of a closer
    std::optional<std::size_t> below;    // see `opened`
  };
  struct Run {
    std::size_t first, last;  // delimiter indexes
    std::size_t size;         // characters
  };
  struct Side {
    Flank flank;
    std::size_t at;  // where the character seen starts
  };

  void settle_run(std::size_t i, std::string& out, std::vector<std::size_t>& work) {
    const Run run = run_of(i);
    const char delimiter = written_[i].delimiter;
    bool opens = true, closes = true;
    for (std::size_t k = run.first; k <= run.last; ++k) (written_[k].opens ? closes : opens) = false;
    if (!opens && !closes) return;  // a closer and an opener in one run: nothing to settle
    const Side before = side_before(out, written_[run.first]);
    const Side after = side_after(out, written_[run.last]);
    const bool left = after.flank != Flank::space && (after.flank != Flank::punctuation || before.flank != Flank::other);
    const bool right = before.flank != Flank::space && (before.flank != Flank::punctuation || after.flank != Flank::other);
    bool can_open = left, can_close = right;
    if (delimiter == '_') {
      can_open = left && (!right || before.flank == Flank::punctuation);
      can_close = right && (!left || after.flank == Flank::punctuation);
    }
    bool settled = opens ? can_open : can_close;
    if (settled && delimiter == '*' && can_open && can_close) {
      const std::optional<std::size_t> nearest = opens ? written_[run.first].below : written_[run.first].partner;
      if (nearest && written_[*nearest].delimiter == '*') {
        const std::size_t other = run_of(*nearest).size;
        const bool apart = (run.size + other) % 3 == 0 && (run.size % 3 != 0 || other % 3 != 0);
        settled = opens ? apart : !apart;
      }
    }
    if (settled) return;
    const Side& word = opens ? before : after;
    if (word.flank == Flank::other) {
      referenced_.insert(word.at);
      push_near(i, work);
      return;
    }
    if (delimiter != '*' || before.flank != Flank::punctuation || after.flank != Flank::punctuation) return;
    // A mark's opener and closer change together: an opener of "_" closed
    // by "*" would be read as no mark at all.
    for (std::size_t k = run.first; k <= run.last; ++k) {
      const std::optional<std::size_t> pair[] = {k, written_[k].partner};
      if (std::ranges::any_of(pair, [&](std::optional<std::size_t> m) {
            return m && written_[*m].delimiter == '*' && beside_underscore(out, written_[*m]);
          }))
        continue;
      for (const std::optional<std::size_t> m : pair) {
        if (!m || written_[*m].delimiter != '*') continue;
        written_[*m].delimiter = '_';
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(written_[*m].at), written_[*m].size, '_');
        push_near(*m, work);
      }
    }
  }

  // The delimiters that stand side by side with delimiter `i` and share its
  // character.
  Run run_of(std::size_t i) const {
    std::size_t first = i, last = i;
    const auto joins = [this](std::size_t a, std::size_t b) {
      return written_[a].at + written_[a].size == written_[b].at && written_[a].delimiter == written_[b].delimiter;
    };
    while (first > 0 && joins(first - 1, first)) --first;
    while (last + 1 < written_.size() && joins(last, last + 1)) ++last;
    return Run{first, last, written_[last].at + written_[last].size - written_[first].at};
  }
  // Whether `out[at]` belongs to a delimiter written for a mark.
  bool delimiter_at(std::size_t at) const {
    const auto after = std::ranges::upper_bound(written_, at, {}, &Delimiter::at);
    return after != written_.begin() && at < std::prev(after)->at + std::prev(after)->size;
  }
  // Whether an "_" that is not escaped stands beside the delimiter: written
  // with "_", the delimiter would join it in one run.
  static bool beside_underscore(const std::string& out, const Delimiter& d) {
    if (d.at + d.size < out.size() && out[d.at + d.size] == '_') return true;
    if (d.at == 0 || out[d.at - 1] != '_') return false;
    std::size_t backslashes = 0;
    while (backslashes + 2 <= d.at && out[d.at - 2 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 0;
  }
  // What a change around delimiter `i` can reach: the delimiters written
  // between the same two texts, and those of the texts on either side.
  void push_near(std::size_t i, std::vector<std::size_t>& work) const {
    for (std::size_t j = i > 8 ? i - 8 : 0; j < std::min(written_.size(), i + 9); ++j) work.push_back(j);
  }
  std::size_t line_begin(std::size_t at) const {
    return *std::prev(std::upper_bound(line_begins_.begin(), line_begins_.end(), at));
  }
  Flank flank_at(const std::string& out, std::size_t at) const {
    if (referenced_.contains(at)) return Flank::punctuation;
    return flank_of(unicode::decode_at(out, at).code_point);
  }
  Side side_before(const std::string& out, const Delimiter& d) const {
    const std::size_t begin = line_begin(d.at);
    std::size_t at = d.at;
    while (at > begin) {
      at = unicode::previous_start(out, at);
      if (d.delimiter != '~' && out[at] == '~') continue;
      return Side{flank_at(out, at), at};
    }
    return Side{Flank::space, at};
  }
  Side side_after(const std::string& out, const Delimiter& d) const {
    std::size_t at = d.at + d.size;
    while (at < out.size() && d.delimiter != '~' && out[at] == '~') ++at;
    if (at == out.size()) return Side{Flank::space, at};
    return Side{flank_at(out, at), at};
  }

  std::vector<Delimiter> written_;
  std::vector<std::size_t> line_begins_;
  std::set<std::size_t> referenced_;
};

// Puts a backslash before a final "!" of `out` that is not escaped yet.
void escape_final_bang(std::string& out) {
  if (out.empty() || out.back() != '!') return;
  std::size_t backslashes = 0;
  while (backslashes + 1 < out.size() && out[out.size() - 2 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 0) out.insert(out.size() - 1, 1, '\\');
}

// Writes the first (`leading`) or last character of `written` as a
// character reference when it is a space, a tab, a vertical tab or a form
// feed: a table cell loses all four at its edges, and any line its spaces
// and tabs.
void protect_edge_blank(std::string& written, bool leading) {
  if (written.empty()) return;
  const std::size_t at = leading ? 0 : written.size() - 1;
  if (const char c = written[at]; c == ' ' || c == '\t' || c == '\v' || c == '\f') {
    written.replace(at, 1, "&#" + std::to_string(static_cast<int>(c)) + ';');
  }
}

// A line of only pipes, colons, hyphens and blanks under a line of the same
// paragraph reads as the delimiter row of a table whose head is that line; a
// backslash before its first pipe keeps it text.
void protect_delimiter_row(std::string& written) {
  if (written.find_first_not_of("|:- \t") != std::string::npos) return;
  if (const std::size_t pipe = written.find('|'); pipe != std::string::npos) written.insert(pipe, 1, '\\');
}

// The blocks of a sequence as they read back, which is how they are written,
// so that what is written reads back as itself: blocks that write nothing
// are left out, since their blank lines alone would be written, and lists of
// one kind that follow one another read back as one list, numbered from the
// first, so they are written as that one list. Returns `blocks` itself when
// it holds neither.
std::span<const Block> written_sequence(std::span<const Block> blocks, std::deque<std::vector<Block>>& joined) {
  bool any = false;
  const Block* last = nullptr;
  for (const Block& block : blocks) {
    if (writes_nothing(block) || (last != nullptr && joins_list(*last, block))) {
      any = true;
      break;
    }
    last = &block;
  }
  if (!any) return blocks;
  std::vector<Block>& out = joined.emplace_back();
  for (const Block& block : blocks) {
    if (writes_nothing(block)) continue;
    if (out.empty() || !joins_list(out.back(), block)) {
      out.push_back(block);
      continue;
    }
    auto append = [](auto& into, const auto& from) {
      into.content.insert(into.content.end(), from.content.begin(), from.content.end());
    };
    if (auto* b = std::get_if<BulletList>(&out.back())) append(*b, std::get<BulletList>(block));
    if (auto* o = std::get_if<OrderedList>(&out.back())) append(*o, std::get<OrderedList>(block));
    if (auto* t = std::get_if<TaskList>(&out.back())) append(*t, std::get<TaskList>(block));
  }
  return out;
}

}  // namespace

std::string to_markdown(const Document& document) {
  std::string out;
  blocks(document.content, out, "");
  return out;
}

void blocks(std::span<const Block> top, std::string& out, std::string_view outer_prefix) {
  std::string prefix(outer_prefix);
  std::vector<Frame> stack;
  std::deque<std::vector<Block>> joined;  // sequences changed by `written_sequence`
  stack.emplace_back(SequenceFrame{written_sequence(top, joined), 0, prefix.size()});
  auto pop = [&] {
    stack.pop_back();
    if (!stack.empty()) {
      prefix.resize(std::visit([](const auto& frame) { return frame.prefix_size; }, stack.back()));
    }
  };
  while (!stack.empty()) {
    if (auto* sequence = std::get_if<SequenceFrame>(&stack.back())) {
      if (sequence->next == sequence->blocks.size()) {
        pop();
        continue;
      }
      const std::size_t index = sequence->next++;
      const Block& block = sequence->blocks[index];
      if (index > 0) {
        out += '\n';
        out += rtrim(prefix);
        out += '\n';
        out += prefix;
      }
      // The bullet of the item whose marker the sequence opens after.
      char item_bullet = 0;
      if (sequence->opening == Opening::list_marker && stack.size() >= 2) {
        const auto& item = std::get<ListFrame>(stack[stack.size() - 2]);
        if (std::holds_alternative<BulletList>(*item.list)) item_bullet = item.bullet;
      }
      if (index == 0 && sequence->opening != Opening::line &&
          write_after_marker(block, sequence->opening, item_bullet, out, prefix))
        continue;
      if (write_leaf(block, out, prefix)) continue;
      if (const auto* quote = std::get_if<Blockquote>(&block)) {
        out += "> ";
        prefix += "> ";
        stack.emplace_back(SequenceFrame{written_sequence(quote->content, joined), 0, prefix.size()});
        continue;
      }
      bool loose = false;
      if (const auto* b = std::get_if<BulletList>(&block)) loose = any_item_loose(b->content);
      if (const auto* o = std::get_if<OrderedList>(&block)) loose = any_item_loose(o->content);
      if (const auto* t = std::get_if<TaskList>(&block)) loose = any_item_loose(t->content);
      // Bullet lists opening one inside the other on a marker's line
      // alternate their bullets: three "- " markers with nothing after them
      // read as a rule.
      const char bullet = index == 0 && item_bullet == '-' ? '*' : '-';
      stack.emplace_back(ListFrame{&block, 0, prefix.size(), loose, bullet});
      continue;
    }
    auto& list = std::get<ListFrame>(stack.back());
    if (list.next == item_count(*list.list)) {
      pop();
      continue;
    }
    const std::size_t index = list.next++;
    const Block& list_block = *list.list;
    if (index > 0) {
      out += '\n';
      if (list.loose) {
        out += rtrim(prefix);
        out += '\n';
      }
      out += prefix;
    }
    const std::span<const Block> item_blocks =
        written_sequence(write_item_marker(list_block, index, list.bullet, prefix, out), joined);
    // A task marker is only seen on a line of its own: a plain item that
    // opens with a task list starts with a blank line instead.
    if (!std::holds_alternative<TaskList>(list_block) && !item_blocks.empty() &&
        std::holds_alternative<TaskList>(item_blocks.front())) {
      out.pop_back();
      out += '\n';
      out += prefix;
    }
    Opening opening = std::holds_alternative<TaskList>(list_block) ? Opening::task_marker : Opening::list_marker;
    // After a task marker the rest of the line is paragraph text: a task
    // item that opens with another block (a list, a quote, a code block, a
    // rule, an HTML block's text) starts it on the next line.
    if (opening == Opening::task_marker && !item_blocks.empty() && !stays_on_task_line(item_blocks.front())) {
      out += '\n';
      out += prefix;
      opening = Opening::line;
    }
    stack.emplace_back(SequenceFrame{item_blocks, 0, prefix.size(), opening});
  }
}

void inlines(std::span<const Inline> content, std::string& out, std::string_view prefix, bool at_line_start) {
  const std::vector<Inline> merged = written_inlines(content);

  // Write.
  const MarkReach reach(merged);
  std::vector<Mark> open_marks;
  std::vector<bool> underscored;  // beside each open mark
  std::size_t line_begin = out.size();
  Delimiters delimiters;
  delimiters.line(line_begin);
  std::vector<std::optional<std::size_t>> openers;  // the delimiter that opened each open mark
  auto close_newest = [&] {
    const Mark& mark = open_marks.back();
    const std::size_t at = out.size();
    if (underscored.back()) {
      out += std::holds_alternative<Bold>(mark) ? "__" : "_";
    } else {
      close(mark, out);
    }
    if (openers.back()) delimiters.closed(at, out.size() - at, out, *openers.back());
    open_marks.pop_back();
    underscored.pop_back();
    openers.pop_back();
  };
  bool line_start = at_line_start;
  bool first_on_line = true;
  bool after_break = false;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const Text* text = std::get_if<Text>(&merged[i]);
    if (text == nullptr) {
      while (!open_marks.empty()) close_newest();
      out += "\\\n";
      out += prefix;
      line_begin = out.size();
      delimiters.line(line_begin);
      line_start = at_line_start;
      first_on_line = true;
      after_break = true;
      continue;
    }
    const std::vector<Mark>& marks = text->marks;
    std::vector<Mark> to_open;
    for (const Mark& mark : marks)
      if (!contains(open_marks, mark)) to_open.push_back(mark);
    // Close from the oldest open mark that this text does not have; nothing
    // opens inside a code span, so an open code mark closes as well when
    // another mark must open.
    auto stale = std::ranges::find_if(open_marks, [&](const Mark& m) { return !contains(marks, m); });
    if (!to_open.empty()) {
      const auto code = std::ranges::find_if(open_marks, [](const Mark& m) { return std::holds_alternative<Code>(m); });
      stale = std::min(stale, code);
    }
    const auto first_closed = static_cast<std::size_t>(stale - open_marks.begin());
    bool closed_star = open_marks.size() > first_closed;
    while (open_marks.size() > first_closed) {
      const Mark& closing = open_marks.back();
      if (contains(marks, closing)) to_open.push_back(closing);
      close_newest();
    }
    // Marks that reach further open first, so that they close later and
    // nothing has to be closed and reopened where it could not reopen; among
    // marks of equal reach the rank decides; code is always innermost.
    std::ranges::stable_sort(to_open, [&](const Mark& a, const Mark& b) {
      const bool code_a = std::holds_alternative<Code>(a), code_b = std::holds_alternative<Code>(b);
      if (code_a != code_b) return code_b;
      const std::size_t reach_a = reach.of(i, a), reach_b = reach.of(i, b);
      if (reach_a != reach_b) return reach_a > reach_b;
      return rank(a) < rank(b);
    });
    std::string written;
    if (!has_code(marks)) {
      written = without_line_breaks(escape(text->text, line_start && marks.empty()));
      // Blanks at either end of a line or cell are stripped when read;
      // written as references they stay.
      const bool last_on_line = i + 1 == merged.size() || std::holds_alternative<HardBreak>(merged[i + 1]);
      if (last_on_line) protect_edge_blank(written, false);
      if (first_on_line) protect_edge_blank(written, true);
      if (first_on_line && after_break && marks.empty()) protect_delimiter_row(written);
    }
    // Emphasis cannot open before white space. Where a mark had to close
    // (at the end of a link, or inside marks that reach further) and opens
    // again on a text starting with white space, that white space keeps the
    // mark: its first character is written as a reference, which the opener
    // sees as punctuation. Written before the openers instead, it would leave
    // the mark, and the text read back would be another one.
    if (!written.empty() && std::ranges::any_of(to_open, flanked) && leading_white_space(written) > 0) {
      const unicode::Decoded d = unicode::decode_at(written, 0);
      written.replace(0, d.size, "&#" + std::to_string(static_cast<std::uint32_t>(d.code_point)) + ';');
    }
    const std::size_t open_before = open_marks.size();
    // Whether an emphasis among the first `count` open marks was opened
    // with asterisks, or with underscores.
    auto emphasis_open = [&](std::size_t count, bool with_underscores) {
      for (std::size_t m = 0; m < count; ++m) {
        const bool emphasis = std::holds_alternative<Bold>(open_marks[m]) || std::holds_alternative<Italic>(open_marks[m]);
        if (emphasis && underscored[m] == with_underscores) return true;
      }
      return false;
    };
    auto stars_open = [&](std::size_t count) { return emphasis_open(count, false); };
    auto underscores_open = [&](std::size_t count) { return emphasis_open(count, true); };
    for (std::size_t k = 0; k < to_open.size(); ++k) {
      const Mark& mark = to_open[k];
      const Flank after = k + 1 < to_open.size() || has_code(marks) ? Flank::punctuation : flank_after(written);
      // "!" just before "[" would make the link an image.
      if (std::holds_alternative<Link>(mark)) escape_final_bang(out);
      const bool emphasis = std::holds_alternative<Bold>(mark) || std::holds_alternative<Italic>(mark);
      bool underscores = emphasis && closed_star && out.back() == '*';
      // Between two punctuation characters a delimiter can close as well as
      // open: with asterisks opened before this text still open around it,
      // it would close one of them (an emphasis closed and reopened around
      // "](" inside a longer one). Underscores cannot close an asterisk.
      // (What the delimiters finally see is settled once the whole text is
      // written, below.)
      if (emphasis && !underscores && stars_open(open_before) && after != Flank::space &&
          flank_before(out, line_begin) == Flank::punctuation && after == Flank::punctuation &&
          !underscores_open(open_before)) {
        underscores = true;
      }
      if (emphasis) closed_star = false;
      const std::size_t at = out.size();
      open(mark, out, underscores);
      std::optional<std::size_t> opener;
      if (flanked(mark)) {
        std::optional<std::size_t> below;
        for (std::size_t m = open_marks.size(); m-- > 0 && !below;) {
          const bool star = std::holds_alternative<Bold>(open_marks[m]) || std::holds_alternative<Italic>(open_marks[m]);
          if (star && !underscored[m]) below = openers[m];
        }
        opener = delimiters.opened(at, out.size() - at, out, below);
      }
      open_marks.push_back(mark);
      underscored.push_back(underscores);
      openers.push_back(opener);
    }
    if (has_code(marks)) {
      write_code_span_content(text->text, out);
    } else {
      out += written;
    }
    line_start = false;
    first_on_line = false;
  }
  while (!open_marks.empty()) close_newest();
  delimiters.settle(out);
}

std::string escape(std::string_view text, bool at_line_start) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t at = 0;
  bool have_previous = false;
  char32_t previous = 0;
  while (at < text.size()) {
    const unicode::Decoded d = unicode::decode_at(text, at);
    const char32_t c = d.code_point;
    const std::size_t next_at = at + d.size;
    // A carriage return ends a line; as a reference it stays text.
    if (c == U'\r') {
      out += "&#13;";
      previous = c;
      have_previous = true;
      at = next_at;
      continue;
    }
    switch (c) {
      case U'*':
      case U'<':
      case U'[':
      case U'\\':
      case U']':
      case U'~':
      case U'`':
        out += '\\';
        break;
      case U'&':
        if (entity_like_at(text, at)) out += '\\';
        break;
      case U'_': {
        const bool inside_word = have_previous && unicode::is_alphanumeric(previous) && next_at < text.size() &&
                                 unicode::is_alphanumeric(unicode::decode_at(text, next_at).code_point);
        if (!inside_word) out += '\\';
        break;
      }
      default:
        break;
    }
    out.append(text.substr(at, d.size));
    previous = c;
    have_previous = true;
    at = next_at;
  }

  if (at_line_start && !out.empty()) {
    const char first = out.front();
    if (first == '#' || first == '+' || first == '-' || first == '=' || first == '>') {
      out.insert(out.begin(), '\\');
    } else {
      std::size_t digits = 0;
      while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
      if (digits > 0 && digits < out.size() && (out[digits] == '.' || out[digits] == ')'))
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(digits), '\\');
    }
  }
  return out;
}

std::vector<Mark> canonical(std::span<const Mark> marks) {
  std::vector<Mark> sorted(marks.begin(), marks.end());
  std::ranges::stable_sort(sorted, {}, [](const Mark& m) { return rank(m); });
  const auto repeats = std::ranges::unique(sorted);
  sorted.erase(repeats.begin(), repeats.end());
  return sorted;
}

std::uint8_t rank(const Mark& mark) {
  return std::visit(Overloaded{
                        [](const Link&) -> std::uint8_t { return 0; },
                        [](const Bold&) -> std::uint8_t { return 1; },
                        [](const Italic&) -> std::uint8_t { return 2; },
                        [](const Strike&) -> std::uint8_t { return 3; },
                        [](const Code&) -> std::uint8_t { return 4; },
                    },
                    mark);
}

void close(const Mark& mark, std::string& out) {
  std::visit(Overloaded{
                 [&](const Link& link) {
                   // Spaces and parentheses (kept balanced) are
                   // percent-encoded, control characters written as
                   // references; a leading "<" would
                   // start the bracketed form; backslashes and entity-like
                   // "&" are escaped so they read back as written.
                   out += "](";
                   const std::string_view href = link.href;
                   for (std::size_t i = 0; i < href.size(); ++i) {
                     const auto c = static_cast<unsigned char>(href[i]);
                     if (c < 0x20 || c == 0x7F) {
                       out += "&#" + std::to_string(c) + ';';
                     } else if (c == ' ' || c == '(' || c == ')') {
                       constexpr char hex[] = "0123456789ABCDEF";
                       out += '%';
                       out += hex[c >> 4];
                       out += hex[c & 0xF];
                     } else if (c == '<' && i == 0) {
                       out += "\\<";
                     } else {
                       append_reference_safe(href, i, out);
                     }
                   }
                   out += ')';
                 },
                 [&](const Bold&) { out += "**"; },
                 [&](const Italic&) { out += '*'; },
                 [&](const Strike&) { out += "~~"; },
                 [&](const Code&) { out += '`'; },
             },
             mark);
}

void close_all(std::vector<Mark>& open_marks, std::string& out) {
  while (!open_marks.empty()) {
    close(open_marks.back(), out);
    open_marks.pop_back();
  }
}

std::string cell_text(const TableCell& cell) {
  std::string out;
  bool first = true;
  for (const Block& block : cell.content) {
    std::string text;
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      inlines(without_hard_breaks(p->content), text, "", false);
    } else if (const auto* h = std::get_if<Heading>(&block)) {
      inlines(without_hard_breaks(h->content), text, "", false);
    } else {
      std::string plain;
      block.plain_text_into(plain);
      // A line break would end the table row.
      text = without_line_breaks(escape(plain, false));
    }
    if (!first) out += ' ';
    first = false;
    for (char c : text) {
      if (c == '|') out += '\\';
      out += c;
    }
  }
  // A cell loses the blanks at its edges: the space before a block that
  // writes text after one that writes none, or the last blank of a code
  // block's text, stays as a reference.
  protect_edge_blank(out, true);
  protect_edge_blank(out, false);
  return out;
}

std::size_t code_span(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::vector<Inline> expel_edge_whitespace(std::vector<Inline> items) {
  for (Inline& item : items) {
    if (Text* text = std::get_if<Text>(&item); text != nullptr && !is_canonical(text->marks))
      text->marks = canonical(text->marks);
  }
  // A pass changes marks in place; from its first split on it builds the
  // next list instead of inserting into the middle of this one, so a pass
  // costs time linear in the number of items. A split item's second piece
  // is visited next, as if it had been inserted.
  std::vector<Inline> next;
  for (int pass = 0; pass < max_whitespace_passes; ++pass) {
    bool changed = false;
    bool copying = false;
    next.clear();
    auto start_copying = [&](std::size_t i) {
      if (copying) return;
      copying = true;
      next.reserve(items.size() + items.size() / 4);
      for (std::size_t k = 0; k < i; ++k) next.push_back(std::move(items[k]));
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::span<const Mark> after = i + 1 < items.size() ? marks_span(items[i + 1]) : std::span<const Mark>();
      while (true) {
        Text* text = std::get_if<Text>(&items[i]);
        if (text == nullptr || text->marks.empty() || has_code(text->marks)) break;
        const std::span<const Mark> marks = text->marks;
        std::span<const Mark> before;
        if (copying) {
          if (!next.empty()) before = marks_span(next.back());
        } else if (i > 0) {
          before = marks_span(items[i - 1]);
        }
        const bool keeps_before = all_in(marks, before);
        const bool keeps_after = all_in(marks, after);

        const std::size_t leading = leading_white_space(text->text);
        if (leading == text->text.size()) {
          if (!keeps_before || !keeps_after) {
            text->marks = shared(shared(marks, before), after);
            changed = true;
          }
          break;
        }
        if (leading > 0 && !keeps_before) {
          start_copying(i);
          next.emplace_back(Text{text->text.substr(0, leading), shared(marks, before)});
          text->text.erase(0, leading);
          changed = true;
          continue;
        }
        const std::size_t trailing = trailing_white_space(text->text);
        if (trailing > 0 && !keeps_after) {
          start_copying(i);
          const std::size_t keep = text->text.size() - trailing;
          std::vector<Mark> tail_marks = shared(marks, after);
          next.emplace_back(Text{text->text.substr(0, keep), text->marks});
          text->text.erase(0, keep);
          text->marks = std::move(tail_marks);
          changed = true;
          continue;
        }
        break;
      }
      if (copying) next.push_back(std::move(items[i]));
    }
    if (copying) items.swap(next);
    if (!changed) break;
  }
  return items;
}

}  // namespace corvane::richtext::serialize
