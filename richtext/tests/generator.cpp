/*
 * Turns a seed into random rich text documents and markdown strings, each function drawing all its
 * choices from one Random whose state moves on with every draw. Generator builds blocks from the
 * outside in, recurses into containers with a falling depth and throws away draws that markdown
 * could not give back. AwkwardGenerator has the same outline but rejects nothing. Because the
 * draws share one sequence, adding, removing or reordering a draw or a table entry can change the
 * document that a seed stands for.
 */
#include "generator.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::richtext::testing {

namespace {

// splitmix64: the same sequence on every platform, unlike the standard
// distributions.
class Random {
 public:
  // Any seed will do, zero included, since next() moves the state on before using it.
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // The state goes up by an odd constant and wraps at 64 bits, so it passes through every value
  // before one repeats. The shifts and multiplications mix a copy of it, which keeps seeds as
  // close as 1 and 2 from giving similar numbers.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be zero. The remainder is taken in 64 bits before the cast, so a narrower size_t
  // gives the same result.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. low must not be above
  // high, as the subtraction is unsigned.
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  // The result refers into the given array, which must therefore outlive its use. An empty array
  // would ask for below(0).
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Only letters and digits, some outside ASCII, so text built from stems has no white space or
// punctuation at its edges. The array sizes are written out: a size above the count of entries
// would quietly add empty views.
constexpr std::array<std::string_view, 14> stems = {"a",  "b",    "x",      "lorem",  "ipsum", "42", "7",
                                                    "Zz", "\u00e9t\u00e9", "\u00fcber", "\u65e5\u672c", "\u03a9", "q1", "Na"};

// Punctuation that the writer must escape, or must leave alone, in mid-word.
constexpr std::array<std::string_view, 33> joints = {
    ".", ",", "'", "-", "_", "*", "#", "&", "<", ">", "[", "]", "\\", "`", "~", "|", "!",
    "(", ")", "=", "+", ":", "/", "%", "&amp;", "&#35;", "\"", "?", "$", "@", "^", "{", "}"};

// None of these holds a space or a parenthesis, which the writer percent-encodes and which would
// read back changed.
constexpr std::array<std::string_view, 6> hrefs = {"https://example.com/a", "u", "/p/q.md",
                                                   "mailto:x@y.z", "#frag", "a_b*c"};

constexpr std::array<std::string_view, 4> languages = {"js", "py", "c++", "x-y"};

// Characters of code block lines: anything but line breaks and tabs.
constexpr std::array<std::string_view, 16> code_pieces = {"x", " ", "  ", "`", "```", "#", "-", ">",
                                                          "|", "\\", "~~~", "*", "\u00e9", "<b>", "1.", "&amp;"};

// The rules of canonical form are kept in several places: blocks() rejects bad neighbours and bad
// first blocks, inlines() merges texts with equal marks, and word() keeps white space off the
// edges.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // What the first of a list of blocks may be.
  enum class First { any, not_rule, paragraph };

  // The count is drawn first and a rejected block is drawn again, so the list always reaches it.
  // The loop ends because a paragraph is never rejected and takes at least 4 of 14 rolls. The
  // limit in `first` applies only while the list is empty.
  std::vector<Block> blocks(int depth, std::size_t low, std::size_t high, First first = First::any) {
    std::vector<Block> out;
    const std::size_t count = random_.between(low, high);
    while (out.size() < count) {
      Block block = out.empty() && first == First::paragraph ? paragraph() : any_block(depth);
      // A list item cannot start with a rule: "- ---" is itself a rule.
      if (out.empty() && first == First::not_rule && std::holds_alternative<Rule>(block)) continue;
      // Lists of one kind written one after another read back as one list.
      if (!out.empty() && joins(out.back(), block)) continue;
      out.push_back(std::move(block));
    }
    return out;
  }

 private:
  // Once the indexes match, testing one side is enough. Lists of different kinds may stand side by
  // side, and so may two paragraphs or two quotes.
  static bool joins(const Block& before, const Block& after) {
    return before.index() == after.index() && (std::holds_alternative<BulletList>(after) ||
                                               std::holds_alternative<OrderedList>(after) ||
                                               std::holds_alternative<TaskList>(after));
  }

  Block any_block(int depth) {
    // Rolls act as weights: paragraphs have four, tables two, and task lists the last two, 12 and
    // 13. Rolls from 9 up open a container, so at depth 0, where only 0 to 8 can come, the
    // recursion ends.
    const std::size_t roll = random_.below(depth > 0 ? 14 : 9);
    switch (roll) {
      case 0:
      case 1:
      case 2:
      case 3:
        return paragraph();
      case 4:
        // Braces evaluate from left to right, so the level is drawn before the text on every
        // compiler; the arguments of a plain call have no such order.
        return Heading{static_cast<std::uint8_t>(random_.between(1, 3)), inlines(1, 3, false)};
      case 5:
        return code_block();
      case 6:
        return Rule{};
      case 7:
      case 8:
        return table();
      case 9:
        return Blockquote{blocks(depth - 1, 1, 3)};
      case 10: {
        BulletList list;
        for (std::size_t i = random_.between(1, 3); i > 0; --i) list.content.push_back(ListItem{item_blocks(depth)});
        return list;
      }
      case 11: {
        OrderedList list;
        // Starts of 0 to 11 with up to three items cross from one digit to two: from 8 the items
        // can be 8, 9 and 10, and the wider marker needs a deeper indent.
        list.start = static_cast<std::uint32_t>(random_.below(12));
        for (std::size_t i = random_.between(1, 3); i > 0; --i) list.content.push_back(ListItem{item_blocks(depth)});
        return list;
      }
      default: {
        TaskList list;
        for (std::size_t i = random_.between(1, 3); i > 0; --i) {
          // The marker is only seen in front of a paragraph.
          list.content.push_back(TaskItem{random_.chance(50), blocks(depth - 1, 1, 3, First::paragraph)});
        }
        return list;
      }
    }
  }

  std::vector<Block> item_blocks(int depth) { return blocks(depth - 1, 1, 3, First::not_rule); }

  Block paragraph() { return Paragraph{inlines(1, 4, true)}; }

  Block code_block() {
    CodeBlock code;
    if (random_.chance(60)) code.language = std::string(random_.pick(languages));
    const std::size_t lines = random_.below(4);
    // A line may have no pieces, so the text can start or end with a line break. Pieces also run
    // together: "`" next to "```" makes four backticks, more than a fence of three can hold.
    for (std::size_t l = 0; l < lines; ++l) {
      if (l > 0) code.text += '\n';
      for (std::size_t k = random_.below(5); k > 0; --k) code.text += random_.pick(code_pieces);
    }
    return code;
  }

  Block table() {
    Table table;
    const std::size_t rows = random_.between(1, 3);
    // Drawn once for the whole table, because a row shorter than the others would read back
    // padded.
    const std::size_t columns = random_.between(1, 3);
    for (std::size_t r = 0; r < rows; ++r) {
      TableRow row;
      for (std::size_t c = 0; c < columns; ++c) {
        row.content.push_back(TableCell{r == 0, {Paragraph{inlines(0, 2, false)}}});
      }
      table.content.push_back(std::move(row));
    }
    return table;
  }

  // Seven times in ten this is a single stem; otherwise a joint goes between two, as "a", "_" and
  // "b" give "a_b". A word is never empty and never has white space at an edge, which inlines()
  // relies on.
  std::string word() {
    std::string out(random_.pick(stems));
    if (random_.chance(30)) {
      out += random_.pick(joints);
      out += random_.pick(stems);
    }
    return out;
  }

  // The order of these lines is the canonical order of marks, and each mark comes at most once.
  // Equal sets therefore compare equal, which the merge in inlines() needs.
  std::vector<Mark> marks() {
    std::vector<Mark> out;
    if (random_.chance(15)) out.emplace_back(Link{std::string(random_.pick(hrefs))});
    if (random_.chance(25)) out.emplace_back(Bold{});
    if (random_.chance(25)) out.emplace_back(Italic{});
    if (random_.chance(15)) out.emplace_back(Strike{});
    if (random_.chance(15)) out.emplace_back(Code{});
    return out;
  }

  // Runs of words, each run under one set of marks, separated by an unmarked
  // space or (where allowed) a hard break; neighbours with equal marks merge.
  std::vector<Inline> inlines(std::size_t low, std::size_t high, bool breaks) {
    std::vector<Inline> out;
    // After a hard break get_if gives null, so nothing merges across it. For two unmarked runs "a"
    // and "b", the space joins the first and "b" joins both, which leaves one text, "a b".
    auto add = [&](std::string text, std::vector<Mark> with) {
      if (!out.empty()) {
        if (Text* last = std::get_if<Text>(&out.back()); last != nullptr && last->marks == with) {
          last->text += text;
          return;
        }
      }
      out.emplace_back(Text{std::move(text), std::move(with)});
    };
    const std::size_t runs = random_.between(low, high);
    for (std::size_t r = 0; r < runs; ++r) {
      // Separators go only between runs, so the list never starts or ends with a space or a break.
      // Where breaks are not allowed, no number is drawn for one.
      if (r > 0) {
        if (breaks && random_.chance(15)) {
          out.emplace_back(HardBreak{});
        } else {
          add(" ", {});
        }
      }
      std::string text = word();
      for (std::size_t w = random_.below(3); w > 0; --w) text += " " + word();
      add(std::move(text), marks());
    }
    return out;
  }

  Random random_;
};

// Blockquote turns the flag on for everything below it and nothing turns it off. A task list
// outside a quote is no match, but its items are still searched, as one may hold a quote with
// another task list. Tables are not entered.
bool quoted_task_list(const std::vector<Block>& blocks, bool in_quote) {
  // Generic because list items and task items are different types that both have content.
  auto in_items = [&](const auto& items) {
    return std::ranges::any_of(items, [&](const auto& item) { return quoted_task_list(item.content, in_quote); });
  };
  for (const Block& block : blocks) {
    if (std::holds_alternative<TaskList>(block) && in_quote) return true;
    if (const auto* l = std::get_if<BulletList>(&block); l && in_items(l->content)) return true;
    if (const auto* o = std::get_if<OrderedList>(&block); o && in_items(o->content)) return true;
    if (const auto* t = std::get_if<TaskList>(&block); t && in_items(t->content)) return true;
    if (const auto* q = std::get_if<Blockquote>(&block); q && quoted_task_list(q->content, true)) return true;
  }
  return false;
}

}  // namespace

bool has_quoted_task_list(const Document& document) { return quoted_task_list(document.content, false); }

// The top level may start with any block, a rule included. A depth of zero or less gives no quotes
// or lists.
Document canonical_document(std::uint64_t seed, int depth) {
  Generator generator(seed);
  Document document;
  document.content = generator.blocks(depth, 1, 5);
  return document;
}

}  // namespace corvane::richtext::testing

namespace corvane::richtext::testing {

namespace {

// The NUL entry states its length, since a view made from the bare literal would stop at the NUL
// and be empty.
constexpr std::array<std::string_view, 26> awkward_texts = {
    "a", "b c", " ", "  ", "    x", "\t", "#", "a #", "# #", "!", "a!", "`", "``", "*", "**", "~", "~~",
    "_", "<", "&amp;", "&", "\\", "\\!", std::string_view("\0", 1), "\u00a0", "1."};

constexpr std::array<std::string_view, 12> awkward_hrefs = {"u",    "*",   "~~", "<x", "<<tp:>>", "a&amp;b",
                                                            "a\\b", "a b", "(",  ")",  "",        "_x_"};

constexpr std::array<std::string_view, 7> awkward_languages = {"js", "a`b", "c\\d", "&amp;", "~~~", "x\\`", "#"};

constexpr std::array<std::string_view, 8> awkward_code = {"x", " ", "```", "~~~", std::string_view("\0", 1),
                                                          "\\", "  ", "<b>"};

// Lists of one kind may follow each other here, texts with equal marks stay apart, and hard breaks
// may come first, last or in a row, so a document need not read back as it was built.
class AwkwardGenerator {
 public:
  explicit AwkwardGenerator(std::uint64_t seed) : random_(seed) {}

  std::vector<Block> blocks(int depth, std::size_t low, std::size_t high) {
    std::vector<Block> out;
    for (std::size_t n = random_.between(low, high); n > 0; --n) out.push_back(block(depth));
    return out;
  }

 private:
  Block block(int depth) {
    switch (random_.below(depth > 0 ? 9 : 5)) {
      case 0:
      case 1:
        return Paragraph{inlines()};
      case 2:
        return Heading{static_cast<std::uint8_t>(random_.between(1, 3)), inlines()};
      case 3: {
        CodeBlock code;
        if (random_.chance(70)) code.language = std::string(random_.pick(awkward_languages));
        for (std::size_t k = random_.below(5); k > 0; --k) {
          code.text += random_.pick(awkward_code);
          if (random_.chance(30)) code.text += '\n';
        }
        return code;
      }
      case 4: {
        Table table;
        const std::size_t columns = random_.between(1, 2);
        for (std::size_t r = random_.between(1, 2); r > 0; --r) {
          // A row is added only when complete, so table.content is still empty while the first row
          // is filled, and just that row's cells get the header flag.
          TableRow row;
          for (std::size_t c = 0; c < columns; ++c)
            row.content.push_back(TableCell{table.content.empty(), {Paragraph{inlines()}}});
          table.content.push_back(std::move(row));
        }
        return table;
      }
      case 5:
        return Blockquote{blocks(depth - 1, 1, 2)};
      case 6: {
        BulletList list;
        for (std::size_t n = random_.between(1, 2); n > 0; --n) list.content.push_back(ListItem{item(depth)});
        return list;
      }
      case 7: {
        OrderedList list;
        list.start = static_cast<std::uint32_t>(random_.below(3));
        for (std::size_t n = random_.between(1, 2); n > 0; --n) list.content.push_back(ListItem{item(depth)});
        return list;
      }
      default: {
        TaskList list;
        for (std::size_t n = random_.between(1, 2); n > 0; --n)
          list.content.push_back(TaskItem{random_.chance(50), item(depth)});
        return list;
      }
    }
  }

  // Items may be empty or start with a list, as in "- - x".
  std::vector<Block> item(int depth) { return blocks(depth - 1, 0, 2); }

  std::vector<Inline> inlines() {
    std::vector<Inline> out;
    for (std::size_t n = random_.between(1, 5); n > 0; --n) {
      if (random_.chance(8)) {
        out.emplace_back(HardBreak{});
        continue;
      }
      std::vector<Mark> marks;
      if (random_.chance(15)) marks.emplace_back(Link{std::string(random_.pick(awkward_hrefs))});
      if (random_.chance(25)) marks.emplace_back(Bold{});
      if (random_.chance(25)) marks.emplace_back(Italic{});
      if (random_.chance(15)) marks.emplace_back(Strike{});
      if (random_.chance(20)) marks.emplace_back(Code{});
      out.emplace_back(Text{std::string(random_.pick(awkward_texts)), std::move(marks)});
    }
    return out;
  }

  Random random_;
};

// The byte 0xff cannot occur in UTF-8, and 0xc3 needs a continuation byte, which no piece starts
// with, so both stay ill-formed wherever they land.
constexpr std::array<std::string_view, 48> markdown_pieces = {
    "a", "b c", " ", "    ", "\n", "\n\n", "\t", "*", "**", "***", "_", "__", "~", "~~", "`", "``", "```", "~~~",
    "[", "]", "](", ")", "(", "<", ">", "<tp:>", "!", "#", "# ", "- ", "1. ", "2) ", "> ", "| ", " |", "|-|",
    "--|--", "[ ] ", "[x] ", "\\", "&#32;", "&amp;", std::string_view("\0", 1), "\xff", "\xc3", "&#35;",
    "<div>", "---"};

}  // namespace

Document awkward_document(std::uint64_t seed) {
  AwkwardGenerator generator(seed);
  Document document;
  document.content = generator.blocks(3, 1, 4);
  return document;
}

std::string awkward_markdown(std::uint64_t seed) {
  Random random(seed);
  std::string out;
  for (std::size_t n = random.between(1, 40); n > 0; --n) out += random.pick(markdown_pieces);
  return out;
}

// Each turn draws one or two pieces and a set of marks. A turn whose marks equal the previous ones
// extends that text, so the paragraph can hold fewer than `texts` entries; zero gives an empty
// paragraph.
Document dense_marks_document(std::uint64_t seed, std::size_t texts) {
  static constexpr std::array<std::string_view, 8> words = {"a", "b", "x", "0", "w1", "\u00e9", "\u65e5", "y"};
  static constexpr std::array<std::string_view, 16> punctuation = {".", ",", "(", ")", "!", "?", "\"", "'",
                                                                  "-", ":", "#", "&", "%", "/", "_", ";"};
  Random random(seed);
  Paragraph paragraph;
  for (std::size_t n = 0; n < texts; ++n) {
    std::string text;
    for (std::size_t k = random.between(1, 2); k > 0; --k) {
      text += random.chance(30) ? random.pick(punctuation) : random.pick(words);
    }
    std::vector<Mark> marks;
    // All links share one href, so links on neighbouring texts are equal marks.
    if (random.chance(10)) marks.emplace_back(Link{"u"});
    if (random.chance(50)) marks.emplace_back(Bold{});
    if (random.chance(50)) marks.emplace_back(Italic{});
    if (random.chance(50)) marks.emplace_back(Strike{});
    if (random.chance(10)) marks.emplace_back(Code{});
    // Neighbours with equal marks read back merged.
    if (!paragraph.content.empty()) {
      // The get cannot throw, as only Text is ever added to this paragraph.
      Text& last = std::get<Text>(paragraph.content.back());
      if (last.marks == marks) {
        last.text += text;
        continue;
      }
    }
    paragraph.content.emplace_back(Text{std::move(text), std::move(marks)});
  }
  Document document;
  document.content.emplace_back(std::move(paragraph));
  return document;
}

}  // namespace corvane::richtext::testing
