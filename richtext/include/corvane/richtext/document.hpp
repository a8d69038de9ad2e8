// The rich-text body of a text card: an ordered list of blocks, each top-level
// block addressed by a block id so that single blocks can be replaced, removed
// and reordered. Everything here is a plain value (deep copies, structural
// equality); no function performs input or output, and values may be shared
// across threads as long as nobody writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/json/codec.hpp"

namespace corvane::richtext {

// ---------------------------------------------------------------- marks

struct Bold {
  bool operator==(const Bold&) const = default;
};
struct Italic {
  bool operator==(const Italic&) const = default;
};
struct Strike {
  bool operator==(const Strike&) const = default;
};
struct Code {
  bool operator==(const Code&) const = default;
};
struct Link {
  std::string href;
  bool operator==(const Link&) const = default;
};

// A text's marks are a set in meaning; a list may hold them in any order and
// with repeats. Two links are equal only with equal hrefs.
using Mark = std::variant<Bold, Italic, Strike, Code, Link>;

// ---------------------------------------------------------------- inlines

struct Text {
  std::string text;
  std::vector<Mark> marks;
  bool operator==(const Text&) const = default;
};
// A forced line break inside a paragraph or heading.
struct HardBreak {
  bool operator==(const HardBreak&) const = default;
};

using Inline = std::variant<Text, HardBreak>;

// ---------------------------------------------------------------- blocks

struct Block;

// One item of a bullet or ordered list.
struct ListItem {
  std::vector<Block> content;
  bool operator==(const ListItem&) const = default;
};

struct TaskItem {
  bool checked = false;
  std::vector<Block> content;
  bool operator==(const TaskItem&) const = default;
};

struct TableCell {
  bool header = false;
  std::vector<Block> content;
  bool operator==(const TableCell&) const = default;
};

// Rows of one table may have different numbers of cells.
struct TableRow {
  std::vector<TableCell> content;
  bool operator==(const TableRow&) const = default;
};

// Shows the workspace object `target` at this place; only valid at the top
// level of a document.
struct ObjectReference {
  std::string target;
  bool operator==(const ObjectReference&) const = default;
};
struct Paragraph {
  std::vector<Inline> content;
  bool operator==(const Paragraph&) const = default;
};
// `level` is kept as given; only the markdown writer clamps it.
struct Heading {
  std::uint8_t level = 1;
  std::vector<Inline> content;
  bool operator==(const Heading&) const = default;
};
struct BulletList {
  std::vector<ListItem> content;
  bool operator==(const BulletList&) const = default;
};
struct OrderedList {
  std::uint32_t start = 1;
  std::vector<ListItem> content;
  bool operator==(const OrderedList&) const = default;
};
struct TaskList {
  std::vector<TaskItem> content;
  bool operator==(const TaskList&) const = default;
};
struct Blockquote {
  std::vector<Block> content;
  bool operator==(const Blockquote&) const = default;
};
struct CodeBlock {
  std::optional<std::string> language;
  std::string text;  // lines separated by "\n"
  bool operator==(const CodeBlock&) const = default;
};
// A thematic break.
struct Rule {
  bool operator==(const Rule&) const = default;
};
struct Table {
  std::vector<TableRow> content;
  bool operator==(const Table&) const = default;
};

using BlockVariant = std::variant<ObjectReference, Paragraph, Heading, BulletList, OrderedList,
                                  TaskList, Blockquote, CodeBlock, Rule, Table>;

struct Block : BlockVariant {
  using BlockVariant::BlockVariant;
  using BlockVariant::operator=;

  // Appends the block's text without markup to `out`.
  void plain_text_into(std::string& out) const;

  bool operator==(const Block&) const = default;
};

// ---------------------------------------------------------------- edits

// Replaces the block with `id` in place, or appends it under a new id.
struct Put {
  std::string id;
  Block block;
  bool operator==(const Put&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
// Every block id of the document, in the new reading order.
struct Order {
  std::vector<std::string> ids;
  bool operator==(const Order&) const = default;
};

using TextEdit = std::variant<Put, Remove, Order>;

// ---------------------------------------------------------------- limits

// How many block quotes, list items and table cells may stand inside one
// another in a valid document: the depth markdown reading keeps. With the
// rule that no table stands inside a table cell, it keeps the JSON form of
// any valid document, inside any record that carries it, within the JSON
// kit's nesting limit.
inline constexpr std::size_t max_nesting = 20;

// ---------------------------------------------------------------- errors

// The failures of validating and editing a document; `message()` is the
// sentence callers show and store.
struct DocumentError {
  enum class Kind : std::uint8_t {
    nested_object_reference,
    bad_block_addresses,
    unknown_block_address,
    incomplete_reading_order,
    unknown_block_in_reading_order,
    nested_too_deep,
    table_in_table,
  };
  Kind kind;

  std::string_view message() const;
  bool operator==(const DocumentError&) const = default;
};

// ---------------------------------------------------------------- document

struct Document {
  std::vector<Block> content;
  // Empty means the document has no ids of its own and answers generated ones.
  std::vector<std::string> block_ids;

  // One empty paragraph and no block ids: the document of an empty card.
  static Document empty();

  // The targets of the top-level object references, in reading order,
  // borrowed from this document.
  auto references() const {
    return content | std::views::filter([](const Block& block) {
             return std::holds_alternative<ObjectReference>(block);
           }) |
           std::views::transform([](const Block& block) -> const std::string& {
             return std::get<ObjectReference>(block).target;
           });
  }

  // `block_ids` when not empty, else "legacy-{i}" for every block.
  std::vector<std::string> ids() const;

  // The rules of a valid document, in this order: blocks nest at most
  // `max_nesting` deep and no table stands in a table cell; object
  // references stand only at the top level; block ids match the blocks.
  std::expected<void, DocumentError> validate() const;

  // Applies `edits` in order to a copy; the result always carries explicit
  // block ids. Either every edit applies and the result is valid, or the
  // first failure is returned.
  std::expected<Document, DocumentError> edited(std::span<const TextEdit> edits) const;

  // Edits that turn this document into `next` when given to `edited`: all
  // removes, then all puts, then at most one order. Both documents are
  // expected to be valid.
  std::vector<TextEdit> edits_to(const Document& next) const;

  bool operator==(const Document&) const = default;
};

}  // namespace corvane::richtext

// JSON forms. Each record and enumeration is declared once, in
// document_json.cpp; these codecs hand over to those tables so that the
// recursive forms are compiled in one place. Blocks, inlines and marks are
// tagged by "type", edits by "edit".
namespace corvane::json {

template <>
struct Codec<richtext::Document> {
  static void write(Writer& w, const richtext::Document& v);
  static Result<richtext::Document> read(Node v, ReadContext ctx);
};
template <>
struct Codec<richtext::Block> {
  static void write(Writer& w, const richtext::Block& v);
  static Result<richtext::Block> read(Node v, ReadContext ctx);
};
template <>
struct Codec<richtext::Inline> {
  static void write(Writer& w, const richtext::Inline& v);
  static Result<richtext::Inline> read(Node v, ReadContext ctx);
};
template <>
struct Codec<richtext::Mark> {
  static void write(Writer& w, const richtext::Mark& v);
  static Result<richtext::Mark> read(Node v, ReadContext ctx);
};
template <>
struct Codec<richtext::TextEdit> {
  static void write(Writer& w, const richtext::TextEdit& v);
  static Result<richtext::TextEdit> read(Node v, ReadContext ctx);
};

}  // namespace corvane::json
