// The JSON forms of the rich-text document: one table per record, one list of
// variants per enumeration.
#include <expected>
#include <string>
#include <tuple>

#include "corvane/json/record.hpp"
#include "corvane/json/tagged.hpp"
#include "corvane/richtext/document.hpp"
#include "nesting.hpp"

namespace corvane::json {

namespace rt = richtext;

// The ids and the blocks are separate JSON members paired by position. Nothing in this table ties
// their lengths together; Document::validate() does. Empty block_ids is a valid state, for which
// Document::ids() makes addresses.
template <>
struct Record<rt::Document> {
  static constexpr std::string_view name = "Document";
  static constexpr auto members = Table{
      defaulted("content", &rt::Document::content),
      omit_default("block_ids", &rt::Document::block_ids),
  };
};

// ---- marks and inlines

template <>
struct Record<rt::Link> {
  static constexpr std::string_view name = "Link";
  static constexpr auto members = Table{required("href", &rt::Link::href)};
};

// The words in this list are the JSON format itself: renaming a C++ type leaves documents
// readable, while changing a word does not. A link carries its href beside the tag, as in
// {"type":"link","href":"..."}.
template <>
struct Tagged<rt::Mark> {
  static constexpr std::string_view name = "Mark", tag = "type";
  static constexpr auto variants = Table{
      variant<rt::Bold>("bold"),     variant<rt::Italic>("italic"), variant<rt::Strike>("strike"),
      variant<rt::Code>("code"),     variant<rt::Link>("link"),
  };
};

template <>
struct Record<rt::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto members = Table{
      required("text", &rt::Text::text),
      defaulted("marks", &rt::Text::marks),
  };
};

// A further kind added here also needs a look at inline_text_into(), which turns whatever is not
// Text into a line break.
template <>
struct Tagged<rt::Inline> {
  static constexpr std::string_view name = "Inline", tag = "type";
  static constexpr auto variants = Table{
      variant<rt::Text>("text"),
      variant<rt::HardBreak>("hard_break"),
  };
};

// ---- blocks

template <>
struct Record<rt::ListItem> {
  static constexpr std::string_view name = "ListItem";
  static constexpr auto members = Table{required("content", &rt::ListItem::content)};
};

template <>
struct Record<rt::TaskItem> {
  static constexpr std::string_view name = "TaskItem";
  static constexpr auto members = Table{
      defaulted("checked", &rt::TaskItem::checked),
      required("content", &rt::TaskItem::content),
  };
};

// `header` belongs to the single cell, so one row can mix header cells and ordinary ones.
template <>
struct Record<rt::TableCell> {
  static constexpr std::string_view name = "TableCell";
  static constexpr auto members = Table{
      defaulted("header", &rt::TableCell::header),
      required("content", &rt::TableCell::content),
  };
};

// A row holds cells, not blocks. Blocks appear again only inside a cell, which is why the walks
// over a table loop through rows and cells before they reach a block list.
template <>
struct Record<rt::TableRow> {
  static constexpr std::string_view name = "TableRow";
  static constexpr auto members = Table{required("content", &rt::TableRow::content)};
};

// The target is kept as data and is not looked up here. Document::validate() accepts such a block
// only at the top level of the document.
template <>
struct Record<rt::ObjectReference> {
  static constexpr std::string_view name = "ObjectReference";
  static constexpr auto members = Table{required("target", &rt::ObjectReference::target)};
};

template <>
struct Record<rt::Paragraph> {
  static constexpr std::string_view name = "Paragraph";
  static constexpr auto members = Table{defaulted("content", &rt::Paragraph::content)};
};

template <>
struct Record<rt::Heading> {
  static constexpr std::string_view name = "Heading";
  static constexpr auto members = Table{
      required("level", &rt::Heading::level),
      defaulted("content", &rt::Heading::content),
  };
};

template <>
struct Record<rt::BulletList> {
  static constexpr std::string_view name = "BulletList";
  static constexpr auto members = Table{required("content", &rt::BulletList::content)};
};

// `start` is the one defaulted entry in these tables that spells out its value, 1U.
template <>
struct Record<rt::OrderedList> {
  static constexpr std::string_view name = "OrderedList";
  static constexpr auto members = Table{
      defaulted("start", &rt::OrderedList::start, 1U),
      required("content", &rt::OrderedList::content),
  };
};

template <>
struct Record<rt::TaskList> {
  static constexpr std::string_view name = "TaskList";
  static constexpr auto members = Table{required("content", &rt::TaskList::content)};
};

template <>
struct Record<rt::Blockquote> {
  static constexpr std::string_view name = "Blockquote";
  static constexpr auto members = Table{required("content", &rt::Blockquote::content)};
};

template <>
struct Record<rt::CodeBlock> {
  static constexpr std::string_view name = "CodeBlock";
  static constexpr auto members = Table{
      optional("language", &rt::CodeBlock::language),
      required("text", &rt::CodeBlock::text),
  };
};

template <>
struct Record<rt::Table> {
  static constexpr std::string_view name = "Table";
  static constexpr auto members = Table{required("content", &rt::Table::content)};
};

// This form is recursive: a list, quote or table leads through its content back to blocks. A new
// kind that holds blocks must be added here, in for_each_child_list(), in Block::plain_text_into()
// and in check_nesting(), or its children escape the nesting rules.
template <>
struct Tagged<rt::Block> {
  static constexpr std::string_view name = "Block", tag = "type";
  static constexpr auto variants = Table{
      variant<rt::ObjectReference>("object_reference"),
      variant<rt::Paragraph>("paragraph"),
      variant<rt::Heading>("heading"),
      variant<rt::BulletList>("bullet_list"),
      variant<rt::OrderedList>("ordered_list"),
      variant<rt::TaskList>("task_list"),
      variant<rt::Blockquote>("blockquote"),
      variant<rt::CodeBlock>("code_block"),
      variant<rt::Rule>("rule"),
      variant<rt::Table>("table"),
  };
};

// ---- edits

template <>
struct Record<rt::Put> {
  // Carries the whole block, because Document::edited() replaces or appends a block and does not
  // patch parts of one.
  static constexpr std::string_view name = "Put";
  static constexpr auto members = Table{
      required("id", &rt::Put::id),
      required("block", &rt::Put::block),
  };
};

// The id must exist when this edit's turn comes; otherwise Document::edited() fails with
// unknown_block_address.
template <>
struct Record<rt::Remove> {
  static constexpr std::string_view name = "Remove";
  static constexpr auto members = Table{required("id", &rt::Remove::id)};
};

// `ids` is the full reading order at that point in the edit list, not just the blocks that move.
template <>
struct Record<rt::Order> {
  static constexpr std::string_view name = "Order";
  static constexpr auto members = Table{required("ids", &rt::Order::ids)};
};

// The tag key is "edit" here, while the block inside a put has its own "type" key, as in
// {"edit":"put","id":"a","block":{"type":"rule"}}.
template <>
struct Tagged<rt::TextEdit> {
  static constexpr std::string_view name = "TextEdit", tag = "edit";
  static constexpr auto variants = Table{
      variant<rt::Put>("put"),
      variant<rt::Remove>("remove"),
      variant<rt::Order>("order"),
  };
};

// ---- the public codecs: one JSON object each, through the tables above

namespace {

// write_fields() is called between the braces, so begin_object() and end_object() must enclose it.
template <class T>
void write_object(Writer& w, const T& v) {
  w.begin_object();
  ObjectForm<T>::write_fields(w, v);
  w.end_object();
}

// Always read as written text: these forms name their variants by word only,
// so a numeric tag fails wherever the value stands.
template <class T>
Result<T> read_object(Node v, ReadContext) {
  // The kind of node is tested before as_object() is called, so that another JSON value becomes an
  // error naming the expected form.
  if (!v.is_object()) return std::unexpected(error::invalid_type(v, ObjectForm<T>::expected()));
  // The caller's context goes unused, hence the unnamed parameter; a fixed one built from false
  // takes its place.
  return ObjectForm<T>::read_object(v.as_object(), ReadContext{false}, SkipKey{});
}

}  // namespace

void Codec<rt::Document>::write(Writer& w, const rt::Document& v) { write_object(w, v); }
// Only the nesting rules are checked on reading. Block addresses and nested references are left to
// Document::validate(), so a document that reads without error may still fail there.
Result<rt::Document> Codec<rt::Document>::read(Node v, ReadContext ctx) {
  Result<rt::Document> read = read_object<rt::Document>(v, ctx);
  // Must come before the check below, since read->content exists only when reading succeeded.
  if (!read) return read;
  // A document deeper than any valid one is refused where it enters, so
  // that nothing holding it is written that could not be read back.
  if (auto shaped = rt::check_nesting(read->content); !shaped) {
    // The document error is turned into a JSON error by copying its sentence, so the caller sees
    // the same wording as from validate().
    return std::unexpected(Error{std::string(shaped.error().message())});
  }
  return read;
}

void Codec<rt::Block>::write(Writer& w, const rt::Block& v) { write_object(w, v); }
// A block read on its own gets no nesting check, as its depth counts from the document that will
// hold it.
Result<rt::Block> Codec<rt::Block>::read(Node v, ReadContext ctx) { return read_object<rt::Block>(v, ctx); }

void Codec<rt::Inline>::write(Writer& w, const rt::Inline& v) { write_object(w, v); }
Result<rt::Inline> Codec<rt::Inline>::read(Node v, ReadContext ctx) {
  return read_object<rt::Inline>(v, ctx);
}

void Codec<rt::Mark>::write(Writer& w, const rt::Mark& v) { write_object(w, v); }
Result<rt::Mark> Codec<rt::Mark>::read(Node v, ReadContext ctx) { return read_object<rt::Mark>(v, ctx); }

void Codec<rt::TextEdit>::write(Writer& w, const rt::TextEdit& v) { write_object(w, v); }
// For the same reason a put's block is not checked for nesting here; Document::edited() validates
// the whole result after applying the edits.
Result<rt::TextEdit> Codec<rt::TextEdit>::read(Node v, ReadContext ctx) {
  return read_object<rt::TextEdit>(v, ctx);
}

}  // namespace corvane::json
