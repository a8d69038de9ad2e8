#include "corvane/richtext/compile.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/node.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "html_block.hpp"
#include "parse_arena.hpp"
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
    start_run(std::nullopt);
  }
  void start_heading(unsigned level) {
    if (drops_structure()) return;
    flush_inline();
    start_run(static_cast<std::uint8_t>(std::clamp(level, 1U, 3U)));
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
    if (!run_) start_run(std::nullopt);
    if (pending_ && pending_marks_ == marks) {
      pending_text_ += piece;
      return;
    }
    end_pending_text();
    pending_ = true;
    pending_marks_ = marks;
    pending_text_.assign(piece);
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
    if (!run_) start_run(std::nullopt);
    end_pending_text();
    make_room(run_->inlines);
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

  // Room for a typical paragraph's inlines at once, instead of growing
  // through every smaller size.
  void start_run(std::optional<std::uint8_t> heading_level) {
    run_.emplace(InlineRun{heading_level, {}});
    run_->inlines.reserve(typical_room);
  }

  // A text grows in one reused buffer while its marks stay the same and is
  // stored, at its final size, once they change or the run ends.
  void end_pending_text() {
    if (!pending_) return;
    pending_ = false;
    make_room(run_->inlines);
    run_->inlines.emplace_back(Text{std::string(pending_text_), std::move(pending_marks_)});
    pending_marks_.clear();
  }

  // Ends the paragraph or heading being built, if any.
  void flush_inline() {
    if (!run_) return;
    end_pending_text();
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
  static constexpr std::size_t typical_room = 8;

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
    canonical_valid_ = false;
  }
  void close_mark() {
    if (std::holds_alternative<Link>(marks_.back())) {
      open_links_.pop_back();
    } else {
      --open_counts_[marks_.back().index()];
    }
    marks_.pop_back();
    canonical_valid_ = false;
  }
  // Rebuilt in place when the open marks changed, reusing its room.
  const std::vector<Mark>& canonical_marks() {
    if (!canonical_valid_) {
      canonical_.clear();
      for (const Link& link : open_links_) {
        if (canonical_.empty() || std::get<Link>(canonical_.back()) != link) canonical_.emplace_back(link);
      }
      if (open_counts_[Mark(Bold{}).index()] > 0) canonical_.emplace_back(Bold{});
      if (open_counts_[Mark(Italic{}).index()] > 0) canonical_.emplace_back(Italic{});
      if (open_counts_[Mark(Strike{}).index()] > 0) canonical_.emplace_back(Strike{});
      if (open_counts_[Mark(Code{}).index()] > 0) canonical_.emplace_back(Code{});
      canonical_valid_ = true;
    }
    return canonical_;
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
  std::vector<Mark> canonical_;
  bool canonical_valid_ = true;  // no marks open: empty
  std::optional<InlineRun> run_;
  bool pending_ = false;  // a text of the run is being gathered
  std::string pending_text_;
  std::vector<Mark> pending_marks_;
  std::vector<ListFrame> lists_;
  std::vector<TaskMarker> task_markers_;
  std::vector<TableFrame> tables_;
  std::optional<CodeState> code_;
  std::size_t image_depth_ = 0;
};

// ------------------------------------------------------------------ parser adapter
//
// Walks the parser's node tree (enter and exit events from its iterator, so
// no recursion) and turns it into builder events. Where the tree's shape
// differs from the builder's events, this layer evens it out:
// - leaf blocks (code and HTML blocks, rules) arrive as one node holding
//   their whole text; their trailing line break is dropped by the builder;
// - the table head row and body rows are nodes of one kind told apart by
//   their type name; table cells hold inlines directly;
// - task items are list items marked by the task-list extension;
// - the language of a code block is the first word of its info string,
//   which the parser has already unescaped and decoded.
// Containers nested deeper than `max_nesting` are dropped, their content read
// into the innermost container kept.

enum class NodeKind : std::uint8_t {
  document, quote, list, item, code_block, html_block, paragraph, heading, rule,
  table, table_head, table_row, table_cell,
  text, soft_break, hard_break, code, html_inline, emphasis, strong, strike, link, image,
  other,
};

NodeKind kind_of(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT: return NodeKind::document;
    case CMARK_NODE_BLOCK_QUOTE: return NodeKind::quote;
    case CMARK_NODE_LIST: return NodeKind::list;
    case CMARK_NODE_ITEM: return NodeKind::item;
    case CMARK_NODE_CODE_BLOCK: return NodeKind::code_block;
    case CMARK_NODE_HTML_BLOCK: return NodeKind::html_block;
    case CMARK_NODE_PARAGRAPH: return NodeKind::paragraph;
    case CMARK_NODE_HEADING: return NodeKind::heading;
    case CMARK_NODE_THEMATIC_BREAK: return NodeKind::rule;
    case CMARK_NODE_TEXT: return NodeKind::text;
    case CMARK_NODE_SOFTBREAK: return NodeKind::soft_break;
    case CMARK_NODE_LINEBREAK: return NodeKind::hard_break;
    case CMARK_NODE_CODE: return NodeKind::code;
    case CMARK_NODE_HTML_INLINE: return NodeKind::html_inline;
    case CMARK_NODE_EMPH: return NodeKind::emphasis;
    case CMARK_NODE_STRONG: return NodeKind::strong;
    case CMARK_NODE_LINK: return NodeKind::link;
    case CMARK_NODE_IMAGE: return NodeKind::image;
    default: break;
  }
  // The extensions' node kinds are known by name only.
  const char* name = cmark_node_get_type_string(node);
  if (name == nullptr) return NodeKind::other;
  const std::string_view type(name);
  if (type == "table") return NodeKind::table;
  if (type == "table_header") return NodeKind::table_head;
  if (type == "table_row") return NodeKind::table_row;
  if (type == "table_cell") return NodeKind::table_cell;
  if (type == "strikethrough") return NodeKind::strike;
  return NodeKind::other;
}

// The node's text where the parser holds it. The public getter copies every
// text into a fresh NUL-terminated string (one allocation per text node),
// so the text is read from the node itself, through the node layout that
// the library's development package ships for its extensions.
std::string_view view(const cmark_chunk& chunk) {
  if (chunk.data == nullptr || chunk.len <= 0) return {};
  return std::string_view(reinterpret_cast<const char*>(chunk.data), static_cast<std::size_t>(chunk.len));
}
std::string_view literal(cmark_node* node) {
  return view(cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK ? node->as.code.literal : node->as.literal);
}

// The parser writes the references to U+FFFE and U+FFFF (in texts, link
// destinations and info strings) as the single bytes 0xFE and 0xFF, which
// are never UTF-8; all else it gives is well formed, the input being
// checked first. Those bytes are read as the code points they stand for.
bool holds_lone_end(std::string_view text) {
  return text.find_first_of("\xFE\xFF") != std::string_view::npos;
}
std::string with_ends_mended(std::string_view text) {
  std::string mended;
  mended.reserve(text.size() + 4);
  for (const char c : text) {
    if (c == '\xFE') {
      mended += "\uFFFE";
    } else if (c == '\xFF') {
      mended += "\uFFFF";
    } else {
      mended += c;
    }
  }
  return mended;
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

class Reader {
 public:
  explicit Reader(std::string_view markdown) : markdown_(markdown) {}

  Document finish() && { return std::move(builder_).finish(); }

  // Whether `node` is a container, whose exit follows its children.
  bool enter(cmark_node* node) {
    const NodeKind kind = kind_of(node);
    bool kept = true;
    bool container = true;  // has an exit event
    switch (kind) {
      case NodeKind::document:
      case NodeKind::other:
        break;
      case NodeKind::quote:
        kept = room_for_container();
        if (kept) {
          builder_.start_quote();
          ++depth_;
        }
        break;
      case NodeKind::list: {
        kept = room_for_container();
        if (!kept) break;
        std::optional<std::uint64_t> start;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST)
          start = static_cast<std::uint64_t>(std::max(cmark_node_get_list_start(node), 0));
        builder_.start_list(start);
        break;
      }
      case NodeKind::item: {
        kept = parent_kept();
        if (!kept) break;
        builder_.start_item();
        ++depth_;
        const char* name = cmark_node_get_type_string(node);
        if (name != nullptr && std::strcmp(name, "tasklist") == 0) builder_.task_marker(ticked(node));
        break;
      }
      case NodeKind::table:
        kept = room_for_container();
        if (kept) builder_.start_table();
        break;
      case NodeKind::table_head:
        kept = parent_kept();
        if (kept) builder_.start_table_head();
        break;
      case NodeKind::table_row:
        kept = parent_kept();
        if (kept) builder_.start_table_row();
        break;
      case NodeKind::table_cell:
        kept = parent_kept();
        if (kept) {
          builder_.start_table_cell();
          ++depth_;
        }
        break;
      case NodeKind::paragraph:
        builder_.start_paragraph();
        break;
      case NodeKind::heading:
        builder_.start_heading(static_cast<unsigned>(std::max(cmark_node_get_heading_level(node), 1)));
        break;
      case NodeKind::emphasis:
        builder_.start_mark(Italic{});
        break;
      case NodeKind::strong:
        builder_.start_mark(Bold{});
        break;
      case NodeKind::strike:
        builder_.start_mark(Strike{});
        break;
      case NodeKind::link: {
        const std::string_view url = view(node->as.link.url);
        builder_.start_mark(Link{holds_lone_end(url) ? with_ends_mended(url) : std::string(url)});
        break;
      }
      case NodeKind::image:
        builder_.start_image();
        break;
      // Leaves: one event, no exit.
      case NodeKind::code_block: {
        container = false;
        std::optional<std::string> language;
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0) {
          const char* info = cmark_node_get_fence_info(node);
          if (info != nullptr) language = first_word(holds_lone_end(info) ? with_ends_mended(info) : info);
        }
        builder_.start_code_block(std::move(language));
        builder_.text(literal(node));
        builder_.end_code_block();
        break;
      }
      case NodeKind::html_block: {
        container = false;
        std::string_view source = literal(node);
        if (!source.empty() && source.back() == '\n') source.remove_suffix(1);
        builder_.start_html_block();
        builder_.html(source);
        builder_.end_paragraph();
        break;
      }
      case NodeKind::rule:
        container = false;
        builder_.rule();
        break;
      case NodeKind::text: {
        container = false;
        const std::string_view text = literal(node);
        if (holds_lone_end(text)) {
          builder_.text(with_ends_mended(text));
        } else {
          builder_.text(text);
        }
        break;
      }
      case NodeKind::soft_break:
        container = false;
        builder_.soft_break();
        break;
      case NodeKind::hard_break:
        container = false;
        builder_.hard_break();
        break;
      case NodeKind::code:
        container = false;
        builder_.inline_code(literal(node));
        break;
      case NodeKind::html_inline:
        container = false;
        builder_.html(literal(node));
        break;
    }
    if (!container) return false;
    // A dropped container still separates what stood before it from what it
    // holds.
    if (!kept) builder_.flush_inline();
    open_.push_back(OpenNode{kind, kept});
    return true;
  }

  void exit() {
    if (open_.empty()) return;
    const OpenNode node = open_.back();
    open_.pop_back();
    if (!node.kept) {
      builder_.flush_inline();
      return;
    }
    switch (node.kind) {
      case NodeKind::quote:
        builder_.end_quote();
        --depth_;
        break;
      case NodeKind::list:
        builder_.end_list();
        break;
      case NodeKind::item:
        builder_.end_item();
        --depth_;
        break;
      case NodeKind::table:
        builder_.end_table();
        break;
      case NodeKind::table_head:
      case NodeKind::table_row:
        builder_.end_table_row();
        break;
      case NodeKind::table_cell:
        builder_.end_table_cell();
        --depth_;
        break;
      case NodeKind::paragraph:
      case NodeKind::heading:
        builder_.end_paragraph();
        break;
      case NodeKind::emphasis:
      case NodeKind::strong:
      case NodeKind::strike:
      case NodeKind::link:
        builder_.end_mark();
        break;
      case NodeKind::image:
        builder_.end_image();
        break;
      default:
        break;
    }
  }

 private:
  struct OpenNode {
    NodeKind kind;
    bool kept;
  };

  // The task-list extension ticks an item when "[x]" stands anywhere on its
  // first line ("- [ ] see [x](u)"); the item's own marker decides here. Its
  // place comes from the item's source position; where that does not lead to
  // a marker (the parser replaced bytes before it), the extension's word
  // stands.
  bool ticked(cmark_node* item) {
    const bool fallback = cmark_gfm_extensions_get_tasklist_item_checked(item);
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (std::size_t i = 0; i < markdown_.size(); ++i) {
        if (markdown_[i] == '\n' || (markdown_[i] == '\r' && (i + 1 == markdown_.size() || markdown_[i + 1] != '\n')))
          line_starts_.push_back(i + 1);
      }
    }
    const int line = cmark_node_get_start_line(item);
    const int column = cmark_node_get_start_column(item);
    if (line < 1 || column < 1 || static_cast<std::size_t>(line) > line_starts_.size()) return fallback;
    std::size_t at = line_starts_[static_cast<std::size_t>(line) - 1] + static_cast<std::size_t>(column) - 1;
    auto is = [&](auto&& test) { return at < markdown_.size() && test(markdown_[at]); };
    if (is([](char c) { return c == '-' || c == '+' || c == '*'; })) {
      ++at;
    } else {
      const std::size_t digits = at;
      while (is([](char c) { return c >= '0' && c <= '9'; })) ++at;
      if (at == digits || !is([](char c) { return c == '.' || c == ')'; })) return fallback;
      ++at;
    }
    while (is([](char c) { return c == ' ' || c == '\t'; })) ++at;
    if (at + 2 >= markdown_.size() || markdown_[at] != '[' || markdown_[at + 2] != ']') return fallback;
    return markdown_[at + 1] == 'x' || markdown_[at + 1] == 'X';
  }

  bool parent_kept() const { return open_.empty() || open_.back().kept; }
  bool room_for_container() const { return depth_ < max_nesting; }

  std::string_view markdown_;
  std::vector<std::size_t> line_starts_;  // built at the first task item
  Builder builder_;
  std::vector<OpenNode> open_;
  std::size_t depth_ = 0;  // kept quotes, list items and table cells
};

// Ill-formed UTF-8 reads as U+FFFD, and so does NUL, so whatever arrives
// gives a document whose JSON form can be read back.
constexpr int parser_options = CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_SOURCEPOS;

// A parser whose memory, and that of the tree it gives, comes from the
// arena current on this thread; nothing of it is released one by one.
cmark_parser* new_parser() {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* parser = cmark_parser_new_with_mem(parser_options, arena_allocator());
  if (parser == nullptr) return nullptr;
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, extension);
  }
  return parser;
}

// A node's links and its type lie in its first two cache lines.
void ask_ahead(const cmark_node* node) {
  if (node == nullptr) return;
  __builtin_prefetch(node);
  __builtin_prefetch(reinterpret_cast<const char*>(node) + 64);
}

}  // namespace

bool reads_as_html_block(std::string_view text) {
  // Spaces before the "<" would be taken for the indentation of a list
  // item's content, so only a text that starts right at its "<" is written
  // as it stands.
  if (!text.starts_with('<')) return false;
  std::string probe(text);
  probe += "\n\nx";
  ParseArena arena;
  const CurrentArena current(arena);
  cmark_parser* parser = new_parser();
  if (parser == nullptr) return false;
  cmark_parser_feed(parser, probe.data(), probe.size());
  cmark_node* root = cmark_parser_finish(parser);
  if (root == nullptr) return false;
  cmark_node* block = root->first_child;
  if (block == nullptr || kind_of(block) != NodeKind::html_block) return false;
  cmark_node* after = block->next;
  if (after == nullptr || after->next != nullptr || kind_of(after) != NodeKind::paragraph) return false;
  const std::string_view source = literal(block);
  return source.size() == text.size() + 1 && source.starts_with(text) && source.back() == '\n';
}

Document from_markdown(std::string_view markdown) {
  Reader reader(markdown);
  // The parser and its tree live in the arena and go with it.
  ParseArena arena;
  const CurrentArena current(arena);
  // The parser allocates through an allocator that ends the process when
  // memory runs out, so it returns a tree or nothing at all.
  cmark_parser* parser = new_parser();
  if (parser == nullptr) return std::move(reader).finish();
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* root = cmark_parser_finish(parser);
  if (root == nullptr) return std::move(reader).finish();
  // Depth first, each container entered before and left after its
  // children, as the library's iterator walks; the next nodes are asked for
  // ahead, since the tree is far larger than the cache.
  for (cmark_node* node = root;;) {
    ask_ahead(node->first_child);
    ask_ahead(node->next);
    const bool container = reader.enter(node);
    if (container && node->first_child != nullptr) {
      node = node->first_child;
      continue;
    }
    if (container) reader.exit();
    while (node != root && node->next == nullptr) {
      node = node->parent;
      reader.exit();
    }
    if (node == root) break;
    node = node->next;
  }
  return std::move(reader).finish();
}

}  // namespace corvane::richtext::compile
