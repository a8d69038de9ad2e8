/*
 * Turns bytes into a richtext document and a document back into bytes, as two recursive walks over
 * one format. Decoder holds a single position that only moves forward, and its methods take parts
 * from it in the order Encoder appends them to its string. Both have to change together: a byte
 * that one reads and the other does not write shifts the meaning of what follows. Containers the
 * rules do not allow are still read in full before they are dropped or turned into another kind.
 */
#include "document_bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::fuzz {

namespace {

using namespace richtext;

// These numbers are the byte format itself, shared by Decoder and Encoder, so renumbering one
// changes what inputs already stored build.
enum Kind : std::uint8_t {
  end_of_blocks = 0,
  paragraph = 1,
  heading = 2,
  code_block = 3,
  rule = 4,
  table = 5,
  quote = 6,
  bullets = 7,
  ordered = 8,
  tasks = 9,
  reference = 10,
};

// Bits of a text's op byte once first_text is subtracted. For example, op 5 gives 3, which is bold
// and italic.
enum MarkBit : std::uint8_t {
  bold = 1,
  italic = 2,
  strike = 4,
  code = 8,
  link = 16,
  reversed = 32,
  repeated = 64,
};

constexpr std::uint8_t end_of_inlines = 0;
constexpr std::uint8_t hard_break = 1;
constexpr std::uint8_t first_text = 2;
// One more than the largest count that can be written: counts are read modulo 8, so 7 is the most
// and a byte of 8 reads as 0.
constexpr std::size_t max_count = 8;

// `bytes` as UTF-8, what is ill-formed and NUL as U+FFFD.
std::string well_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t size = 0;
    // The smallest code point that needs this many bytes. It rejects overlong forms: E0 80 80
    // decodes to 0, below 0x800.
    char32_t low = 0;
    if (lead >= 0x01 && lead < 0x80) {
      size = 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      size = 2, low = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      size = 3, low = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      size = 4, low = 0x10000;
    }
    // A size of 0 marks a byte that cannot lead a sequence, NUL included. The length test comes
    // before the loop so that a sequence cut off at the end is not read past.
    bool ok = size > 0 && at + size <= bytes.size();
    char32_t cp = size == 1 ? lead : size == 2 ? lead & 0x1F : size == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; ok && k < size; ++k) {
      const auto c = static_cast<unsigned char>(bytes[at + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    ok = ok && cp >= low && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(bytes.substr(at, size));
      at += size;
    } else {
      out += "\uFFFD";
      // Only one byte is skipped, so a valid character right after a bad lead is kept; E0 80 80
      // becomes three U+FFFD.
      ++at;
    }
  }
  return out;
}

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  std::vector<Block> blocks(int depth, bool top, bool in_cell, bool in_quote) {
    std::vector<Block> out;
    while (!done()) {
      const std::uint8_t kind = byte() % 16;
      if (kind == end_of_blocks) break;
      // An empty optional means the block's bytes were consumed but the block is not kept, so
      // reading goes on at the next kind.
      if (std::optional<Block> block = this->block(kind, depth, top, in_cell, in_quote)) out.push_back(std::move(*block));
    }
    return out;
  }

 private:
  bool done() const { return at_ >= bytes_.size(); }
  // Past the end this gives 0, which reads as the end of blocks or inlines, a count of 0 or an
  // unset flag, so a truncated input still closes what it opened.
  std::uint8_t byte() { return done() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }
  std::size_t count() { return byte() % max_count; }

  std::string string() {
    std::size_t size = 0;
    // At most four bytes of seven bits each are taken. A length of 300 is AC 02: 0x2C plus 2
    // shifted left by 7, 44 + 256.
    for (int shift = 0; shift < 28 && !done(); shift += 7) {
      const std::uint8_t b = byte();
      size |= std::size_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    // A length beyond the input is cut to what is left, so a large one takes the rest of the bytes
    // instead of failing.
    size = std::min(size, bytes_.size() - at_);
    const std::string_view raw = bytes_.substr(at_, size);
    at_ += size;
    return well_formed(raw);
  }

  std::vector<Inline> inlines() {
    std::vector<Inline> out;
    while (!done()) {
      const std::uint8_t op = byte();
      if (op == end_of_inlines) break;
      if (op == hard_break) {
        out.emplace_back(HardBreak{});
        continue;
      }
      const unsigned bits = op - first_text;
      std::vector<Mark> marks;
      // The href stands before the text string, so it is read here first. This push order is also
      // the canonical mark order, with the link outermost in the list.
      if (bits & link) marks.emplace_back(Link{string()});
      if (bits & bold) marks.emplace_back(Bold{});
      if (bits & italic) marks.emplace_back(Italic{});
      if (bits & strike) marks.emplace_back(Strike{});
      if (bits & code) marks.emplace_back(Code{});
      if (bits & reversed) std::ranges::reverse(marks);
      // Repeats the first mark after any reversal: bold and italic with both bits set give italic,
      // bold, italic.
      if ((bits & repeated) && !marks.empty()) marks.push_back(marks.front());
      out.emplace_back(Text{string(), std::move(marks)});
    }
    return out;
  }

  std::optional<Block> block(std::uint8_t kind, int depth, bool top, bool in_cell, bool in_quote) {
    // Containers are built at depths 0 to 7. At depth 8 they are read and dropped, while
    // paragraphs and other leaf blocks are still kept.
    const bool room = depth < max_document_depth;
    switch (kind) {
      case heading: {
        const std::uint8_t level = byte();
        return Heading{level, inlines()};
      }
      case code_block: {
        CodeBlock block;
        if (byte() & 1) block.language = string();
        block.text = string();
        return block;
      }
      case rule:
        return Rule{};
      case table: {
        Table built;
        for (std::size_t rows = count(); rows > 0 && !done(); --rows) {
          TableRow row;
          for (std::size_t cells = count(); cells > 0 && !done(); --cells) {
            const bool header = (byte() & 1) != 0;
            row.content.push_back(TableCell{header, blocks(depth + 1, false, true, in_quote)});
          }
          built.content.push_back(std::move(row));
        }
        // Tested only after the rows are read, so the position stands behind the table and its
        // cells are not taken for sibling blocks.
        if (!room || in_cell) return std::nullopt;
        return built;
      }
      case quote: {
        std::vector<Block> content = blocks(depth + 1, false, in_cell, true);
        if (!room) return std::nullopt;
        return Blockquote{std::move(content)};
      }
      case bullets:
      case ordered:
      case tasks: {
        std::uint32_t start = 0;
        if (kind == ordered) {
          for (int shift = 0; shift < 32; shift += 8) start |= std::uint32_t{byte()} << shift;
        }
        std::vector<TaskItem> items;
        for (std::size_t n = count(); n > 0 && !done(); --n) {
          const bool checked = kind == tasks && (byte() & 1) != 0;
          items.push_back(TaskItem{checked, blocks(depth + 1, false, in_cell, in_quote)});
        }
        if (!room) return std::nullopt;
        // Inside a quote, at whatever depth below it, a task list falls through to a bullet list;
        // the checked bytes have been read and are discarded.
        if (kind == tasks && !in_quote) return TaskList{std::move(items)};
        std::vector<ListItem> plain;
        for (TaskItem& item : items) plain.push_back(ListItem{std::move(item.content)});
        if (kind == ordered) return OrderedList{start, std::move(plain)};
        return BulletList{std::move(plain)};
      }
      case reference: {
        std::string target = "obj_";
        // Each byte picks one of 36 characters by its remainder, so any string gives an id of
        // lowercase letters and digits.
        for (const char c : string()) target += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(c) % 36];
        if (!top) return std::nullopt;
        return ObjectReference{std::move(target)};
      }
      default:
        return Paragraph{inlines()};
    }
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

class Encoder {
 public:
  std::string out;

  void blocks(const std::vector<Block>& content) {
    for (const Block& block : content) this->block(block);
    out += static_cast<char>(end_of_blocks);
  }

 private:
  void byte(std::uint8_t b) { out += static_cast<char>(b); }
  // Clamped rather than wrapped, as 8 would read back as 0. Callers stop after 7 entries too, so
  // the count matches what follows it.
  void count(std::size_t n) { byte(static_cast<std::uint8_t>(std::min(n, max_count - 1))); }

  void string(std::string_view text) {
    std::size_t size = text.size();
    do {
      const auto low = static_cast<std::uint8_t>(size & 0x7F);
      size >>= 7;
      byte(size > 0 ? low | 0x80 : low);
    } while (size > 0);
    out += text;
  }

  void inlines(const std::vector<Inline>& content) {
    for (const Inline& item : content) {
      const Text* text = std::get_if<Text>(&item);
      if (text == nullptr) {
        byte(hard_break);
        continue;
      }
      unsigned bits = 0;
      const Link* href = nullptr;
      for (const Mark& mark : text->marks) {
        if (std::holds_alternative<Bold>(mark)) bits |= bold;
        if (std::holds_alternative<Italic>(mark)) bits |= italic;
        if (std::holds_alternative<Strike>(mark)) bits |= strike;
        if (std::holds_alternative<Code>(mark)) bits |= code;
        // With several links the last one wins, since the format has room for one href per text.
        // Order and repeats of marks are not written.
        if (const Link* l = std::get_if<Link>(&mark)) bits |= link, href = l;
      }
      // At most 31 + 2, and at least 2, so a text without marks cannot be mistaken for the end or
      // a hard break.
      byte(static_cast<std::uint8_t>(bits + first_text));
      if (href != nullptr) string(href->href);
      string(text->text);
    }
    byte(end_of_inlines);
  }

  template <class Items>
  void items(const Items& list) {
    count(list.size());
    for (std::size_t i = 0; i < list.size() && i + 1 < max_count; ++i) {
      // Only items with a checked member get this byte, matching Decoder, which reads it for tasks
      // alone.
      if constexpr (requires { list[i].checked; }) byte(list[i].checked ? 1 : 0);
      blocks(list[i].content);
    }
  }

  void block(const Block& block) {
    // The chain of branches has no final else: a new block type without a branch would compile and
    // write nothing.
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, Paragraph>) {
            byte(paragraph);
            inlines(b.content);
          } else if constexpr (std::is_same_v<T, Heading>) {
            byte(heading);
            byte(b.level);
            inlines(b.content);
          } else if constexpr (std::is_same_v<T, CodeBlock>) {
            byte(code_block);
            byte(b.language ? 1 : 0);
            if (b.language) string(*b.language);
            string(b.text);
          } else if constexpr (std::is_same_v<T, Rule>) {
            byte(rule);
          } else if constexpr (std::is_same_v<T, Table>) {
            byte(table);
            count(b.content.size());
            for (std::size_t r = 0; r < b.content.size() && r + 1 < max_count; ++r) {
              const auto& cells = b.content[r].content;
              count(cells.size());
              for (std::size_t c = 0; c < cells.size() && c + 1 < max_count; ++c) {
                byte(cells[c].header ? 1 : 0);
                blocks(cells[c].content);
              }
            }
          } else if constexpr (std::is_same_v<T, Blockquote>) {
            byte(quote);
            blocks(b.content);
          } else if constexpr (std::is_same_v<T, BulletList>) {
            byte(bullets);
            items(b.content);
          } else if constexpr (std::is_same_v<T, OrderedList>) {
            byte(ordered);
            for (int shift = 0; shift < 32; shift += 8) byte(static_cast<std::uint8_t>(b.start >> shift));
            items(b.content);
          } else if constexpr (std::is_same_v<T, TaskList>) {
            byte(tasks);
            items(b.content);
          } else if constexpr (std::is_same_v<T, ObjectReference>) {
            byte(reference);
            // Ids are letters and digits after their prefix; these bytes
            // give them back.
            std::string letters;
            for (const char c : std::string_view(b.target).substr(b.target.starts_with("obj_") ? 4 : 0)) {
              // Adding 36 leaves the remainder unchanged and keeps the bytes between 36 and 71,
              // plain ASCII that well_formed passes through; a bare 0 for 'a' would come back as
              // U+FFFD. '0' is written as 62, and 62 % 36 is 26, its index.
              if (c >= 'a' && c <= 'z') letters += static_cast<char>(36 + c - 'a');
              if (c >= '0' && c <= '9') letters += static_cast<char>(36 + 26 + c - '0');
            }
            string(letters);
          }
        },
        static_cast<const BlockVariant&>(block));
  }
};

}  // namespace

Document document_from_bytes(std::string_view bytes) {
  Decoder decoder(bytes);
  Document document;
  // Starts at depth 0 as top level, the one place where object references are kept. A 0 kind here
  // ends the document, and bytes after it are ignored.
  document.content = decoder.blocks(0, true, false, false);
  return document;
}

std::string document_bytes(const Document& document) {
  Encoder encoder;
  encoder.blocks(document.content);
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(encoder.out);
}

}  // namespace corvane::fuzz
