#include "corvane/richtext/compile.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unicode.hpp"

namespace corvane::richtext::compile {

namespace {

// ------------------------------------------------------------------ builder
//
// Folds the parser's flat event stream (starts and ends of containers and
// spans, text pieces, breaks, rules, task markers) into blocks, inlines and
// marks. Every nesting level lives in a vector here, never on the call stack.

enum class TaskMarker : std::uint8_t { none, unchecked, checked };

struct InlineRun {
  std::optional<std::uint8_t> heading_level;  // absent for a paragraph
  std::vector<Inline> inlines;
};

struct ListEntry {
  TaskMarker marker;
  std::vector<Block> blocks;
};

struct ListFrame {
  std::optional<std::uint64_t> start;  // absent for a bullet list
  std::vector<ListEntry> items;
};

struct TableFrame {
  std::vector<TableRow> rows;
  std::vector<TableCell> cells;
  bool header = false;
};

struct CodeState {
  std::optional<std::string> language;
  std::string text;
};

class Builder {
 public:
  Builder() { containers_.emplace_back(); }

  // ---- starts
  void start_paragraph() {
    if (drops_structure()) return;
    flush_inline();
    run_.emplace();
  }
  void start_heading(unsigned level) {
    if (drops_structure()) return;
    flush_inline();
    run_.emplace(InlineRun{static_cast<std::uint8_t>(std::clamp(level, 1U, 3U)), {}});
  }
  void start_html_block() { start_paragraph(); }
  void start_quote() {
    if (drops_structure()) return;
    flush_inline();
    containers_.emplace_back();
  }
  void start_code_block(std::optional<std::string> language) {
    if (drops_structure()) return;
    flush_inline();
    code_.emplace(CodeState{std::move(language), {}});
  }
  void start_list(std::optional<std::uint64_t> start) {
    if (drops_structure()) return;
    flush_inline();
    lists_.push_back(ListFrame{start, {}});
  }
  void start_item() {
    if (drops_structure()) return;
    flush_inline();
    containers_.emplace_back();
    task_markers_.push_back(TaskMarker::none);
  }
  void start_table() {
    if (drops_structure()) return;
    flush_inline();
    tables_.emplace_back();
  }
  void start_table_head() {
    if (drops_structure() || tables_.empty()) return;
    tables_.back().header = true;
    tables_.back().cells.clear();
  }
  void start_table_row() {
    if (drops_structure() || tables_.empty()) return;
    tables_.back().header = false;
    tables_.back().cells.clear();
  }
  void start_table_cell() {
    if (drops_structure()) return;
    flush_inline();
    containers_.emplace_back();
  }
  template <class Kind>
  void start_mark(Kind mark) {
    if (drops_structure()) return;
    open_mark(Mark(std::in_place_type<Kind>, std::move(mark)));
  }
  void start_image() {
    if (code_) return;
    // Inside an image only the description survives, as text.
    ++image_depth_;
  }

  // ---- content
  void text(std::string_view piece) {
    if (code_) {
      code_->text += piece;
      return;
    }
    if (piece.empty()) return;
    const std::vector<Mark>& marks = canonical_marks();
    if (!run_) run_.emplace();
    if (!run_->inlines.empty()) {
      if (Text* last = std::get_if<Text>(&run_->inlines.back()); last != nullptr && last->marks == marks) {
        last->text += piece;
        return;
      }
    }
    run_->inlines.emplace_back(Text{std::string(piece), marks});
  }
  void inline_code(std::string_view code) {
    if (code_) {
      code_->text += code;
      return;
    }
    open_mark(Code{});
    text(code);
    close_mark();
  }
  void html(std::string_view source) { text(source); }
  void soft_break() {
    if (code_) {
      code_->text += '\n';
      return;
    }
    text(" ");
  }
  void hard_break() {
    if (code_) {
      code_->text += '\n';
      return;
    }
    if (!run_) run_.emplace();
    run_->inlines.emplace_back(HardBreak{});
  }
  void rule() {
    if (code_) return;
    push_block(Rule{});
  }
  void task_marker(bool checked) {
    if (code_ || task_markers_.empty()) return;
    task_markers_.back() = checked ? TaskMarker::checked : TaskMarker::unchecked;
  }

  // ---- ends
  void end_paragraph() {  // also the end of a heading or an HTML block
    if (drops_structure()) return;
    flush_inline();
  }
  void end_quote() {
    if (drops_structure()) return;
    flush_inline();
    if (containers_.size() < 2) return;
    std::vector<Block> blocks = pop_container();
    containers_.back().emplace_back(Blockquote{std::move(blocks)});
  }
  void end_code_block() {
    if (!code_) return;
    CodeState code = std::move(*code_);
    code_.reset();
    if (!code.text.empty() && code.text.back() == '\n') code.text.pop_back();
    push_block(CodeBlock{std::move(code.language), std::move(code.text)});
  }
  void end_item() {
    if (drops_structure()) return;
    flush_inline();
    if (containers_.size() < 2) return;
    std::vector<Block> blocks = pop_container();
    TaskMarker marker = TaskMarker::none;
    if (!task_markers_.empty()) {
      marker = task_markers_.back();
      task_markers_.pop_back();
    }
    if (!lists_.empty()) {
      lists_.back().items.push_back(ListEntry{marker, std::move(blocks)});
    } else {
      std::ranges::move(blocks, std::back_inserter(containers_.back()));
    }
  }
  void end_list() {
    if (drops_structure()) return;
    flush_inline();
    if (lists_.empty()) return;
    ListFrame frame = std::move(lists_.back());
    lists_.pop_back();
    for (Block& block : list_runs(std::move(frame))) containers_.back().push_back(std::move(block));
  }
  void end_table_cell() {
    if (drops_structure()) return;
    flush_inline();
    if (containers_.size() < 2) return;
    std::vector<Block> blocks = pop_container();
    if (blocks.empty()) blocks.emplace_back(Paragraph{});
    if (tables_.empty()) return;
    tables_.back().cells.push_back(TableCell{tables_.back().header, std::move(blocks)});
  }
  void end_table_row() {  // also the end of the table head
    if (drops_structure() || tables_.empty()) return;
    TableFrame& table = tables_.back();
    table.rows.push_back(TableRow{std::move(table.cells)});
    table.cells.clear();
  }
  void end_table() {
    if (drops_structure()) return;
    flush_inline();
    if (tables_.empty()) return;
    TableFrame frame = std::move(tables_.back());
    tables_.pop_back();
    containers_.back().emplace_back(Table{std::move(frame.rows)});
  }
  void end_mark() {
    if (drops_structure() || marks_.empty()) return;
    close_mark();
  }
  void end_image() {
    if (code_) return;
    if (image_depth_ > 0) --image_depth_;
  }

  // Ends the paragraph or heading being built, if any.
  void flush_inline() {
    if (!run_) return;
    InlineRun run = std::move(*run_);
    run_.reset();
    if (run.heading_level) {
      containers_.back().emplace_back(Heading{*run.heading_level, std::move(run.inlines)});
    } else {
      containers_.back().emplace_back(Paragraph{std::move(run.inlines)});
    }
  }

  Document finish() && {
    flush_inline();
    while (containers_.size() > 1) {
      std::vector<Block> blocks = pop_container();
      std::ranges::move(blocks, std::back_inserter(containers_.back()));
    }
    if (containers_.front().empty()) return Document::empty();
    Document document;
    document.content = std::move(containers_.front());
    return document;
  }

 private:
  // Structural events are ignored inside a code block and inside an image.
  bool drops_structure() const { return code_.has_value() || image_depth_ > 0; }

  // Open marks may nest deeply (hostile emphasis); their canonical form is
  // kept from counts and the open links so that each text costs the same.
  void open_mark(Mark mark) {
    if (const Link* link = std::get_if<Link>(&mark)) {
      open_links_.push_back(*link);
    } else {
      ++open_counts_[mark.index()];
    }
    marks_.push_back(std::move(mark));
    canonical_.reset();
  }
  void close_mark() {
    if (std::holds_alternative<Link>(marks_.back())) {
      open_links_.pop_back();
    } else {
      --open_counts_[marks_.back().index()];
    }
    marks_.pop_back();
    canonical_.reset();
  }
  const std::vector<Mark>& canonical_marks() {
    if (!canonical_) {
      std::vector<Mark> marks;
      for (const Link& link : open_links_) {
        if (marks.empty() || std::get<Link>(marks.back()) != link) marks.emplace_back(link);
      }
      if (open_counts_[Mark(Bold{}).index()] > 0) marks.emplace_back(Bold{});
      if (open_counts_[Mark(Italic{}).index()] > 0) marks.emplace_back(Italic{});
      if (open_counts_[Mark(Strike{}).index()] > 0) marks.emplace_back(Strike{});
      if (open_counts_[Mark(Code{}).index()] > 0) marks.emplace_back(Code{});
      canonical_ = std::move(marks);
    }
    return *canonical_;
  }

  void push_block(Block block) {
    flush_inline();
    containers_.back().push_back(std::move(block));
  }

  std::vector<Block> pop_container() {
    std::vector<Block> blocks = std::move(containers_.back());
    containers_.pop_back();
    return blocks;
  }

  // Each maximal run of plain items becomes a bullet or ordered list, each
  // maximal run of task items a task list; numbering counts every item.
  static std::vector<Block> list_runs(ListFrame frame) {
    constexpr std::uint64_t start_limit = std::uint64_t{1} << 32;
    std::vector<Block> out;
    std::vector<ListItem> plain;
    std::uint64_t plain_start = 0;
    std::vector<TaskItem> tasks;
    auto close_plain = [&] {
      if (plain.empty()) return;
      if (frame.start) {
        const auto start = plain_start < start_limit ? static_cast<std::uint32_t>(plain_start) : 1U;
        out.emplace_back(OrderedList{start, std::move(plain)});
      } else {
        out.emplace_back(BulletList{std::move(plain)});
      }
      plain.clear();
    };
    auto close_tasks = [&] {
      if (tasks.empty()) return;
      out.emplace_back(TaskList{std::move(tasks)});
      tasks.clear();
    };
    const std::uint64_t first = frame.start.value_or(0);
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
      ListEntry& item = frame.items[i];
      if (item.marker == TaskMarker::none) {
        close_tasks();
        if (plain.empty()) plain_start = first + i;
        plain.push_back(ListItem{std::move(item.blocks)});
      } else {
        close_plain();
        tasks.push_back(TaskItem{item.marker == TaskMarker::checked, std::move(item.blocks)});
      }
    }
    close_plain();
    close_tasks();
    return out;
  }

  std::vector<std::vector<Block>> containers_;
  std::vector<Mark> marks_;  // in the order opened
  std::vector<Link> open_links_;
  std::array<std::size_t, std::variant_size_v<Mark>> open_counts_{};
  std::optional<std::vector<Mark>> canonical_;
  std::optional<InlineRun> run_;
  std::vector<ListFrame> lists_;
  std::vector<TaskMarker> task_markers_;
  std::vector<TableFrame> tables_;
  std::optional<CodeState> code_;
  std::size_t image_depth_ = 0;
};

// ------------------------------------------------------------------ entities

struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity named_entities[] = {
#include "entities.inc"
};

// `raw` is a whole reference, "&" through ";". The parser hands over anything
// shaped like one; only known names and valid numbers are replaced, the rest
// stays as written.
std::string decode_entity(std::string_view raw) {
  if (raw.size() < 3 || raw.front() != '&' || raw.back() != ';') return std::string(raw);
  const std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.front() != '#') {
    const auto found = std::ranges::lower_bound(named_entities, body, {}, &Entity::name);
    if (found != std::end(named_entities) && found->name == body) return std::string(found->text);
    return std::string(raw);
  }
  const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > (hex ? 6U : 7U)) return std::string(raw);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::string(raw);
  char32_t code_point = value;
  if (code_point == 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    code_point = U'\uFFFD';
  std::string out;
  unicode::append_utf8(out, code_point);
  return out;
}

std::string decode_attribute(const MD_ATTRIBUTE& attribute) {
  std::string out;
  if (attribute.text == nullptr) return out;
  for (std::size_t i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    const MD_OFFSET begin = attribute.substr_offsets[i];
    const std::string_view piece(attribute.text + begin, attribute.substr_offsets[i + 1] - begin);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        out += decode_entity(piece);
        break;
      case MD_TEXT_NULLCHAR:
        unicode::append_utf8(out, U'\uFFFD');
        break;
      default:
        out += piece;
        break;
    }
  }
  return out;
}

std::optional<std::string> first_word(std::string_view info) {
  std::size_t at = 0;
  auto white_at = [&](std::size_t i) { return unicode::is_white_space(unicode::decode_at(info, i).code_point); };
  while (at < info.size() && white_at(at)) at += unicode::decode_at(info, at).size;
  std::size_t end = at;
  while (end < info.size() && !white_at(end)) end += unicode::decode_at(info, end).size;
  if (end == at) return std::nullopt;
  return std::string(info.substr(at, end - at));
}

// ------------------------------------------------------------------ parser adapter
//
// Turns the parser's callbacks into builder events. Where the parser's events
// differ in shape from the builder's, this layer evens them out:
// - table rows: the head row arrives wrapped in its own row, body rows in a
//   body section; the head's inner row is silent and the body section dropped;
// - inline code arrives in pieces between a start and an end; it is gathered
//   and handed over whole, also inside an image description;
// - an escaped pipe inside inline code in a table cell stays escaped in the
//   parser's text; it is unescaped here as in the rest of the cell;
// - entities arrive as their source text and are decoded here (unknown names
//   stay as written); NUL characters become U+FFFD;
// - an HTML block's text is gathered and handed over without its final line
//   break;
// - the task marker comes with the item's start;
// - the language of a code block is the first word of its decoded info string.
// Containers nested deeper than `max_nesting` are dropped, their content read
// into the innermost container kept.

struct OpenBlock {
  MD_BLOCKTYPE type;
  bool kept;
};

class Reader {
 public:
  Document finish() && { return std::move(builder_).finish(); }
  bool may_be_cut() const { return may_be_cut_; }

  // The parser is C: nothing may unwind through it. A failure (only running
  // out of memory) stops the parse; what was read so far stands.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return guarded([&] { static_cast<Reader*>(self)->on_enter_block(type, detail); });
  }
  static int leave_block(MD_BLOCKTYPE type, void*, void* self) {
    return guarded([&] { static_cast<Reader*>(self)->on_leave_block(type); });
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    return guarded([&] { static_cast<Reader*>(self)->on_enter_span(type, detail); });
  }
  static int leave_span(MD_SPANTYPE type, void*, void* self) {
    return guarded([&] { static_cast<Reader*>(self)->on_leave_span(type); });
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return guarded([&] { static_cast<Reader*>(self)->on_text(type, std::string_view(text, size)); });
  }

 private:
  template <class F>
  static int guarded(F&& step) {
    try {
      step();
      return 0;
    } catch (...) {
      return 1;
    }
  }

  bool parent_kept() const { return open_.empty() || open_.back().kept; }
  bool room_for_container() const { return depth_ < max_nesting; }

  void on_enter_block(MD_BLOCKTYPE type, void* detail) {
    if (items_open_ > 0 && (type == MD_BLOCK_H || type == MD_BLOCK_CODE || type == MD_BLOCK_HR ||
                            type == MD_BLOCK_HTML))
      may_be_cut_ = true;
    if (type == MD_BLOCK_LI) ++items_open_;
    bool kept = true;
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        kept = room_for_container();
        if (kept) {
          builder_.start_quote();
          ++depth_;
        }
        break;
      case MD_BLOCK_UL:
        kept = room_for_container();
        if (kept) builder_.start_list(std::nullopt);
        break;
      case MD_BLOCK_OL:
        kept = room_for_container();
        if (kept) builder_.start_list(static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start);
        break;
      case MD_BLOCK_LI: {
        kept = parent_kept();
        if (!kept) break;
        builder_.start_item();
        ++depth_;
        const auto* item = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        if (item->is_task) builder_.task_marker(item->task_mark == 'x' || item->task_mark == 'X');
        break;
      }
      case MD_BLOCK_HR:
        builder_.rule();
        break;
      case MD_BLOCK_H:
        builder_.start_heading(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE: {
        const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
        std::optional<std::string> language;
        if (code->fence_char != 0) language = first_word(decode_attribute(code->info));
        builder_.start_code_block(std::move(language));
        break;
      }
      case MD_BLOCK_HTML:
        builder_.start_html_block();
        html_block_.emplace();
        break;
      case MD_BLOCK_P:
        builder_.start_paragraph();
        break;
      case MD_BLOCK_TABLE:
        kept = room_for_container();
        if (kept) builder_.start_table();
        break;
      case MD_BLOCK_THEAD:
        kept = parent_kept();
        if (kept) {
          builder_.start_table_head();
          in_head_ = true;
        }
        break;
      case MD_BLOCK_TBODY:
        kept = parent_kept();
        break;
      case MD_BLOCK_TR:
        kept = parent_kept();
        if (kept && !in_head_) builder_.start_table_row();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        ++cells_;
        kept = parent_kept();
        if (kept) {
          builder_.start_table_cell();
          ++depth_;
        }
        break;
    }
    // A dropped container still separates what stood before it from what it
    // holds.
    if (!kept) builder_.flush_inline();
    open_.push_back(OpenBlock{type, kept});
  }

  void on_leave_block(MD_BLOCKTYPE type) {
    if (type == MD_BLOCK_LI && items_open_ > 0) --items_open_;
    if (open_.empty()) return;
    const bool kept = open_.back().kept;
    open_.pop_back();
    if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) --cells_;
    if (!kept) {
      builder_.flush_inline();
      return;
    }
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HR:
      case MD_BLOCK_TBODY:
        break;
      case MD_BLOCK_QUOTE:
        builder_.end_quote();
        --depth_;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        builder_.end_list();
        break;
      case MD_BLOCK_LI:
        builder_.end_item();
        --depth_;
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_P:
        builder_.end_paragraph();
        break;
      case MD_BLOCK_HTML: {
        std::string source = std::move(html_block_).value_or(std::string());
        html_block_.reset();
        if (!source.empty() && source.back() == '\n') source.pop_back();
        builder_.html(source);
        builder_.end_paragraph();
        break;
      }
      case MD_BLOCK_CODE:
        builder_.end_code_block();
        break;
      case MD_BLOCK_TABLE:
        builder_.end_table();
        break;
      case MD_BLOCK_THEAD:
        builder_.end_table_row();
        in_head_ = false;
        break;
      case MD_BLOCK_TR:
        if (!in_head_) builder_.end_table_row();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        builder_.end_table_cell();
        --depth_;
        break;
    }
  }

  void on_enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        builder_.start_mark(Italic{});
        break;
      case MD_SPAN_STRONG:
        builder_.start_mark(Bold{});
        break;
      case MD_SPAN_DEL:
        builder_.start_mark(Strike{});
        break;
      case MD_SPAN_A:
        builder_.start_mark(Link{decode_attribute(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href)});
        break;
      case MD_SPAN_IMG:
        builder_.start_image();
        break;
      case MD_SPAN_CODE:
        code_span_.emplace();
        break;
      default:  // extensions that stay switched off
        break;
    }
  }

  void on_leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
      case MD_SPAN_STRONG:
      case MD_SPAN_DEL:
      case MD_SPAN_A:
        builder_.end_mark();
        break;
      case MD_SPAN_IMG:
        builder_.end_image();
        break;
      case MD_SPAN_CODE: {
        std::string code = std::move(code_span_).value_or(std::string());
        code_span_.reset();
        if (cells_ > 0) code = unescape_pipes(code);
        builder_.inline_code(code);
        break;
      }
      default:
        break;
    }
  }

  void on_text(MD_TEXTTYPE type, std::string_view piece) {
    std::string decoded;
    switch (type) {
      case MD_TEXT_ENTITY:
        decoded = decode_entity(piece);
        piece = decoded;
        break;
      case MD_TEXT_NULLCHAR:
        unicode::append_utf8(decoded, U'\uFFFD');
        piece = decoded;
        break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        if (code_span_) {
          *code_span_ += ' ';
        } else if (html_block_) {
          *html_block_ += '\n';
        } else if (type == MD_TEXT_BR) {
          builder_.hard_break();
        } else {
          builder_.soft_break();
        }
        return;
      default:
        break;
    }
    if (code_span_) {
      *code_span_ += piece;
    } else if (html_block_) {
      *html_block_ += piece;
    } else if (type == MD_TEXT_HTML) {
      builder_.html(piece);
    } else {
      builder_.text(piece);
    }
  }

  static std::string unescape_pipes(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '\\' && i + 1 < code.size() && code[i + 1] == '|') continue;
      out += code[i];
    }
    return out;
  }

  Builder builder_;
  std::vector<OpenBlock> open_;
  std::size_t depth_ = 0;  // kept quotes, list items and table cells
  std::size_t cells_ = 0;  // table cells open, kept or not
  bool in_head_ = false;
  std::size_t items_open_ = 0;  // list items open in the parser, kept or not
  bool may_be_cut_ = false;
  std::optional<std::string> code_span_;
  std::optional<std::string> html_block_;
};

// The parser has a fault: on a blank line inside a list item that follows a
// block closed on its own last line (a heading, a fenced code block, a
// rule), it reads a byte of that block's line offsets as if it were a block
// kind, and when the byte happens to match, it ends the list item there. So
// whether such an item is cut depends on where in the input the block sits.
constexpr std::size_t max_parses = 6;

struct Parse {
  Document document;
  bool may_be_cut;  // a list item holds a block that can mislead the parser
};

Parse parse(std::string_view markdown, std::size_t leading_blank_lines) {
  std::string shifted;
  if (leading_blank_lines > 0) {
    shifted.reserve(markdown.size() + leading_blank_lines);
    shifted.append(leading_blank_lines, '\n');
    shifted += markdown;
    markdown = shifted;
  }
  // The parser measures its input in 32 bits; anything past that is not read.
  const auto size =
      static_cast<MD_SIZE>(std::min<std::size_t>(markdown.size(), std::numeric_limits<MD_SIZE>::max()));
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = &Reader::enter_block;
  parser.leave_block = &Reader::leave_block;
  parser.enter_span = &Reader::enter_span;
  parser.leave_span = &Reader::leave_span;
  parser.text = &Reader::text;
  Reader reader;
  // A parser failure (out of memory) leaves what was read so far.
  md_parse(markdown.data(), size, &parser, &reader);
  const bool may_be_cut = reader.may_be_cut();
  return Parse{std::move(reader).finish(), may_be_cut};
}

}  // namespace

Document from_markdown(std::string_view markdown) {
  Parse first = parse(markdown, 0);
  if (!first.may_be_cut) return std::move(first.document);
  // The same text parsed behind a different number of leading blank lines
  // (which mean nothing in markdown) moves every offset. Parses that no
  // offset misleads agree; a misled one differs from them.
  std::vector<Document> results;
  results.push_back(std::move(first.document));
  for (std::size_t shift = 1; shift < max_parses; ++shift) {
    Document next = parse(markdown, shift).document;
    if (std::ranges::find(results, next) != results.end()) return next;
    results.push_back(std::move(next));
  }
  return std::move(results.front());
}

}  // namespace corvane::richtext::compile
