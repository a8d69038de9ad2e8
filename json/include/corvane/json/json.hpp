// The JSON kit: every type's JSON form is declared once, and the same declaration serves
// writing and strict reading. Stateless; every function is safe on any thread.
//
// Entry points, for any type T with a form:
//   std::string   to_text(const T&, Style = Style::compact);  // or Style::pretty
//   std::vector<Piece> to_pieces(const T&);                   // the same text in pieces
//   Result<T>     from_text<T>(std::string_view [, From]);    // strict parse, then read
//   Result<T>     from_text_in_place<T>(std::string& [, From]); // the same, without a copy
//   Value         to_value(const T&);
//   Result<T>     from_value<T>(const Value&);                // reading an already parsed value
//   Result<T>     from_node<T>(Node [, From]);                // the same, from a Document
//   Result<Value> parse(std::string_view);
//   std::string   write(const Value&, Style = Style::compact);
// Failures are values (`Error`, one sentence); nothing throws out of the kit.
//
// Built in: bool, integers (u8..u64, i8..i64; only a JSON integer within range reads),
// double, std::string, Value (any JSON, member order kept), std::optional (null when
// absent), std::vector, std::map (keys written in ascending byte order; keys need a
// KeyCodec: strings, string wrappers, enums), std::set of enums (a list in declaration
// order), std::set of strings or string wrappers (a list in ascending byte order),
// std::pair, std::array.
//
// Declaring forms (specialise the traits in namespace corvane::json; the helpers
// `required`, `word`, `variant`, ... are found from inside the specialisation):
//
//   struct BlobRef { std::string hash; std::string media_type; std::uint64_t size = 0; };
//   template <> struct corvane::json::Record<BlobRef> {
//     static constexpr std::string_view name = "BlobRef";
//     static constexpr auto members = Table{
//         required("hash", &BlobRef::hash),
//         required("media_type", &BlobRef::media_type),
//         required("size", &BlobRef::size),
//     };
//   };
//
// Member rules (keys are written in table order; unknown keys are ignored on reading;
// keys may come in any order; a key given twice, or with one of its aliases, fails with
// "duplicate field `key`"):
//   required(key, &T::m)                  always written; missing: "missing field `key`"
//   defaulted(key, &T::m [, d])           always written; missing reads as the default
//   optional(key, &T::m)                  std::optional: written when present; missing or
//                                         null reads as absent. std::optional<std::optional<X>>
//                                         keeps three states: missing / null / value
//   nullable(key, &T::m)                  std::optional: always written, null when absent
//   omit_default(key, &T::m [, d])        written only when != default; missing: default
//   .alias("older")                       on any keyed member: read, never written
//   .names_a_path()                       on a text, optional text or list of texts: in a
//                                         text from outside, a NUL in it fails (ReadContext)
//   flatten(&T::m)                        a record or tagged enumeration whose keys stand
//                                         in this object; it reads every unclaimed key
// A default `d` is a value (converted to the member type) or a function returning one;
// without it the member type's value-initialised value is the default. A record type is
// value-initialised before reading, so aggregates with member initialisers just work.
//
// Plain enumerations (snake_case words; aliases read only):
//   template <> struct corvane::json::Enum<Emphasis> {
//     static constexpr std::string_view name = "Emphasis";
//     static constexpr auto words = std::array{
//         word(Emphasis::highlight, "highlight"), word(Emphasis::strike, "strike").alias("cross")};
//   };
//
// String wrappers (identifiers: text(), constructible from std::string):
//   template <> struct corvane::json::StringWrapper<ObjectId> : std::true_type {};
//
// Tagged enumerations: a std::variant of alternatives (or a struct deriving from one with
// `using variant::variant;`), one variant per alternative in the same order. Each
// alternative is a Record, another tagged enumeration, or an empty struct (written as the
// tag alone):
//   template <> struct corvane::json::Tagged<Place> {
//     static constexpr std::string_view name = "Place", tag = "place";
//     static constexpr auto variants = Table{
//         variant<Cloud>("cloud"), variant<OnMachine>("machine").alias("computer")};
//   };
// Written: the tag first with the primary word, then the alternative's keys. Read: the
// object form only, the tag anywhere in the object and given as a word. An enumeration
// that declares `static constexpr bool positional = true;` also reads two forms that name
// the variant by position: the array form [tag, member values in table order...], and a
// tag that is an unsigned integer, the latter only in buffered reading (see ReadContext).
//
// Untagged enumerations: alternatives of the std::variant tried in order:
//   template <> struct corvane::json::Untagged<QuestionOption> {
//     static constexpr std::string_view name = "QuestionOption";
//   };
//
// Hand-written forms specialise Codec<T> (see codec.hpp): `write` through a Writer,
// `read` from a Node, failing with the `error::` sentence helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/codec.hpp"
#include "corvane/json/document.hpp"
#include "corvane/json/error.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/json/record.hpp"
#include "corvane/json/tagged.hpp"
#include "corvane/json/value.hpp"
#include "corvane/json/writer.hpp"

namespace corvane::json {

template <class T>
std::string to_text(const T& v, Style style = Style::compact) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  w.finish();
  return out;
}

// The text `to_text` writes, in the pieces a `Writer` into pieces makes.
template <class T>
std::vector<Piece> to_pieces(const T& v) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  std::vector<Piece> out;
  Writer w(out);
  Codec<T>::write(w, v);
  w.finish();
  return out;
}

template <class T>
Value to_value(const T& v) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  Value out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Where a text to read comes from: kept by this program (its own files and messages,
// read as they were written), or from outside it, where names holding a NUL are refused
// (see ReadContext).
enum class From { kept, outside };

// Reads an already parsed value (buffered reading: numeric tags accepted).
template <class T>
Result<T> from_value(const Value& v) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  if constexpr (std::is_same_v<T, Value>) return v;
  ScratchDocument doc;
  try {
    doc->assign(v);
    return Codec<T>::read(doc->root(), ReadContext{true});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

// Reads a node of a parsed document (buffered reading, as from_value).
template <class T>
Result<T> from_node(Node v, From from = From::kept) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  try {
    return Codec<T>::read(v, ReadContext{true, from == From::outside});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

namespace detail {
// Typed reading of a text laid out by `read_text(doc)`.
template <class T, class ReadText>
Result<T> read_typed(const ReadText& read_text, From from) {
  ScratchDocument doc;
  auto root = read_text(*doc);
  if (!root) return std::unexpected(std::move(root.error()));
  try {
    return Codec<T>::read(*root, ReadContext{false, from == From::outside});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}
}  // namespace detail

// Strict parse, laid out flat in this thread's scratch document, then typed reading.
template <class T>
Result<T> from_text(std::string_view text, From from = From::kept) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  if constexpr (std::is_same_v<T, Value>) {
    return parse(text);
  } else {
    return detail::read_typed<T>([&](Document& doc) { return parse(text, doc); }, from);
  }
}

// The same, reading a text held in a string where it stands (see `parse_in_place`).
template <class T>
Result<T> from_text_in_place(std::string& text, From from = From::kept) {
  static_assert(has_codec<T>, "no JSON form is declared for this type");
  return detail::read_typed<T>([&](Document& doc) { return parse_in_place(text, doc); }, from);
}

std::string write(const Value& v, Style style = Style::compact);

// Bytes of scratch memory this thread keeps between readings and writings (documents,
// output buffers, tokenizer state): small, whatever was read or written before. Buffers
// grown for one large text are kept once for the whole process, not per thread.
std::size_t scratch_bytes();

// Bytes of the buffers kept once for the whole process for the next large text read or
// written (the spares above).
std::size_t spare_bytes();
// Frees those buffers, for a process that is done with large texts for a while (a host
// once its stores are open); the next large text grows fresh ones. Safe on any thread.
void release_spares();

}  // namespace corvane::json
