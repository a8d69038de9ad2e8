/*
 * Gives a rich-text document its value operations: plain text, validation, applying edits and
 * computing the edits between two documents. A document is two parallel lists, where block_ids[i]
 * is the address of content[i]; when block_ids is empty, ids() makes positional addresses instead.
 * edited() works on a copy with explicit ids and validates before the first edit and after the
 * last, so a failure leaves the source untouched. edits_to() emits removals, then puts, then a
 * reading order, a sequence edited() can apply from left to right.
 */
#include "corvane/richtext/document.hpp"

#include "nesting.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::richtext {

namespace {

// Inherits the call operator of each lambda so that std::visit picks one by overload resolution.
// An exact match wins over a generic `const auto&` lambda, which then serves as the fallback.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers that do not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Calls `each` with every block list directly nested in `block` (items,
// quote content, cells). Leaves have none.
template <class Each>
void for_each_child_list(const Block& block, Each&& each) {
  // The generic lambda swallows kinds without children. A new container kind needs its own case,
  // or it lands there silently and its children go unvisited.
  std::visit(
      Overloaded{
          [&](const BulletList& list) {
            for (const ListItem& item : list.content) each(item.content);
          },
          [&](const OrderedList& list) {
            for (const ListItem& item : list.content) each(item.content);
          },
          [&](const TaskList& list) {
            for (const TaskItem& item : list.content) each(item.content);
          },
          [&](const Blockquote& quote) { each(quote.content); },
          [&](const Table& table) {
            for (const TableRow& row : table.content)
              for (const TableCell& cell : row.content) each(cell.content);
          },
          [](const auto&) {},
      },
      static_cast<const BlockVariant&>(block));
}

bool has_nested_reference(const std::vector<Block>& top) {
  // Explicit stack: documents may nest deeply and this must not recurse.
  std::vector<const std::vector<Block>*> pending;
  // Seeds the stack with the children of the top-level blocks only, so a reference in `top` itself
  // is not reported.
  for (const Block& block : top)
    for_each_child_list(block, [&](const std::vector<Block>& list) { pending.push_back(&list); });
  while (!pending.empty()) {
    // The pointer is copied out before the pop, because the pushes below may reallocate the stack.
    // The lists pointed to belong to the caller's document, which stays unchanged during the walk.
    const std::vector<Block>* list = pending.back();
    pending.pop_back();
    for (const Block& block : *list) {
      if (std::holds_alternative<ObjectReference>(block)) return true;
      for_each_child_list(block, [&](const std::vector<Block>& inner) { pending.push_back(&inner); });
    }
  }
  return false;
}

std::expected<void, DocumentError> fail(DocumentError::Kind kind) {
  return std::unexpected(DocumentError{kind});
}

// Marks are dropped, so a link contributes its text but not its href. Whatever is not Text becomes
// a line break.
void inline_text_into(const std::vector<Inline>& inlines, std::string& out) {
  for (const Inline& item : inlines) {
    if (const Text* text = std::get_if<Text>(&item)) {
      out += text->text;
    } else {
      out += '\n';
    }
  }
}

}  // namespace

std::string_view DocumentError::message() const {
  switch (kind) {
    case Kind::nested_object_reference:
      return "object references must be top-level addressed blocks";
    case Kind::bad_block_addresses:
      return "document block addresses must be nonempty, unique and match its blocks";
    case Kind::unknown_block_address:
      return "unknown block address";
    case Kind::incomplete_reading_order:
      return "reading order must name every block exactly once";
    case Kind::unknown_block_in_reading_order:
      return "unknown block in reading order";
    case Kind::nested_too_deep:
      static_assert(max_nesting == 20, "the sentence names the depth");
      return "quotes, lists and tables nest at most 20 levels deep in a document";
    case Kind::table_in_table:
      return "a table cell holds no table; tables do not nest";
  }
  // Reached when `kind` holds none of the values above. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point out a new one.
  return "unknown document error";
}

// Appends to `out` without clearing it. Containers write nothing themselves: they push their
// children and separators, and the loop writes those when they surface.
void Block::plain_text_into(std::string& out) const {
  // A work stack of blocks still to write and separators between them, so
  // that deep nesting costs heap, not call stack.
  using Step = std::variant<const Block*, std::string_view>;
  std::vector<Step> steps{this};

  // Pushes `blocks` so that they pop in order, `separator` between them.
  auto push_blocks = [&](const std::vector<Block>& blocks, std::string_view separator) {
    // Pushes from the back because the stack pops in reverse: for A, B, C it pushes C, separator,
    // B, separator, A, which is written as A, B, C with separators between. Testing before
    // decrementing keeps the unsigned index valid for an empty list.
    for (std::size_t i = blocks.size(); i-- > 0;) {
      steps.emplace_back(&blocks[i]);
      if (i > 0 && !separator.empty()) steps.emplace_back(separator);
    }
  };
  // Generic because list items and task items are different types with the same `content` member.
  // An item without blocks still gets its line break, so an empty item followed by B gives "\nB".
  auto push_items = [&](const auto& items) {
    for (std::size_t i = items.size(); i-- > 0;) {
      push_blocks(items[i].content, "\n");
      if (i > 0) steps.emplace_back(std::string_view("\n"));
    }
  };

  while (!steps.empty()) {
    // Taken by value, since the pop destroys the element and later pushes may move the stack's
    // storage.
    Step step = steps.back();
    steps.pop_back();
    if (const auto* literal = std::get_if<std::string_view>(&step)) {
      out += *literal;
      continue;
    }
    const Block& block = *std::get<const Block*>(step);
    std::visit(Overloaded{
                   [&](const ObjectReference& ref) {
                     // The reference is not resolved; a target "a1" is written as "[object:a1]".
                     out += "[object:";
                     out += ref.target;
                     out += ']';
                   },
                   [&](const Paragraph& p) { inline_text_into(p.content, out); },
                   [&](const Heading& h) { inline_text_into(h.content, out); },
                   [&](const BulletList& list) { push_items(list.content); },
                   [&](const OrderedList& list) { push_items(list.content); },
                   [&](const TaskList& list) { push_items(list.content); },
                   [&](const Blockquote& quote) { push_blocks(quote.content, "\n"); },
                   [&](const CodeBlock& code) { out += code.text; },
                   [](const Rule&) {},
                   [&](const Table& table) {
                     // Rows are parted by line breaks and cells by spaces, so rows (a, b) and (c,
                     // d) give "a b\nc d". Blocks within one cell are joined with nothing between
                     // them.
                     for (std::size_t r = table.content.size(); r-- > 0;) {
                       const auto& cells = table.content[r].content;
                       for (std::size_t c = cells.size(); c-- > 0;) {
                         push_blocks(cells[c].content, "");
                         if (c > 0) steps.emplace_back(std::string_view(" "));
                       }
                       if (r > 0) steps.emplace_back(std::string_view("\n"));
                     }
                   },
               },
               static_cast<const BlockVariant&>(block));
  }
}

Document Document::empty() {
  Document document;
  document.content.emplace_back(Paragraph{});
  return document;
}

// Generated ids follow position: three blocks get legacy-0, legacy-1 and legacy-2. They are not
// stored here, so inserting a block in front would shift them. Stored ids are returned as they
// are, even if their number differs from the blocks.
std::vector<std::string> Document::ids() const {
  if (!block_ids.empty()) return block_ids;
  std::vector<std::string> generated;
  generated.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) generated.push_back("legacy-" + std::to_string(i));
  return generated;
}

std::expected<void, DocumentError> Document::validate() const {
  // Errors are reported in a fixed order: shape first, then nested references, then addresses.
  if (auto shaped = check_nesting(content); !shaped) return shaped;
  if (has_nested_reference(content)) return fail(DocumentError::Kind::nested_object_reference);
  if (block_ids.empty()) return {};  // generated ids always match
  if (block_ids.size() != content.size()) return fail(DocumentError::Kind::bad_block_addresses);
  // Sorted, an empty id comes first and a repeated one beside itself; a
  // card's few ids sort faster than a hash set is built.
  std::vector<std::string_view> sorted(block_ids.begin(), block_ids.end());
  std::ranges::sort(sorted);
  // front() is valid because an empty block_ids has already returned above. For example "b", "",
  // "b" sorts to "", "b", "b" and fails on both tests.
  if (sorted.front().empty() || std::ranges::adjacent_find(sorted) != sorted.end()) {
    return fail(DocumentError::Kind::bad_block_addresses);
  }
  return {};
}

std::expected<Document, DocumentError> Document::edited(std::span<const TextEdit> edits) const {
  // Needed before any edit, because positions found in block_ids are used to index content, which
  // relies on equal lengths and unique ids.
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());

  Document copy;
  // Makes generated ids explicit, so that they stay with their blocks: after removing legacy-0
  // from three blocks, the others are still legacy-1 and legacy-2.
  copy.block_ids = ids();
  copy.content = content;

  auto position = [&](const std::string& id) -> std::optional<std::size_t> {
    auto found = std::ranges::find(copy.block_ids, id);
    if (found == copy.block_ids.end()) return std::nullopt;
    return static_cast<std::size_t>(found - copy.block_ids.begin());
  };

  for (const TextEdit& edit : edits) {
    std::expected<void, DocumentError> step = std::visit(
        Overloaded{
            [&](const Put& put) -> std::expected<void, DocumentError> {
              // A known id keeps its place and gets the new block; an unknown one is appended at
              // the end, where a later Order can move it.
              if (auto at = position(put.id)) {
                copy.content[*at] = put.block;
              } else {
                copy.block_ids.push_back(put.id);
                copy.content.push_back(put.block);
              }
              return {};
            },
            [&](const Remove& remove) -> std::expected<void, DocumentError> {
              auto at = position(remove.id);
              if (!at) return fail(DocumentError::Kind::unknown_block_address);
              // Both lists lose the same index, which keeps them parallel.
              copy.block_ids.erase(copy.block_ids.begin() + static_cast<std::ptrdiff_t>(*at));
              copy.content.erase(copy.content.begin() + static_cast<std::ptrdiff_t>(*at));
              return {};
            },
            [&](const Order& order) -> std::expected<void, DocumentError> {
              // Equal length, no repeated id and no unknown id together prove that the order is a
              // permutation of the present blocks. The order is judged against the copy as earlier
              // edits left it.
              if (order.ids.size() != copy.content.size())
                return fail(DocumentError::Kind::incomplete_reading_order);
              std::unordered_set<std::string_view> named;
              for (const std::string& id : order.ids) {
                if (!named.insert(id).second) return fail(DocumentError::Kind::incomplete_reading_order);
              }
              // The keys are views into copy.block_ids, so that list must not change until the
              // lookups are done.
              std::unordered_map<std::string_view, std::size_t> where;
              for (std::size_t i = 0; i < copy.block_ids.size(); ++i) where.emplace(copy.block_ids[i], i);
              std::vector<std::size_t> picks;
              picks.reserve(order.ids.size());
              // With blocks a, b, c and the order c, a, b, picks becomes 2, 0, 1.
              for (const std::string& id : order.ids) {
                auto found = where.find(id);
                if (found == where.end()) return fail(DocumentError::Kind::unknown_block_in_reading_order);
                picks.push_back(found->second);
              }
              std::vector<Block> reordered;
              reordered.reserve(picks.size());
              // Moving is sound because the ids are unique, so no index is picked twice.
              for (std::size_t pick : picks) reordered.push_back(std::move(copy.content[pick]));
              copy.content = std::move(reordered);
              copy.block_ids = order.ids;
              return {};
            },
        },
        edit);
    if (!step) return std::unexpected(step.error());
  }

  // Puts are not checked one by one: an empty id, a nested reference or too deep a block brought
  // in by one is refused here, unless a later edit has removed it.
  if (auto valid = copy.validate(); !valid) return std::unexpected(valid.error());
  return copy;
}

namespace {

// The edits from the blocks of `old_ids` (those with content) to `next`,
// given what `next` names (`kept`) and the first block of `old_ids` under an
// id (`old_block`, null when none).
template <class Kept, class OldBlock>
std::vector<TextEdit> edits_between(const std::vector<std::string>& old_ids, const std::vector<std::string>& new_ids,
                                    const Document& next, Kept kept, OldBlock old_block) {
  // The order of the edits matters, since an Order must name exactly the blocks present when it is
  // applied. From a, b, c to c, d, a this gives Remove b (leaving a, c), Put d (a, c, d), then
  // Order c, d, a.
  std::vector<TextEdit> edits;
  for (const std::string& id : old_ids) {
    if (!kept(id)) edits.emplace_back(Remove{id});
  }
  // The second bound covers a `next` whose ids outnumber its blocks.
  for (std::size_t i = 0; i < new_ids.size() && i < next.content.size(); ++i) {
    const Block* old = old_block(new_ids[i]);
    if (old != nullptr && *old == next.content[i]) continue;
    edits.emplace_back(Put{new_ids[i], next.content[i]});
  }
  // Compares with the old ids, not with the order the edits above would leave, so going from a, b
  // to a yields Remove b and also an Order naming a.
  if (old_ids != new_ids) edits.emplace_back(Order{new_ids});
  return edits;
}

// Up to this many blocks a side, ids are matched by walking the other
// side's list; a card holds a few, for which building hash tables cost
// more than the walks.
constexpr std::size_t kWalkedBlocks = 16;

}  // namespace

std::vector<TextEdit> Document::edits_to(const Document& next) const {
  // Each side's own ids are read where they stand; generated ones are made.
  std::vector<std::string> made_old, made_new;
  // The assignment yields an lvalue, so both branches bind by reference and stored ids are not
  // copied. Using ids() directly as the branch would make a temporary and copy block_ids.
  const std::vector<std::string>& old_ids = block_ids.empty() ? (made_old = ids()) : block_ids;
  const std::vector<std::string>& new_ids = next.block_ids.empty() ? (made_new = next.ids()) : next.block_ids;
  // Limits the lookups to ids that have a block, so content[i] stays in range when the two lists
  // differ in length.
  const std::size_t with_content = std::min(old_ids.size(), content.size());

  if (old_ids.size() <= kWalkedBlocks && new_ids.size() <= kWalkedBlocks) {
    return edits_between(
        old_ids, new_ids, next, [&](const std::string& id) { return std::ranges::find(new_ids, id) != new_ids.end(); },
        [&](const std::string& id) -> const Block* {
          for (std::size_t i = 0; i < with_content; ++i) {
            if (old_ids[i] == id) return &content[i];
          }
          return nullptr;
        });
  }
  std::unordered_map<std::string_view, const Block*> old_blocks;
  // emplace keeps the first block under a repeated id, the same one the walk above finds. The
  // views point into old_ids, which outlives the map.
  for (std::size_t i = 0; i < with_content; ++i) old_blocks.emplace(old_ids[i], &content[i]);
  const std::unordered_set<std::string_view> kept(new_ids.begin(), new_ids.end());
  return edits_between(
      old_ids, new_ids, next, [&](const std::string& id) { return kept.contains(id); },
      [&](const std::string& id) -> const Block* {
        auto found = old_blocks.find(id);
        return found == old_blocks.end() ? nullptr : found->second;
      });
}

}  // namespace corvane::richtext
