/*
 * Walks a tree of blocks and returns the first breach of the nesting rules it meets. Each stack
 * entry carries what a block list inherits from its surroundings, its depth and whether a cell
 * encloses it, so no path back to the root is needed.
 */
#include "nesting.hpp"

#include <cstddef>
#include <variant>

#include "corvane/richtext/compile.hpp"

namespace corvane::richtext {

// Markdown reading keeps this depth; a document that arrives as JSON meets
// the same one.
static_assert(compile::max_nesting == max_nesting);

std::expected<void, DocumentError> check_nesting(const std::vector<Block>& blocks) {
  struct Pending {
    const std::vector<Block>* blocks;
    std::size_t depth;  // the levels the list stands in
    bool in_cell;
  };
  std::vector<Pending> pending{{&blocks, 0, false}};
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    // Top-level lists stand at depth 0. With a limit of 20, a container at depth 19 passes, while
    // one at depth 20 gives 21 and is refused, even when it is empty.
    const std::size_t inner = at.depth + 1;
    auto enter = [&](const std::vector<Block>& content, bool cell) {
      // Once set, in_cell stays set further down, so a table inside a quote inside a cell is
      // refused too.
      pending.push_back({&content, inner, at.in_cell || cell});
    };
    for (const Block& block : *at.blocks) {
      const bool nests = std::holds_alternative<BulletList>(block) || std::holds_alternative<OrderedList>(block) ||
                         std::holds_alternative<TaskList>(block) || std::holds_alternative<Blockquote>(block) ||
                         std::holds_alternative<Table>(block);
      // Leaves add no level, so a paragraph at depth 20 is accepted.
      if (!nests) continue;
      if (std::holds_alternative<Table>(block) && at.in_cell) {
        return std::unexpected(DocumentError{DocumentError::Kind::table_in_table});
      }
      if (inner > max_nesting) return std::unexpected(DocumentError{DocumentError::Kind::nested_too_deep});
      if (const auto* list = std::get_if<BulletList>(&block)) {
        for (const ListItem& item : list->content) enter(item.content, false);
      } else if (const auto* list = std::get_if<OrderedList>(&block)) {
        for (const ListItem& item : list->content) enter(item.content, false);
      } else if (const auto* list = std::get_if<TaskList>(&block)) {
        for (const TaskItem& item : list->content) enter(item.content, false);
      } else if (const auto* quote = std::get_if<Blockquote>(&block)) {
        enter(quote->content, false);
      } else if (const auto* table = std::get_if<Table>(&block)) {
        for (const TableRow& row : table->content) {
          for (const TableCell& cell : row.content) enter(cell.content, true);
        }
      }
    }
  }
  return {};
}

}  // namespace corvane::richtext
