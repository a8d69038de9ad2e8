/*
 * Reads short JSON texts into sample C++ types and writes them back, comparing the result or the
 * error sentence with what is expected. The sample types come first, then the specialisations that
 * tell the library how each one looks in JSON; these must stand before the first reading or
 * writing that uses them. Small helpers fold a reading into one string, so a table of cases can
 * hold successes and failures side by side. Later tests set the library's ways of reading (fast,
 * strict, counting, in place) against one another, and do the same for its ways of writing (text,
 * value, pieces, packed). Memory and path counters run on from earlier work, so the tests measure
 * differences around a reading or warm the thread up first.
 */
#include "corvane/json/counting.hpp"
#include "corvane/json/json.hpp"
#include "corvane/json/packed.hpp"
#include "corvane/json/written.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

namespace sample {

// Declaration order and word order differ here, which tells two orders apart: a set of these is
// written red, dark_blue, green, while a map keyed by them is written by word, dark_blue, green,
// red.
enum class Color { red, dark_blue, green };

// A class of its own around a string, with the text reachable only through the constructor and
// text(). Records, map keys and sets all hold it, so it must be both default-constructible and
// ordered.
class Id {
 public:
  Id() = default;
  // Explicit, so a plain string does not turn into an Id unnoticed; the tests have to write
  // Id("c").
  explicit Id(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Compares the strings byte by byte as unsigned values, which fixes the order of map keys and
  // sets: B before a before b, and é, whose first byte is 0xC3, after them all. It also supplies
  // the equality that the records' own comparisons need.
  auto operator<=>(const Id&) const = default;

 private:
  std::string text_;
};

// Every rule once, an alias, a given default and a three-state member.
struct Card {
  Id id;
  std::uint32_t count = 7;  // defaulted: a missing key reads as 0, not as this initialiser
  // Red holds only for a Card built in code. Reading a text without this key gives dark_blue, the
  // default named in the table, so the two kinds of Card differ in this member.
  Color color = Color::red;
  // Empty means the key is left out when written, unlike parent below, which is written as null.
  std::optional<std::string> label;
  std::optional<std::int64_t> parent;
  // An empty list is this member's default, so it is left out when written; a text giving []
  // therefore comes back without the key.
  std::vector<std::string> tags;
  bool fit = false;
  // The outer optional says whether the key is there, the inner one whether it holds a string:
  // outer empty leaves the key out, inner empty writes null, both filled writes the string.
  // Collapsing the two layers would lose the difference between absent and null.
  std::optional<std::optional<std::string>> fill;
  // Compares all members, so a round trip that drops or alters one of them fails the comparison in
  // the tests of values.
  bool operator==(const Card&) const = default;
};

// A tagged enumeration nested inside a variant's member.
struct Circle {
  double radius = 0;
  bool operator==(const Circle&) const = default;
};
// Has no members and no Record of its own; in JSON it is the tag alone, {"kind":"square"}.
struct Square {
  bool operator==(const Square&) const = default;
};
using Shape = std::variant<Circle, Square>;

struct Remove {
  Id id;
  bool operator==(const Remove&) const = default;
};
// The array form takes its elements in the order of this record's table: ["rename","a","n"] fills
// id, then name, and leaves note empty.
struct Rename {
  Id id;
  std::string name;
  std::optional<std::string> note;
  bool operator==(const Rename&) const = default;
};
// Serves as an alternative of both Op and Figure, under the word undo in each; the tag key around
// it is what differs, op in one and figure in the other.
struct Undo {
  bool operator==(const Undo&) const = default;
};
// The order of the members matters to code that builds one by position, as in Draw{Id("d"),
// Circle{1.5}}.
struct Draw {
  Id id;
  Shape shape;
  bool operator==(const Draw&) const = default;
};
// A struct deriving from the variant, as protocol types with methods do.
struct Op : std::variant<Remove, Rename, Undo, Draw> {
  using variant::variant;
};

// Plain record holding tagged values: numeric tags are not accepted below it from text.
struct Batch {
  std::vector<Op> ops;
};
// Tagged enumeration holding tagged values: its content is read buffered.
struct Apply {
  // Same member type as in Batch, yet {"op":0,"id":"a"} is refused there and accepted here: what
  // decides is how the surrounding value is read, not the list.
  std::vector<Op> ops;
};
struct Ping {};
using Message = std::variant<Apply, Ping>;

// Untagged: a bare string or a candidate object.
struct Candidate {
  // Both members are needed for a match: an object with only a label is no Candidate, and since it
  // is no string either, the whole Option fails.
  std::string label;
  Id object;
  bool operator==(const Candidate&) const = default;
};
using Option = std::variant<std::string, Candidate>;

// Flattened members: a record and a tagged enumeration.
struct Ink {
  std::string tool;
  // Zero applies to an Ink built in code; a text without the key reads as 2, which the table sets.
  std::uint32_t width = 0;
  bool operator==(const Ink&) const = default;
};
struct Stroke {
  Id id;
  Ink ink;
  bool operator==(const Stroke&) const = default;
};
// The flattened member is declared ahead of the plain one, the opposite of Stroke, while both are
// expected to write id first.
struct Front {
  Ink ink;
  Id id;
};
struct Queued {
  std::string intent;
};
struct Reported {
  Op op;
};
using Payload = std::variant<Queued, Reported>;
// The payload's tag and keys stand beside `at` in one object, as in
// {"at":"t","kind":"intent_queued","intent":"i"}.
struct Moment {
  std::string at;
  Payload payload;
};

// Names of places on a computer beside an identifier, a map keyed by
// identifiers and a text that names nothing.
struct Place {
  // When a text comes from outside, a NUL is refused here and in path, parent, paths and the keys
  // of notes. The values of notes and the last member, text, may hold one.
  Id id;
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> paths;
  std::map<Id, std::string> notes;
  std::string text;
};

// Gives the same text at every call, so the expected output can be spelled out. The table of
// Minted takes its address as a default, to be used when the key is missing.
Id fresh_id() { return Id("fresh"); }
struct Minted {
  Id machine;
  std::string mode;
};

// Untagged around tagged values: read buffered.
using Step = std::variant<std::string, Op>;
// A variant that is itself a tagged enumeration, sharing the object.
using Figure = std::variant<Shape, Undo>;

}  // namespace sample

using namespace sample;

// Makes an Id stand in JSON as a bare string and lets it serve as an object key. The empty string
// is accepted too: "" reads as an Id with empty text and is written back as "".
template <>
struct corvane::json::StringWrapper<Id> : std::true_type {};

// The first word of each entry is the one written; the aliases are only read. So "navy" and "blue"
// both come back as "dark_blue".
template <>
struct corvane::json::Enum<Color> {
  static constexpr std::string_view name = "Color";
  // The order of the entries shows in the error for an unknown word, which lists each word
  // followed by its aliases: red, dark_blue, navy, blue, green. Moving an entry or adding an alias
  // changes that sentence in several tests.
  static constexpr auto words = std::array{
      word(Color::red, "red"),
      word(Color::dark_blue, "dark_blue").alias("navy").alias("blue"),
      word(Color::green, "green"),
  };
};

// The order of the table is the order in which the keys are written, whatever order the text had.
// Unknown keys in a text are skipped.
template <>
struct corvane::json::Record<Card> {
  // Appears in the error when something other than an object is given: "expected struct Card".
  static constexpr std::string_view name = "Card";
  static constexpr auto members = Table{
      required("id", &Card::id),
      defaulted("count", &Card::count),
      defaulted("color", &Card::color, Color::dark_blue),
      optional("label", &Card::label).alias("title"),
      nullable("parent", &Card::parent),
      omit_default("tags", &Card::tags),
      omit_default("fit", &Card::fit),
      optional("fill", &Card::fill),
  };
};

template <>
struct corvane::json::Record<Circle> {
  static constexpr std::string_view name = "Circle";
  // A whole number is accepted for the radius and comes back as a float: 2 is written as 2.0.
  static constexpr auto members = Table{required("radius", &Circle::radius)};
};
template <>
struct corvane::json::Tagged<Shape> {
  // The tag is the key that picks the alternative. The name shows up when the value is no object:
  // "expected internally tagged enum Shape".
  static constexpr std::string_view name = "Shape", tag = "kind";
  // These words are the only way to name a shape. Without the positional flag, neither a number as
  // the tag nor an array form is taken, even inside an operation where both are allowed.
  static constexpr auto variants = Table{variant<Circle>("circle"), variant<Square>("square")};
};

template <>
struct corvane::json::Record<Remove> {
  static constexpr std::string_view name = "Remove";
  // One table serves both forms: {"op":"remove","id":"a"} and ["remove","a"] fill the same member.
  static constexpr auto members = Table{required("id", &Remove::id)};
};
template <>
struct corvane::json::Record<Rename> {
  static constexpr std::string_view name = "Rename";
  // In the array form only the last of these may be missing: after the tag, two elements are
  // enough, while one fails with "invalid length 1".
  static constexpr auto members = Table{
      required("id", &Rename::id),
      required("name", &Rename::name),
      optional("note", &Rename::note),
  };
};
template <>
struct corvane::json::Record<Draw> {
  static constexpr std::string_view name = "Draw";
  // The shape comes second in the array form, as in ["draw","d",{"kind":"square"}].
  static constexpr auto members = Table{
      required("id", &Draw::id),
      required("shape", &Draw::shape),
  };
};
// Positional, as operations are: the array form and buffered numeric tags read.
template <>
struct corvane::json::Tagged<Op> {
  static constexpr std::string_view name = "Op", tag = "op";
  // Op is the only tagged type here with this flag. It opens the array form everywhere, but a
  // number as the tag only where the value was buffered first.
  static constexpr bool positional = true;
  // A numeric tag is a place in this list counted from 0: 0 is remove, 1 rename_item, 2 undo, 3
  // draw, and 4 is refused. Aliases take no place of their own, or draw would be 4. Reordering the
  // entries changes what stored numbers mean.
  static constexpr auto variants = Table{
      variant<Remove>("remove"),
      variant<Rename>("rename_item").alias("rename"),
      variant<Undo>("undo"),
      variant<Draw>("draw"),
  };
};

template <>
struct corvane::json::Record<Batch> {
  static constexpr std::string_view name = "Batch";
  // Nothing here buffers the list, so its operations are read straight from the text and must name
  // their tag by word.
  static constexpr auto members = Table{required("ops", &Batch::ops)};
};
template <>
struct corvane::json::Record<Apply> {
  static constexpr std::string_view name = "Apply";
  static constexpr auto members = Table{required("ops", &Apply::ops)};
};
// Choosing an alternative by tag means its content is buffered, which is what lets the operations
// inside Apply use numeric tags. The message's own tag still has to be a word: {"type":1} fails
// whether read from text or from a parsed value.
template <>
struct corvane::json::Tagged<Message> {
  static constexpr std::string_view name = "Message", tag = "type";
  static constexpr auto variants = Table{variant<Apply>("apply"), variant<Ping>("ping")};
};

template <>
struct corvane::json::Record<Candidate> {
  static constexpr std::string_view name = "Candidate";
  // With both keys required, a missing one makes this alternative fail as a whole; extra keys,
  // such as "x":0, do not.
  static constexpr auto members = Table{
      required("label", &Candidate::label),
      required("object", &Candidate::object),
  };
};
// No tag picks the alternative; they are tried in the order of the variant, the string first. If
// none fits, one general sentence with the name below replaces the separate failures.
template <>
struct corvane::json::Untagged<Option> {
  static constexpr std::string_view name = "Option";
};

template <>
struct corvane::json::Record<Place> {
  static constexpr std::string_view name = "Place";
  // names_a_path marks the members in which a NUL is refused when reading from outside. The Id
  // members need no such mark. A failure is reported under the key as the text spelled it, so an
  // older text using "up" gets /up, not /parent.
  static constexpr auto members = Table{
      required("id", &Place::id),
      required("path", &Place::path).names_a_path(),
      optional("parent", &Place::parent).alias("up").names_a_path(),
      defaulted("paths", &Place::paths).names_a_path(),
      defaulted("notes", &Place::notes),
      defaulted("text", &Place::text),
  };
};

template <>
struct corvane::json::Record<Ink> {
  static constexpr std::string_view name = "Ink";
  // The default of 2 overrides the member's own initialiser of 0 when reading, and being defaulted
  // rather than omit_default, it is written out as well.
  static constexpr auto members = Table{
      required("tool", &Ink::tool),
      defaulted("width", &Ink::width, 2),
  };
};
template <>
struct corvane::json::Record<Stroke> {
  static constexpr std::string_view name = "Stroke";
  // flatten adds the keys of Ink to this object instead of nesting them:
  // {"id":"s","tool":"pen","width":3}. Its rules still apply, so a missing tool fails as if it
  // were a member of Stroke.
  static constexpr auto members = Table{
      required("id", &Stroke::id),
      flatten(&Stroke::ink),
  };
};
template <>
struct corvane::json::Record<Front> {
  static constexpr std::string_view name = "Front";
  // The flattened entry stands first here, but own keys are written ahead of flattened ones
  // whatever the table says, giving id, tool, width.
  static constexpr auto members = Table{
      flatten(&Front::ink),
      required("id", &Front::id),
  };
};
template <>
struct corvane::json::Record<Queued> {
  static constexpr std::string_view name = "Queued";
  static constexpr auto members = Table{required("intent", &Queued::intent)};
};
template <>
struct corvane::json::Record<Reported> {
  static constexpr std::string_view name = "Reported";
  // The operation keeps its own object under this key, with its own tag inside:
  // {"op":{"op":"undo"}}.
  static constexpr auto members = Table{required("op", &Reported::op)};
};
// The words need not resemble the type names: Queued is written as intent_queued.
template <>
struct corvane::json::Tagged<Payload> {
  static constexpr std::string_view name = "Payload", tag = "kind";
  static constexpr auto variants =
      Table{variant<Queued>("intent_queued"), variant<Reported>("reported")};
};
template <>
struct corvane::json::Record<Moment> {
  static constexpr std::string_view name = "Moment";
  // Flattening a tagged type brings its tag into this object along with the chosen alternative's
  // keys. A text without `kind` therefore fails with "missing field `kind`" at the level of the
  // Moment itself.
  static constexpr auto members = Table{
      required("at", &Moment::at),
      flatten(&Moment::payload),
  };
};

template <>
struct corvane::json::Record<Minted> {
  static constexpr std::string_view name = "Minted";
  // Two kinds of default: a function whose result is used, and a literal text. Reading {} gives
  // machine "fresh" and mode "auto"; writing that back gives {"machine":"fresh"}, since only mode
  // is left out when it equals its default.
  static constexpr auto members = Table{
      defaulted("machine", &Minted::machine, &fresh_id),
      omit_default("mode", &Minted::mode, "auto"),
  };
};

// Trying one alternative after another needs the value buffered, so an operation met this way may
// have a numeric tag: {"op":2} reads as undo.
template <>
struct corvane::json::Untagged<Step> {
  static constexpr std::string_view name = "Step";
};
template <>
struct corvane::json::Tagged<Figure> {
  static constexpr std::string_view name = "Figure", tag = "figure";
  // The first alternative is itself tagged, so a figure can hold two tags in one object:
  // {"figure":"shape","kind":"circle","radius":1.0}. The two tag names have to differ, because a
  // key given twice is refused.
  static constexpr auto variants = Table{variant<Shape>("shape"), variant<Undo>("undo")};
};

namespace json = corvane::json;

namespace {

struct Case {
  const char* name;
  // Only a view: a text built at run time must be held in a variable that outlives the table.
  // Temporaries would be gone by the time the case is run.
  std::string_view input;
  std::string_view expected;  // the text written back, or "error: " and the sentence
};

// Reads `text` as T and writes it back, or gives the error sentence.
template <class T>
std::string outcome(std::string_view text) {
  // The type cannot be deduced from the argument and must be named by the caller.
  auto r = json::from_text<T>(text);
  // The two results cannot be confused, because no JSON text starts with the letter e. A table can
  // thus state either one in a single column.
  return r ? json::to_text(*r) : "error: " + r.error().message;
}

// Like outcome, but the text becomes a full value before it is read as T. That counts as buffered,
// so even the outermost operation may carry a numeric tag here. A malformed text gets its own
// prefix, which keeps it apart from a well-formed text that does not fit T.
template <class T>
std::string value_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse error: " + v.error().message;
  auto r = json::from_value<T>(*v);
  return r ? json::to_text(*r) : "error: " + r.error().message;
}

// Parses `text` into a flat document, as typed reading does, and writes its root back.
std::string flat_outcome(std::string_view text) {
  // Holds what the root refers to, so it must live until the root has been turned into text.
  json::Document doc;
  auto root = json::parse(text, doc);
  return root ? json::write(root->to_value()) : "error: " + root.error().message;
}

// What the counting reader makes of a text, in the same words: the error, or for a text it
// accepts, what parsing gives beside the outermost array's size as the counter saw it.
std::string counted_outcome(std::string_view text) {
  auto counted = json::outer_array_size(text);
  // If the counter refuses, its sentence alone is returned, and it has to equal the one the parser
  // gives; otherwise the comparison with laid_out_outcome fails.
  if (!counted) return "error: " + counted.error().message;
  // For [1,"x"] this gives: [1,"x"] with 2. Parsing again here shows that a text the counter
  // accepts is accepted by the parser as well.
  return flat_outcome(text) + " with " + std::to_string(*counted);
}

// The same, laid out: what parsing gives beside the size of its outermost array.
std::string laid_out_outcome(std::string_view text) {
  json::Document doc;
  auto root = json::parse(text, doc);
  if (!root) return "error: " + root.error().message;
  // A root that is no array counts as 0, as the counter reports it for an object or a lone number.
  const std::size_t size = root->is_array() ? root->as_array().size() : 0;
  return json::write(root->to_value()) + " with " + std::to_string(size);
}

// The same, read in place from a string with room behind its text (`room`), or without
// (the room is made); the string's text is left as it was.
std::string in_place_outcome(std::string_view text, bool room) {
  std::string held(text);
  // Room for the padding behind the text means the string need not be moved to a larger buffer
  // during reading. Without the reserve, the string has whatever capacity the copy gave it.
  if (room) held.reserve(text.size() + json::text_padding);
  json::Document doc;
  auto root = json::parse_in_place(held, doc);
  // Checked before success or failure is looked at, so a refused text must be left unchanged too.
  EXPECT_EQ(held, text) << "the text stays as it was";
  return root ? json::write(root->to_value()) : "error: " + root.error().message;
}

// Uses a check that does not stop the test, so one failing case does not hide the ones after it.
// The name and the input go into the failure text, since all cases share this line.
template <class T>
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<T>(c.input), c.expected) << c.name << ": " << c.input;
  }
}

// Repeats the opening text, puts the inner text in the middle and repeats the closing text:
// nested(2, "[", "1", "]") gives [[1]]. A depth of 0 gives the inner text alone. With an empty
// inner text, the innermost pair counts as a level of its own.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

TEST(Parse, RoundTripsAndRefusals) {
  // Left without its closing brace until the two variants with a repeated key have been made from
  // it.
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // Repeats a key from the middle of forty, so the duplicate has to be found far from its first
  // place.
  const std::string many_keys_dup = many_keys + ",\"k17\":0}";
  const std::string many_keys_early_dup = many_keys + ",\"k3\":0}";
  // Closed only now; closing it earlier would have put the brace in the middle of the two texts
  // above.
  many_keys += "}";
  const std::string deep0 = nested(100000, "[", "", "]");
  // 126 wrappers around an empty object make 127 levels, the deepest that is accepted. The variant
  // with 127 wrappers makes 128 and is refused, so the pair pins the limit from both sides.
  const std::string deep1 = nested(126, "{\"a\":", "{}", "}");
  const std::string deep2 = nested(127, "[", "", "]");
  const std::string deep3 = nested(127, "{\"a\":", "{}", "}");
  const std::string deep4 = nested(128, "[", "", "]");
  // The numbers mark the edges between kinds. 18446744073709551615 is the last integer kept
  // exactly; one more becomes the float 18446744073709552000.0. Too large for a double is an
  // error, while too small reads as zero and keeps its sign. The deep and many-keyed texts are
  // held by the strings above, which the table only views.
  const std::vector<Case> cases = {
      {"order kept", R"({"b":1,"a":{"z":null,"y":[true,false]}})",
       R"({"b":1,"a":{"z":null,"y":[true,false]}})"},
      {"whitespace", " [ 1 , \"x\" ] \n", R"([1,"x"])"},
      {"duplicate key", R"({"a":1,"a":2})", "error: duplicate field `a`"},
      {"duplicate deep in arrays", R"([{"x":[1,{"b":1,"c":2,"b":3}]}])",
       "error: duplicate field `b`"},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {"same key at two levels", R"({"a":{"a":1}})", R"({"a":{"a":1}})"},
      {"many keys", many_keys, many_keys},
      {"duplicate among many keys", many_keys_dup, "error: duplicate field `k17`"},
      {"duplicate of an early key among many", many_keys_early_dup, "error: duplicate field `k3`"},
      {"127 nested arrays", deep2, deep2},
      {"128 nested arrays", deep4, "error: recursion limit exceeded"},
      {"127 nested objects", deep1, deep1},
      {"128 nested objects", deep3,
       "error: recursion limit exceeded"},
      {"100000 nested arrays", deep0, "error: recursion limit exceeded"},
      {"i64 min", "-9223372036854775808", "-9223372036854775808"},
      {"u64 max", "18446744073709551615", "18446744073709551615"},
      {"2^64 becomes a float", "18446744073709551616", "18446744073709552000.0"},
      {"negative zero", "-0.0", "-0.0"},
      {"integer stays integer", "1", "1"},
      {"float stays float", "1.0", "1.0"},
      {"exponent without point is a float", "1e2", "100.0"},
      {"out of range", "1e400", "error: number out of range"},
      {"out of range negative", "-1e400", "error: number out of range"},
      {"just past the largest double", "1.7976931348623159e308", "error: number out of range"},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e308"},
      {"huge exponent", "1e99999999999999999999", "error: number out of range"},
      {"underflow reads as zero", "1e-400", "0.0"},
      {"negative underflow", "-1e-400", "-0.0"},
      {"smallest subnormal", "5e-324", "5e-324"},
      {"1e21", "1e21", "1e21"},
      {"1e20", "1e20", "100000000000000000000.0"},
      {"0.1", "0.1", "0.1"},
      {"large float", "123456789012345680000.0", "123456789012345680000.0"},
      {"correctly rounded", "2.2250738585072011e-308", "2.225073858507201e-308"},
      {"escapes", R"("a\"b\\c\/d\n\r\t\b\f\u0001\u001f é \u00e9 \ud83d\ude00")",
       "\"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0001\\u001f é é \xF0\x9F\x98\x80\""},
      {"trailing garbage", "{} x", "error: extra data"},
      {"two documents", "1 2", "error: extra data"},
      {"empty input", "", "error: incomplete JSON"},
      {"trailing comma", "[1,]", "error: syntax error"},
      {"comment", "[1] // no", "error: extra data"},
      {"invalid utf-8", "\"\xff\"", "error: syntax error"},
      {"bare word", "nul", "error: incomplete JSON"},
  };
  run<json::Value>(cases);
  // The same table is read again by two other routes, so a rule that holds for a value must hold
  // for a flat document and for the counter as well.
  for (const Case& c : cases) {
    EXPECT_EQ(flat_outcome(c.input), c.expected) << c.name << " (flat document)";
    // Compared with the parser's own result rather than the expected column, because both sides
    // carry the array's size at the end.
    EXPECT_EQ(counted_outcome(c.input), laid_out_outcome(c.input)) << c.name << " (counted)";
  }
}

TEST(Writer, FloatForms) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // The plain form reaches up to 1e20 and gives way to an exponent at 1e21; on the small side
  // 0.00001 is still plain and 1e-7 is not. A whole number keeps a ".0" so that it reads back as a
  // float. Infinity and NaN have no JSON form and become null.
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {100.0, "100.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {-1.5e21, "-1.5e21"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {1.2345e-8, "1.2345e-8"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.value), c.text) << c.text;
    auto back = json::from_text<double>(json::to_text(c.value));
    // For infinity and NaN the text is null, so there is no number to compare with; the rest must
    // come back exactly.
    if (std::isfinite(c.value)) {
      ASSERT_TRUE(back) << c.text;
      // The sign is checked apart because -0.0 and 0.0 compare equal, and the next check would not
      // notice a lost minus.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value)) << c.text;
      EXPECT_EQ(*back, c.value) << c.text;
    }
  }
}

TEST(Writer, PrettyAndCompact) {
  const auto v = json::parse(R"({"a":1,"b":[1],"c":{},"d":[],"e":{"f":[{"g":null}]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":1,"b":[1],"c":{},"d":[],"e":{"f":[{"g":null}]}})");
  // Members and elements get two spaces per level and a line each, but an empty object or array
  // stays closed up on its line, and no line break follows the end.
  EXPECT_EQ(json::write(*v, json::Style::pretty),
            "{\n  \"a\": 1,\n  \"b\": [\n    1\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\": {\n    \"f\": [\n      {\n        \"g\": null\n      }\n    ]\n  }\n}");
  EXPECT_EQ(json::write(json::Value(json::Object{}), json::Style::pretty), "{}");
  EXPECT_EQ(json::write(json::Value(json::Array{}), json::Style::pretty), "[]");
  // Only the control character below 0x20 is escaped; 0x7F and the slash go out as they are. In
  // the literal, the slash also ends the first hex escape, which would otherwise swallow following
  // hex digits.
  EXPECT_EQ(json::write(json::Value("\x7f/\x01"), json::Style::pretty), "\"\x7f/\\u0001\"");
}

// Containers nested deeper than the writer keeps in one word, each with a
// member after the one it encloses, get every comma in its place.
TEST(Writer, DeepNestingKeepsEachLevelsCommas) {
  // The depths stand on both sides of 64, with 1 and 100 as the plain and the far case.
  for (const int depth : {1, 63, 64, 65, 100}) {
    std::string text;
    // Even levels are arrays and odd ones objects, each with a member before the nested one. Depth
    // 2 gives [0,{"k":0,"v":null,"w":1},1].
    for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[0," : "{\"k\":0,\"v\":";
    text += "null";
    // Runs from the innermost level outwards, so each closer matches its opener, and puts a member
    // after the nested one; that member's comma is what a forgotten level would lose.
    for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? ",1]" : ",\"w\":1}";
    const auto v = json::parse(text);
    ASSERT_TRUE(v) << depth;
    EXPECT_EQ(json::write(*v), text) << depth;
    // The pretty text is parsed and written compactly again, which checks its commas and nesting
    // without spelling out the indentation of a hundred levels.
    const auto pretty = json::parse(json::write(*v, json::Style::pretty));
    ASSERT_TRUE(pretty) << depth;
    EXPECT_EQ(json::write(*pretty), text) << depth;
  }
}

// A kept text goes out as it stands, among other members, and reads back as
// the compact text of what stands there.
TEST(Writer, KeptTextsGoOutAsTheyStand) {
  // One kept list, one without any text, and one whose text holds an escape. The one without text
  // goes out as null.
  const std::vector<json::Written> kept{json::Written::of(std::vector<int>{1, 2}), json::Written{},
                                        json::Written::of(std::string("a\"b"))};
  EXPECT_EQ(json::to_text(kept), R"([[1,2],null,"a\"b"])");
  // By way of a value, the kept texts are written the same as when they go straight into the
  // output.
  EXPECT_EQ(json::write(json::to_value(kept)), R"([[1,2],null,"a\"b"])");
  // The spaces in this text are dropped: [1, 2] is kept as [1,2], so two spellings of one value
  // end up as the same kept text.
  const auto back = json::from_text<std::vector<json::Written>>(R"([ [1, 2] ,{"x" : true}])");
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*(*back)[0].text, "[1,2]");
  EXPECT_EQ(*(*back)[1].text, R"({"x":true})");
}

TEST(Writer, IllFormedUtf8BecomesReplacement) {
  struct Utf8Case {
    const char* name;
    std::string input;
    std::string written;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of replacements follows the form of the damage. A sequence broken off midway, such
  // as E2 82, gets one for the bytes that fit so far. Bytes that can start no valid character get
  // one each, so the surrogate ED A0 80 gets three. The literal "a\x80" is split from "b" because
  // b would be read as part of the hex escape.
  const Utf8Case cases[] = {
      {"well formed kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray continuation", "a\x80" "b", "\"a" + r + "b\""},
      {"byte never used", "\xFF", "\"" + r + "\""},
      {"overlong two bytes", "\xC0\xAF", "\"" + r + r + "\""},
      {"overlong three bytes", "\xE0\x80\xAF", "\"" + r + r + r + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"truncated at the end: one replacement", "x\xE2\x82", "\"x" + r + "\""},
      {"truncated before ASCII", "\xF0\x9F\x98\"", "\"" + r + "\\\"\""},
      {"latin-1 text", "caf\xE9!", "\"caf" + r + "!\""},
  };
  for (const auto& c : cases) {
    const std::string written = json::to_text(c.input);
    EXPECT_EQ(written, c.written) << c.name;
    // The reader refuses ill-formed UTF-8, so this succeeds only if the writer has replaced every
    // bad byte.
    EXPECT_TRUE(json::from_text<std::string>(written)) << c.name << ": the text reads back";
    EXPECT_EQ(json::write(json::to_value(c.input)), c.written) << c.name << ": through a value";
    // The same input as an object key, since keys have to be repaired like other strings, in
    // direct writing and by way of a value.
    std::map<std::string, int> keyed{{c.input, 1}};
    EXPECT_EQ(json::to_text(keyed), "{" + c.written + ":1}") << c.name << ": as a key";
    EXPECT_EQ(json::write(json::to_value(keyed)), "{" + c.written + ":1}") << c.name << ": key of a value";
  }
}

TEST(Scalars, TypesAndRanges) {
  EXPECT_EQ(outcome<std::uint32_t>("4294967295"), "4294967295");
  // The right kind of number but outside the range is an invalid value; a wrong kind is an invalid
  // type. The messages name the integer types u32, i64 and so on, not the C++ names.
  EXPECT_EQ(outcome<std::uint32_t>("4294967296"),
            "error: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(outcome<std::uint32_t>("-1"), "error: invalid value: integer `-1`, expected u32");
  // A float is not taken for an integer even when it is whole.
  EXPECT_EQ(outcome<std::uint32_t>("1.0"),
            "error: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(outcome<std::uint8_t>("256"), "error: invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<std::uint16_t>("\"1\""),
            "error: invalid type: string \"1\", expected u16");
  EXPECT_EQ(outcome<std::int32_t>("-2147483649"),
            "error: invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(outcome<std::int64_t>("9223372036854775808"),
            "error: invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  // One past the largest unsigned integer has already become a float when the type is checked, so
  // the complaint is about the type, not about the range as for u32 above.
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"),
            "error: invalid type: floating point `18446744073709552000.0`, expected u64");
  // The other way round is allowed: an integer reads as a double. Large ones are rounded, so
  // 18446744073709551615 comes back as 18446744073709552000.0.
  EXPECT_EQ(outcome<double>("3"), "3.0");
  EXPECT_EQ(outcome<double>("18446744073709551615"), "18446744073709552000.0");
  EXPECT_EQ(outcome<double>("true"), "error: invalid type: boolean `true`, expected f64");
  EXPECT_EQ(outcome<bool>("5"), "error: invalid type: integer `5`, expected a boolean");
  EXPECT_EQ(outcome<bool>("null"), "error: invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<std::string>("-3"), "error: invalid type: integer `-3`, expected a string");
  EXPECT_EQ(outcome<std::string>("1.5"),
            "error: invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(outcome<std::string>("[]"), "error: invalid type: sequence, expected a string");
  EXPECT_EQ(outcome<std::string>("{}"), "error: invalid type: map, expected a string");
  EXPECT_EQ(outcome<Id>("\"\""), "\"\"");
  EXPECT_EQ(outcome<Id>("5"), "error: invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome<Color>("\"red\""), "\"red\"");
  // Shows an alias going in and the main word coming out.
  EXPECT_EQ(outcome<Color>("\"navy\""), "\"dark_blue\"");
  // Words are matched with their case, so Red is unknown. The aliases are listed among the
  // expected words.
  EXPECT_EQ(outcome<Color>("\"Red\""),
            "error: unknown variant `Red`, expected one of `red`, `dark_blue`, `navy`, `blue`, "
            "`green`");
  EXPECT_EQ(outcome<Color>("0"), "error: invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(outcome<std::vector<bool>>("{}"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(outcome<std::optional<std::uint8_t>>("null"), "null");
  using Pair = std::pair<std::string, std::uint8_t>;
  // The alias for the pair type keeps the comma between its template arguments out of the macro,
  // which would otherwise take it as the start of another argument.
  EXPECT_EQ(outcome<Pair>(R"(["a",1])"), R"(["a",1])");
  // The number of elements must match the tuple; one too few is reported with the length found.
  EXPECT_EQ(outcome<Pair>(R"(["a"])"), "error: invalid length 1, expected a tuple of size 2");
  using Two = std::array<std::uint8_t, 2>;
  EXPECT_EQ(outcome<Two>("[1,2]"), "[1,2]");
}

TEST(Errors, UnknownVariantLists) {
  const std::string_view three[] = {"a", "b", "c"};
  // The sentence changes with the number of words: none, one, two joined by "or", and from three
  // on a list after "one of".
  EXPECT_EQ(json::error::unknown_variant("x", {}).message,
            "unknown variant `x`, expected there are no variants");
  EXPECT_EQ(json::error::unknown_variant("x", std::span(three, 1)).message,
            "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::error::unknown_variant("x", std::span(three, 2)).message,
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::error::unknown_variant("x", three).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  // A string quoted in an error is escaped as in JSON, so a quote or a line break in the input
  // cannot break up the sentence.
  EXPECT_EQ(json::error::invalid_type(json::Value("a\"\n"), "u8").message,
            "invalid type: string \"a\\\"\\n\", expected u8");
}

// Where a reading failed, as a JSON Pointer, read from text and from a value alike.
template <class T>
std::string failed_at(std::string_view text) {
  auto from_text = json::from_text<T>(text);
  // Dereferenced below without a check, so the text given has to be well-formed JSON; only its fit
  // to T may fail.
  auto value = json::parse(text);
  auto from_value = json::from_value<T>(*value);
  // Also returned when just one of the two readings succeeds. A pointer never looks like this,
  // being empty or starting with a slash, so a case expecting a path then fails.
  if (from_text || from_value) return "read";
  // Compares the whole errors, message and path, so reading from text and from a value must agree
  // on both.
  EXPECT_EQ(from_text.error(), from_value.error()) << text;
  return from_text.error().path;
}

TEST(Errors, PathOfTheValueThatFailed) {
  // A missing key points at the record that lacks it, as /ops/0, while an unknown tag word points
  // at the tag itself, as /ops/0/shape/kind. In the array form the index counts the tag: in
  // ["rename","a",5] the bad name is element 2. A failure of the whole text has the empty path.
  const std::vector<std::pair<std::string_view, std::string_view>> batches = {
      {R"(5)", ""},
      {R"({"ops":5})", "/ops"},
      {R"({"ops":[{"op":"remove","id":"a"},{"op":"rename","id":"a","name":1}]})", "/ops/1/name"},
      {R"({"ops":[{"op":"rename","id":"a"}]})", "/ops/0"},
      {R"({"ops":[{"op":"draw","id":"d","shape":{"kind":"circle","radius":"x"}}]})", "/ops/0/shape/radius"},
      {R"({"ops":[{"op":"draw","id":"d","shape":{"kind":"oval"}}]})", "/ops/0/shape/kind"},
      {R"({"ops":[{"op":"remove","id":"a"},["rename","a",5]]})", "/ops/1/2"},
      {R"({"ops":[["nope"]]})", "/ops/0/0"},
  };
  for (const auto& [text, path] : batches) EXPECT_EQ(failed_at<Batch>(text), path) << text;
  // The key as the text wrote it: an older name, an escaped map key.
  EXPECT_EQ(failed_at<Card>(R"({"id":"c","title":5})"), "/title");
  EXPECT_EQ(failed_at<Card>(R"({"id":"c","tags":["a",1]})"), "/tags/1");
  EXPECT_EQ(failed_at<Card>(R"({"id":"c","color":"pink"})"), "/color");
  // A JSON Pointer writes ~ as ~0 and / as ~1, so the key a/b~c becomes a~1b~0c and is not
  // mistaken for two steps. The outer brackets keep the comma of the map type away from the macro.
  EXPECT_EQ((failed_at<std::map<Id, std::uint8_t>>(R"({"ok":1,"a/b~c":-1})")), "/a~1b~0c");
  EXPECT_EQ((failed_at<std::pair<std::string, int>>(R"(["a","b"])")), "/1");
  EXPECT_EQ((failed_at<std::array<int, 2>>(R"([1,"b"])")), "/1");
  // Flattened members share their record's object.
  EXPECT_EQ(failed_at<Stroke>(R"({"id":"s","tool":5})"), "/tool");
  // The member `payload` leaves no step in the path, because its keys are in the Moment's own
  // object.
  EXPECT_EQ(failed_at<Moment>(R"({"at":"x","kind":"reported","op":{"op":"remove","id":3}})"), "/op/id");

  auto failed = json::from_text<Batch>(R"({"ops":[{"op":"rename","id":"a","name":1}]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid type: integer `1`, expected a string");
  // located() adds the path in brackets to the message. For a failure at the root there is no
  // path, and the message stands alone, as the last check shows.
  EXPECT_EQ(failed.error().located(), "invalid type: integer `1`, expected a string (at /ops/0/name)");
  EXPECT_EQ(json::from_text<Batch>("{}").error().located(), "missing field `ops`");
}

TEST(Containers, MapsAndSets) {
  run<std::map<Id, std::uint8_t>>({
      {"ordered by key bytes", R"({"b":1,"B":2,"a":3,"é":4})", R"({"B":2,"a":3,"b":1,"é":4})"},
      {"not a map", "[]", "error: invalid type: sequence, expected a map"},
      {"bad value", R"({"a":-1})", "error: invalid value: integer `-1`, expected u8"},
  });
  // Keys are turned into enumerators and back, so "navy" comes out as "dark_blue". The output is
  // sorted by these words, not by the enumerators' values.
  run<std::map<Color, bool>>({
      {"enum keys by word", R"({"red":true,"green":false,"navy":true})",
       R"({"dark_blue":true,"green":false,"red":true})"},
      {"unknown key word", R"({"pink":true})",
       "error: unknown variant `pink`, expected one of `red`, `dark_blue`, `navy`, `blue`, "
       "`green`"},
  });
  // An element given twice is kept once without complaint, unlike a repeated key in an object.
  run<std::set<Id>>({
      {"ids by key bytes", R"(["b","a","B","a"])", R"(["B","a","b"])"},
      {"not strings", "[1]", "error: invalid type: integer `1`, expected a string"},
  });
  // Here the order is that of the enumerators, and an alias counts as the same element as its main
  // word.
  run<std::set<Color>>({
      {"declaration order", R"(["green","red","blue","red"])", R"(["red","dark_blue","green"])"},
      {"unknown word", R"(["x"])",
       "error: unknown variant `x`, expected one of `red`, `dark_blue`, `navy`, `blue`, `green`"},
  });
}

TEST(Record, Rules) {
  // The first case shows the table at work: from {"id":"c1"} come count 0 and color dark_blue, not
  // the initialisers 7 and red; parent is written as null; label, tags, fit and fill are left out.
  // An alias and its key name one member, so giving both is a duplicate, reported under the main
  // key in either order.
  run<Card>({
      {"only required", R"({"id":"c1"})", R"({"id":"c1","count":0,"color":"dark_blue","parent":null})"},
      {"everything, any order, unknown ignored",
       R"({"fill":"red","fit":true,"tags":["x"],"parent":4,"label":"L","color":"green","count":3,"id":"c","zz":[1]})",
       R"({"id":"c","count":3,"color":"green","label":"L","parent":4,"tags":["x"],"fit":true,"fill":"red"})"},
      {"defaults given explicitly are omitted", R"({"id":"c","tags":[],"fit":false})",
       R"({"id":"c","count":0,"color":"dark_blue","parent":null})"},
      {"alias read, key written", R"({"id":"c","title":"T"})",
       R"({"id":"c","count":0,"color":"dark_blue","label":"T","parent":null})"},
      {"alias and key together", R"({"id":"c","title":"T","label":"L"})",
       "error: duplicate field `label`"},
      {"key and alias together", R"({"id":"c","label":"L","title":"T"})",
       "error: duplicate field `label`"},
      {"null optional and nullable read as absent", R"({"id":"c","label":null,"parent":null})",
       R"({"id":"c","count":0,"color":"dark_blue","parent":null})"},
      {"three-state null kept", R"({"id":"c","fill":null})",
       R"({"id":"c","count":0,"color":"dark_blue","parent":null,"fill":null})"},
      {"missing required", R"({"count":1})", "error: missing field `id`"},
      {"null for a defaulted key", R"({"id":"c","count":null})",
       "error: invalid type: null, expected u32"},
      {"wrong type in a member", R"({"id":"c","tags":"x"})",
       "error: invalid type: string \"x\", expected a sequence"},
      {"wrong word in a member", R"({"id":"c","color":"Green"})",
       "error: unknown variant `Green`, expected one of `red`, `dark_blue`, `navy`, `blue`, "
       "`green`"},
      {"not an object", "[]", "error: invalid type: sequence, expected struct Card"},
      {"null instead of object", "null", "error: invalid type: null, expected struct Card"},
  });
  // The three states of `fill` in memory.
  Card card{.id = Id("c")};
  // Built in code, so the initialisers 7 and red stand. They are written because neither member is
  // one that is left out at its default.
  EXPECT_EQ(json::to_text(card), R"({"id":"c","count":7,"color":"red","parent":null})");
  // Fills the outer optional with an empty inner one, which is the state written as null.
  // Resetting fill would instead leave the key out.
  card.fill = std::optional<std::string>();
  EXPECT_EQ(json::to_text(card), R"({"id":"c","count":7,"color":"red","parent":null,"fill":null})");
  // Assigning a text fills both layers at once.
  card.fill = "blue";
  EXPECT_EQ(json::to_text(card),
            R"({"id":"c","count":7,"color":"red","parent":null,"fill":"blue"})");
}

TEST(Record, FunctionAndTextDefaults) {
  // Both keys are missing: the function supplies the machine, which is written, and the mode takes
  // "auto", which is not.
  EXPECT_EQ(outcome<Minted>("{}"), R"({"machine":"fresh"})");
  EXPECT_EQ(outcome<Minted>(R"({"machine":"m","mode":"auto"})"), R"({"machine":"m"})");
  EXPECT_EQ(outcome<Minted>(R"({"machine":"m","mode":"manual"})"),
            R"({"machine":"m","mode":"manual"})");
}

TEST(Tagged, Forms) {
  // The tag may stand anywhere in the object and is written first. Unknown keys are skipped, even
  // for an alternative without members. In the array form lengths are counted after the tag:
  // ["rename","a"] has length 1 and ["remove","a","b"] length 2. An empty array lacks its tag and
  // fails like an object without one.
  run<Op>({
      {"tag first", R"({"op":"remove","id":"a"})", R"({"op":"remove","id":"a"})"},
      {"tag last, unknown key", R"({"id":"a","x":1,"op":"remove"})", R"({"op":"remove","id":"a"})"},
      {"alias read, primary written", R"({"op":"rename","id":"a","name":"n"})",
       R"({"op":"rename_item","id":"a","name":"n"})"},
      {"unit variant", R"({"op":"undo","extra":true})", R"({"op":"undo"})"},
      {"nested tagged member", R"({"shape":{"radius":2,"kind":"circle"},"op":"draw","id":"d"})",
       R"({"op":"draw","id":"d","shape":{"kind":"circle","radius":2.0}})"},
      {"nested unit", R"({"op":"draw","id":"d","shape":{"kind":"square"}})",
       R"({"op":"draw","id":"d","shape":{"kind":"square"}})"},
      {"nested missing tag", R"({"op":"draw","id":"d","shape":{}})", "error: missing field `kind`"},
      {"missing tag", R"({"id":"a"})", "error: missing field `op`"},
      {"unknown word", R"({"op":"Remove","id":"a"})",
       "error: unknown variant `Remove`, expected one of `remove`, `rename_item`, `rename`, "
       "`undo`, `draw`"},
      {"tag not a string", R"({"op":true})",
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"numeric tag from text", R"({"op":0,"id":"a"})",
       "error: invalid type: integer `0`, expected variant identifier"},
      {"missing variant key", R"({"op":"rename","id":"a"})", "error: missing field `name`"},
      {"duplicate variant key", R"({"op":"remove","id":"a","id":"b"})",
       "error: duplicate field `id`"},
      {"duplicate tag", R"({"op":"remove","op":"undo"})", "error: duplicate field `op`"},
      {"not an object", R"("remove")",
       "error: invalid type: string \"remove\", expected internally tagged enum Op"},
      {"array form", R"(["rename","a","n"])", R"({"op":"rename_item","id":"a","name":"n"})"},
      {"array form, optional element left out", R"(["rename","a","n"])",
       R"({"op":"rename_item","id":"a","name":"n"})"},
      {"array form, unit", R"(["undo"])", R"({"op":"undo"})"},
      {"array form too short", R"(["rename","a"])",
       "error: invalid length 1, expected struct variant Op::Rename with 3 elements"},
      {"array form too long", R"(["remove","a","b"])",
       "error: invalid length 2, expected 1 elements in sequence"},
      {"array form empty", "[]", "error: missing field `op`"},
  });
}

TEST(Tagged, NumericTagsOnlyWhenBuffered) {
  // Straight from text, through plain records and lists: refused.
  EXPECT_EQ(outcome<std::vector<Op>>(R"([{"op":2}])"),
            "error: invalid type: integer `2`, expected variant identifier");
  // A plain record passes its members on without buffering them, so the result is the same as for
  // a bare list.
  EXPECT_EQ(outcome<Batch>(R"({"ops":[{"op":0,"id":"a"}]})"),
            "error: invalid type: integer `0`, expected variant identifier");
  // Inside a tagged enumeration's content, an untagged value or a flattened member: accepted.
  EXPECT_EQ(outcome<Message>(R"({"type":"apply","ops":[{"op":0,"id":"a"},{"op":2}]})"),
            R"({"type":"apply","ops":[{"op":"remove","id":"a"},{"op":"undo"}]})");
  // There are four operations, so 3 is the last index taken and 4 falls outside.
  EXPECT_EQ(outcome<Message>(R"({"type":"apply","ops":[{"op":4}]})"),
            "error: invalid value: integer `4`, expected variant index 0 <= i < 4");
  // A negative number is no index at all and is reported as a wrong type, not as one out of range.
  EXPECT_EQ(outcome<Message>(R"({"type":"apply","ops":[{"op":-1}]})"),
            "error: invalid type: integer `-1`, expected variant identifier");
  // The flattened payload is what causes the buffering here; its own tag is still given by word.
  EXPECT_EQ(outcome<Moment>(R"({"at":"t","kind":"reported","op":{"op":2}})"),
            R"({"at":"t","kind":"reported","op":{"op":"undo"}})");
  // The string alternative fails on the object, and the operation is then read from the same
  // buffered value.
  EXPECT_EQ(outcome<Step>(R"({"op":2})"), R"({"op":"undo"})");
  // The outer tag itself is numeric only when the whole value was parsed first.
  EXPECT_EQ(value_outcome<Op>(R"({"op":2})"), R"({"op":"undo"})");
  // The same text as just above, read straight: the number is refused because nothing has buffered
  // it.
  EXPECT_EQ(outcome<Op>(R"({"op":2})"),
            "error: invalid type: integer `2`, expected variant identifier");
  // The largest unsigned integer is compared at its full width; cut down to a smaller type, it
  // might have landed within the range.
  EXPECT_EQ(value_outcome<Op>(R"({"op":18446744073709551615})"),
            "error: invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 4");
  // The array form and a numeric tag together: 1 picks rename_item, and the two elements after it
  // are its id and name.
  EXPECT_EQ(value_outcome<Op>(R"([1,"a","n"])"), R"({"op":"rename_item","id":"a","name":"n"})");
}

TEST(Tagged, OnlyPositionalEnumerationsReadPositionalForms) {
  // Acceptance goes by type, not by where the value stands. Inside one buffered message the
  // operations may use numbers and arrays, while the message around them and the shape within them
  // may not.
  const std::vector<Case> cases = {
      {"numeric tag of a message", R"({"type":1})",
       "error: invalid type: integer `1`, expected variant identifier"},
      {"numeric tag inside an operation", R"({"type":"apply","ops":[{"op":3,"id":"d","shape":{"kind":0,"radius":1}}]})",
       "error: invalid type: integer `0`, expected variant identifier"},
      {"message as an array", R"(["ping"])",
       "error: invalid type: sequence, expected internally tagged enum Message"},
      {"nested enumeration as an array", R"({"type":"apply","ops":[{"op":"draw","id":"d","shape":["circle",1]}]})",
       "error: invalid type: sequence, expected internally tagged enum Shape"},
      {"operations inside keep both", R"({"type":"apply","ops":[[3,"d",{"kind":"square"}]]})",
       R"({"type":"apply","ops":[{"op":"draw","id":"d","shape":{"kind":"square"}}]})"},
  };
  // Run both straight from text and from a parsed value, since the refusal must not depend on
  // whether the value was buffered.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<Message>(c.input), c.expected) << c.name << ": " << c.input;
    EXPECT_EQ(value_outcome<Message>(c.input), c.expected) << c.name << " (parsed first): " << c.input;
  }
  // Fails at the outer `kind`, although the inner {"op":2} would be accepted in this place.
  EXPECT_EQ(outcome<Moment>(R"({"at":"t","kind":1,"op":{"op":2}})"),
            "error: invalid type: integer `1`, expected variant identifier");
}

TEST(Tagged, VariantThatIsTagged) {
  // The outer tag is written first, then the inner one, then the members. An inner tag that is
  // missing or numeric is reported just as if the shape stood alone.
  run<Figure>({
      {"both tags in one object", R"({"radius":1,"kind":"circle","figure":"shape"})",
       R"({"figure":"shape","kind":"circle","radius":1.0})"},
      {"inner tag missing", R"({"figure":"shape"})", "error: missing field `kind`"},
      {"inner numeric tag", R"({"figure":"shape","kind":1})",
       "error: invalid type: integer `1`, expected variant identifier"},
  });
}

TEST(Untagged, TriedInOrder) {
  // The error does not say why each alternative failed: a number and an object lacking a key give
  // the same sentence.
  run<std::vector<Option>>({
      {"mixed", R"(["plain",{"object":"o","label":"L","x":0}])",
       R"(["plain",{"label":"L","object":"o"}])"},
      {"number", "[1]", "error: data did not match any variant of untagged enum Option"},
      {"candidate missing a key", R"([{"label":"L"}])",
       "error: data did not match any variant of untagged enum Option"},
  });
}

TEST(Flatten, KeysShareTheObject) {
  // The last two failures show that required keys are checked on both sides of the flattening,
  // those of Ink and those of Stroke.
  run<Stroke>({
      {"written after own keys", R"({"tool":"pen","id":"s","width":3})",
       R"({"id":"s","tool":"pen","width":3})"},
      {"flattened default", R"({"id":"s","tool":"pen"})", R"({"id":"s","tool":"pen","width":2})"},
      {"flattened required missing", R"({"id":"s"})", "error: missing field `tool`"},
      {"flattened wrong type", R"({"id":"s","tool":1})",
       "error: invalid type: integer `1`, expected a string"},
      {"own required missing", R"({"tool":"pen"})", "error: missing field `id`"},
  });
  run<Front>({
      {"own keys first whatever the table order", R"({"tool":"pen","id":"s"})",
       R"({"id":"s","tool":"pen","width":2})"},
  });
  // The key `intent` alone does not reveal the alternative; without `kind` the reading fails.
  run<Moment>({
      {"flattened tagged", R"({"kind":"intent_queued","intent":"i","at":"t"})",
       R"({"at":"t","kind":"intent_queued","intent":"i"})"},
      {"flattened tag missing", R"({"at":"t","intent":"i"})", "error: missing field `kind`"},
      {"flattened unknown word", R"({"at":"t","kind":"x"})",
       "error: unknown variant `x`, expected `intent_queued` or `reported`"},
  });
}

// Read from outside, a name holding a NUL (an identifier, a member that names
// a path) fails where it stands, in records, lists, map keys, enumerations'
// content, untagged alternatives and flattened records alike; a text that
// names nothing keeps its NUL, and so does everything read as kept.
TEST(Outside, NamesHoldingANulFail) {
  // Hides the Case declared above within this test. Its members own their text because many of the
  // strings below are put together on the spot, and views of them would dangle.
  struct Case {
    std::string name;
    std::string text;
    std::string outside;  // the failure's located sentence, or "" when it reads
  };
  const std::string nul = "a path or an identifier holds a NUL character";
  // Makes a record that is valid apart from the members handed in, so that any failure comes from
  // those: "text":"a" gives {"id":"p","path":"/a","text":"a"}.
  const auto place = [](std::string_view members) {
    return R"({"id":"p","path":"/a",)" + std::string(members) + "}";
  };
  const std::vector<Case> places = {
      {"identifier", R"({"id":"p\u0000q","path":"/a"})", nul + " (at /id)"},
      {"path", R"({"id":"p","path":"/a.md\u0000.png"})", nul + " (at /path)"},
      {"optional path under an older key", place(R"("up":"/b\u0000")"), nul + " (at /up)"},
      {"one of a list of paths", place(R"("paths":["/b","/c\u0000"])"), nul + " (at /paths)"},
      {"identifier as a map key", place(R"("notes":{"k\u0000":"v"})"), nul + " (at /notes)"},
      {"a text that names nothing", place(R"("text":"a\u0000b","notes":{"k":"v\u0000"})"), ""},
      {"a NUL escaped as text", R"({"id":"p","path":"/a\\u0000"})", ""},
  };
  for (const Case& c : places) {
    // Without the third argument the text counts as kept, and each of these cases must then read.
    auto kept = json::from_text<Place>(c.text);
    EXPECT_TRUE(kept) << c.name << ": kept texts read as written";
    auto outside = json::from_text<Place>(c.text, json::From::outside);
    EXPECT_EQ(outside ? "" : outside.error().located(), c.outside) << c.name;
    // The failure can be told from others by a function instead of by comparing its wording.
    if (!outside) {
      EXPECT_TRUE(json::error::is_nul_in_name(outside.error())) << c.name;
    }
  }

  // Folds a reading of any type into one string, the word "read" or the located error.
  const auto outside = [](auto read) { return read ? std::string("read") : read.error().located(); };
  EXPECT_EQ(outside(json::from_text<Batch>(
                R"({"ops":[{"op":"remove","id":"a"},{"op":"rename","id":"b\u0000","name":"n"}]})", json::From::outside)),
            nul + " (at /ops/1/id)");
  EXPECT_EQ(outside(json::from_text<Message>(R"({"type":"apply","ops":[["draw","d\u0000",{"kind":"square"}]]})",
                                             json::From::outside)),
            nul + " (at /ops/0/1)");
  // The first element holds a NUL too, but it is read as a plain string, which names nothing; the
  // failure therefore points at the second, index 1.
  EXPECT_EQ(outside(json::from_text<std::vector<Option>>(R"(["plain\u0000",{"label":"L","object":"o\u0000"}])",
                                                         json::From::outside)),
            nul + " (at /1/object)")
      << "an untagged alternative refusing a name is not passed over for the next";
  EXPECT_EQ(outside(json::from_text<Moment>(R"({"at":"t","kind":"reported","op":{"op":"remove","id":"r\u0000"}})",
                                            json::From::outside)),
            nul + " (at /op/id)")
      << "inside a flattened enumeration";
  // The parsed document itself holds the NUL. It is the typed reading that refuses it, so one root
  // can be read both ways, first as kept and then as from outside.
  json::Document doc;
  auto root = json::parse(R"({"id":"p","path":"/a\u0000"})", doc);
  ASSERT_TRUE(root);
  EXPECT_TRUE(json::from_node<Place>(*root));
  EXPECT_EQ(outside(json::from_node<Place>(*root, json::From::outside)), nul + " (at /path)");
}

TEST(Values, ToValueMatchesText) {
  // Designated initialisers have to follow the order of the declaration; count and color keep 7
  // and red. The filled outer optional with nothing inside puts a null for fill into the
  // comparison.
  Card card{.id = Id("c"), .label = "L", .tags = {"a", "b"}, .fill = std::optional<std::string>()};
  const json::Value v = json::to_value(card);
  // Building a value and writing text directly are separate routes, and this holds them to the
  // same keys, order and omissions.
  EXPECT_EQ(json::write(v), json::to_text(card));
  auto back = json::from_value<Card>(v);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, card);

  // The constructors inherited from the variant let a Draw become an Op, and a Circle a Shape,
  // without naming the wrapping type.
  const Op op = Draw{Id("d"), Circle{1.5}};
  EXPECT_EQ(json::write(json::to_value(op), json::Style::pretty), json::to_text(op, json::Style::pretty));
  auto op_back = json::from_text<Op>(json::to_text(op));
  ASSERT_TRUE(op_back);
  EXPECT_TRUE(*op_back == op);

  // Null on this route as well, matching what writing the number directly gives.
  EXPECT_EQ(json::write(json::to_value(std::numeric_limits<double>::infinity())), "null");
}

// Read through a hand-written codec that still takes a Value.
struct Legacy {
  std::string text;
};
// A hand-written codec takes the place of a table. Its read takes a Value where the one for
// Embedded takes a Node, so both signatures have to stay usable.
template <>
struct corvane::json::Codec<Legacy> {
  static void write(json::Writer& w, const Legacy& v) { w.string(v.text); }
  static json::Result<Legacy> read(const json::Value& v, json::ReadContext) {
    // The codec supplies its own wording for what it expected, and the error carries it unchanged:
    // "expected legacy text".
    if (!v.is_string()) return std::unexpected(json::error::invalid_type(v, "legacy text"));
    return Legacy{v.as_string()};
  }
};

TEST(Document, NodesReadLikeValues) {
  // One element of each scalar kind, including an integer that fits only unsigned 64 bits, and
  // strings whose escapes must be undone on reading.
  const std::string text = R"({"a":[1,-2,3.5,"x\u00e9y",true,null,18446744073709551615],"b":{"c":{},"d":"\""}})";
  json::Document doc;
  auto root = json::parse(text, doc);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_TRUE(root->is_object());
  EXPECT_EQ(root->as_object().size(), 2u);
  // The elements are asserted to be seven before any is taken by index.
  const json::ArrayNode a = root->find("a")->as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].as_int64(), 1);
  EXPECT_EQ(a[1].as_int64(), -2);
  EXPECT_EQ(a[2].as_double(), 3.5);
  EXPECT_EQ(a[3].as_string(), "x\xC3\xA9y");
  EXPECT_TRUE(a[4].as_bool());
  EXPECT_TRUE(a[5].is_null());
  EXPECT_EQ(a[6].as_uint64(), 18446744073709551615u);
  // A view from the sixth element on: seven less five leaves two.
  EXPECT_EQ(a.from(5).size(), 2u);
  EXPECT_TRUE(root->find("b")->find("c")->is_object());
  EXPECT_EQ(root->find("b")->find("d")->as_string(), "\"");
  // A missing key gives an empty result instead of an error, and so does looking for a key in
  // something that is no object, as the next line shows.
  EXPECT_FALSE(root->find("z"));
  EXPECT_FALSE(a[0].find("a"));
  std::vector<std::string> keys;
  // Members come in the order of the text.
  for (const auto& [k, v] : root->as_object()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root->to_value(), *json::parse(text));

  // A value laid out in a document reads back equal; a failed reading leaves nothing.
  json::Document copy;
  copy.assign(*json::parse(text));
  EXPECT_EQ(json::write(copy.root().to_value()), json::write(*json::parse(text)));
  // Reuses a document that already holds a value; the refused text must be reported all the same.
  EXPECT_FALSE(json::parse("[1,", copy));
}

TEST(Document, ScratchDocumentsNest) {
  // Stays borrowed until the end of the test, with a root pointing into it, so no other reading on
  // this thread may use the same one.
  json::ScratchDocument outer;
  auto root = json::parse(R"(["outer"])", *outer);
  ASSERT_TRUE(root);
  {
    json::ScratchDocument inner;
    // Compares addresses: were both the same document, the next parse would overwrite what `root`
    // refers to.
    EXPECT_NE(&*inner, &*outer);
    ASSERT_TRUE(json::parse(R"(["inner","x"])", *inner));
    // Typed reading borrows a third one meanwhile.
    EXPECT_EQ(json::from_text<std::vector<std::string>>(R"(["t"])"), std::vector<std::string>{"t"});
  }
  // Read only after the inner document is gone and two other texts have been parsed; the outer
  // string must be unharmed.
  EXPECT_EQ(root->as_array()[0].as_string(), "outer");
}

TEST(Document, CodecsWrittenAgainstValuesStillRead) {
  EXPECT_EQ(outcome<Legacy>(R"("old")"), R"("old")");
  // Inside a list the codec is called for each element, and its failure stops the whole reading.
  EXPECT_EQ(outcome<std::vector<Legacy>>(R"(["a",1])"),
            "error: invalid type: integer `1`, expected legacy text");
  EXPECT_EQ(value_outcome<Legacy>(R"("v")"), R"("v")");
}

// Writes and reads a text of its own while the outer one is being written or read.
struct Embedded {
  Card card;
  bool operator==(const Embedded&) const = default;
};
// Stores a card as a string that is itself JSON. Both directions call the library again from
// within a call that is still running, so buffers it lends out must not be shared between the two
// levels.
template <>
struct corvane::json::Codec<Embedded> {
  // The inner text is finished before the outer writer receives it as an ordinary string, so its
  // quotes are escaped: {"id" becomes {\"id\".
  static void write(json::Writer& w, const Embedded& v) { w.string(json::to_text(v.card)); }
  static json::Result<Embedded> read(json::Node v, json::ReadContext) {
    if (!v.is_string()) return std::unexpected(json::error::invalid_type(v, "embedded text"));
    // Starts a second reading while the outer one is still walking its document, from a string
    // that belongs to that document.
    auto card = json::from_text<Card>(v.as_string());
    // Passes the inner failure on as it is, so the caller sees what was wrong with the card.
    if (!card) return std::unexpected(std::move(card.error()));
    return Embedded{std::move(*card)};
  }
};

TEST(Writer, TextsWrittenAndReadInsideOthers) {
  const std::vector<Embedded> cards{{Card{.id = Id("a")}}, {Card{.id = Id("b"), .label = "L"}}};
  const std::string text = json::to_text(cards);
  EXPECT_EQ(text,
            R"(["{\"id\":\"a\",\"count\":7,\"color\":\"red\",\"parent\":null}",)"
            R"("{\"id\":\"b\",\"count\":7,\"color\":\"red\",\"label\":\"L\",\"parent\":null}"])");
  auto back = json::from_text<std::vector<Embedded>>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cards);
  // Writing again must give the same text; anything left over from the nested writing would show
  // here.
  EXPECT_EQ(json::to_text(cards), text) << "the buffers lent are clean for the next text";
}

TEST(Values, NumbersCompareByValue) {
  // Signed and unsigned 5 are equal though stored as different kinds. An integer and a float are
  // not, even with the same value.
  EXPECT_EQ(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}));
  EXPECT_NE(json::Value(std::int64_t{1}), json::Value(1.0));
  // Both have the same 64 bits set, but one is -1 and the other 18446744073709551615; comparing
  // the bits alone would call them equal.
  EXPECT_NE(json::Value(std::int64_t{-1}), json::Value(std::uint64_t(-1)));
  EXPECT_EQ(json::Value(5u).kind(), json::Value::Kind::unsigned_integer);
  EXPECT_EQ(json::Value(-5LL).kind(), json::Value::Kind::integer);
  EXPECT_EQ(json::Value("x").kind(), json::Value::Kind::string);
}

// Texts up to 64 KB are read with the thread's own fast tokenizer and larger ones with the
// process's spare; the fast path hands every text it refuses, or whose rules it cannot
// check, to the strict reader. Leading spaces carry a text across, so both must read every
// text alike.
TEST(Parse, BothTokenizersReadAlike) {
  // About 307,000 spaces, well past 64 KB. They change nothing in the meaning of a text, only the
  // way it is read.
  const std::string spaces(300 << 10, ' ');
  // Needs no expected text: the small and the large reading are compared with each other, in value
  // or in error.
  const auto both = [&](std::string_view text) {
    EXPECT_EQ(flat_outcome(text), flat_outcome(spaces + std::string(text))) << text;
  };
  std::string forty_keys = "{";
  // The closing brace is left off, so the list below can end it in two ways, plain or with a
  // forty-first key that repeats k39.
  for (int i = 0; i < 40; ++i) forty_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  const std::vector<std::string> seeds = {
      R"({"type":"apply_ops","ops":[{"op":"move","id":"plc_1","geometry":{"x":120.5,"y":-0.25,"z":3}}],"batch":null})",
      R"([1,-1,0,-0,-0.0,1e2,1E-2,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"(["a\"b\\c\/d\n\u0000\u00e9\ud83d\ude00", "\ud800", "\udc00x", "é", true, false, null, {}, []])",
      R"([5e-324,1e-400,-1e-400,1.7976931348623157e308,2.2250738585072011e-308,123456789012345678901234567890])",
      forty_keys + ",\"k39\":0}",
      forty_keys + "}",
      nested(127, "[", "{\"a\":{\"b\":1,\"a\":2}}", "]"),
      nested(126, "{\"a\":[", "1", "]}"),
  };
  // Two entries give their length, because the NUL in them would otherwise end the literal early.
  // Most are malformed, and the same sentence is expected from both ways of reading.
  const std::vector<std::string_view> odd = {
      "", " ", "1 2", "[1,]", "\"\x7f\"", "\"\x1f\"", "\"\xed\xa0\x80\"", "\"\xc0\x80\"", "\"\xf4\x90\x80\x80\"",
      std::string_view("{}\0", 3), std::string_view("\"a\0\"", 4), "\xef\xbb\xbf{}", "-", "01", "1.", ".5", "1e",
      "1e400", "-1e400", "1e99999999999999999999", "nul", "nulls", "[1", "{\"a\"}", "{\"a\":1,}", "\f1"};
  for (const std::string& s : seeds) both(s);
  for (const std::string_view s : odd) both(s);

  // Texts near the seeds, a byte changed, added or taken away.
  const std::string_view bytes = "{}[]\",:\\0123456789.eE+-tfnlu \x80\xbf\xe9";
  // A fixed start makes the same 600 texts on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  // A small generator whose state wraps around at 32 bits. The lowest eight bits are dropped,
  // being the least random in this kind of generator. `below` must not be 0, since it is a
  // divisor.
  const auto next = [&](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  for (int i = 0; i < 600; ++i) {
    std::string text = seeds[next(static_cast<std::uint32_t>(seeds.size()))];
    // Makes one to three changes and stops if the text has become empty, for then there is no
    // place left to choose and the generator would divide by 0.
    for (int edits = 1 + static_cast<int>(next(3)); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
      const char byte = bytes[next(static_cast<std::uint32_t>(bytes.size()))];
      switch (next(3)) {
        case 0: text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        // Removing a byte is the only change that shortens the text, and so the one that can empty
        // it.
        default: text.erase(at, 1);
      }
    }
    both(text);
  }
}

// A thread that read and wrote a large text keeps no more scratch than small texts need,
// and keeps what moderate ones need.
TEST(Scratch, LargeTextsLeaveItSmall) {
  // Three rounds of small reading and writing bring the thread's buffers to the size that small
  // texts need. The assertion inside leaves only this lambda, not the test.
  const auto small_work = [] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(json::parse(R"({"type":"ping","at":1.5})"));
      EXPECT_EQ(json::to_text(std::vector<int>{1, 2, i}), "[1,2," + std::to_string(i) + "]");
    }
  };
  // Builds an array already in compact form, with floats such as 0.5 and 1.5, so that writing it
  // back gives a text of the same length.
  const auto cards = [](int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      if (i) text += ',';
      text += R"({"id":"obj_)" + std::to_string(i) + R"(","label":"a card of the canvas","x":)" +
              std::to_string(i) + ".5,\"tags\":[1,2,3]}";
    }
    return text + "]";
  };
  // Warms the thread up first; otherwise the measure would lack what small texts need and the
  // comparison further down would be unfair.
  small_work();
  const std::size_t before = json::scratch_bytes();

  const std::string large = cards(40'000);
  // Guards the test itself: if the text were smaller, nothing below would show that large buffers
  // are given back.
  ASSERT_GT(large.size(), std::size_t(2) << 20);
  {
    auto value = json::parse(large);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::write(*value).size(), large.size());
    auto typed = json::from_text<std::vector<json::Value>>(large);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->size(), 40'000u);
    // A document of the caller's that reads a small text after the large one: the thread's
    // tokenizer, which trades string buffers with it, is left with a small one.
    json::Document held;
    ASSERT_TRUE(json::parse(large, held));
    // The small text comes second on purpose of the order: it is read while the document still has
    // its large buffer to trade.
    ASSERT_TRUE(json::parse(R"({"type":"ping"})", held));
  }
  small_work();
  const std::size_t after = json::scratch_bytes();
  // Allows 64 KB of growth, since buffers need not return to the exact size they had.
  EXPECT_LE(after, before + (64 << 10)) << "a large text's scratch is given back";
  // A fixed limit beside the relative one, which would prove little if the first measure had
  // already been large.
  EXPECT_LT(after, std::size_t(2) << 20);

  const std::string moderate = cards(500);
  ASSERT_TRUE(json::parse(moderate));
  // Taken after one reading has grown the buffers. Equality after the second shows that they were
  // neither given back nor grown again.
  const std::size_t warm = json::scratch_bytes();
  ASSERT_TRUE(json::parse(moderate));
  EXPECT_EQ(json::scratch_bytes(), warm) << "a moderate text's scratch is kept";
}

// The fast tokenizer reads small and large texts alike; the strict reader takes only what
// it refuses. Results are the same either way, so the counts tell which way a text went.
TEST(Parse, FastTokenizerReadsSmallAndLargeTexts) {
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += (i ? "," : "") + std::string(R"({"id":"obj_)") + std::to_string(i) + R"(","x":1.5})";
  large += "]";
  // Past 64 KB the text no longer counts as small, which the cases named large depend on.
  ASSERT_GT(large.size(), std::size_t(64) << 10);
  struct Way {
    const char* name;
    std::string text;
    // True if the fast path alone is to read the text, false if it hands the text on to the strict
    // reader.
    bool fast;
  };
  // The large variants drop the closing bracket with substr, add one more element and close again.
  // Two lines after the loop pick cases by index, 4 and 3, so the order of this table matters.
  const Way ways[] = {
      {"small", R"({"type":"ping","at":1.5})", true},
      {"large", large, true},
      {"small with a duplicate key", R"({"a":1,"a":2})", false},
      {"large with a duplicate key", large.substr(0, large.size() - 1) + R"(,{"b":1,"b":2}])", false},
      {"large with an integer past 64 bits", large.substr(0, large.size() - 1) + ",18446744073709551616]", false},
      {"malformed", "[1,]", false},
      {"127 nested arrays", nested(127, "[", "1", "]"), true},
      {"128 nested arrays", nested(128, "[", "1", "]"), false},
  };
  for (const Way& way : ways) {
    // The counts go on rising from one reading to the next, so only the difference across a single
    // parse says something.
    const json::detail::ReadCounts before = json::detail::read_counts();
    json::Document doc;
    const bool read = json::parse(way.text, doc).has_value();
    const json::detail::ReadCounts after = json::detail::read_counts();
    EXPECT_EQ(after.fast - before.fast, way.fast ? 1u : 0u) << way.name;
    EXPECT_EQ(after.strict - before.strict, way.fast ? 0u : 1u) << way.name;
    // Of the texts that go to the strict reader just one is valid, the integer past 64 bits. It is
    // recognised by the end of its name, so renaming that case changes what is expected here.
    EXPECT_EQ(read, way.fast || std::string_view(way.name).ends_with("64 bits")) << way.name;
    if (way.fast) {
      // Parses once more, after both counts have been taken, so this extra reading does not
      // disturb them.
      EXPECT_EQ(json::write(json::parse(way.text, doc)->to_value()), way.text) << way.name;
    }
  }
  auto past_64_bits = json::from_text<std::vector<json::Value>>(ways[4].text);
  ASSERT_TRUE(past_64_bits);
  // The strict reader turns 2 to the power of 64 into a float, and that element is the last of the
  // array.
  EXPECT_EQ(past_64_bits->back(), json::Value(18446744073709551616.0));
  EXPECT_EQ(json::parse(ways[3].text).error().message, "duplicate field `b`");
}

// The fast path (small and large texts) and the strict reader alone read every text alike:
// the same document, or the same sentence.
// The counter sees only the outermost array's entries, and fails where parsing fails,
// a key given twice deep in a long array included.
TEST(Parse, CountsTheOuterArraysEntries) {
  std::string million = "[";
  for (int i = 0; i < 1'000'000; ++i) million += i == 0 ? "1" : ",1";
  // The text still lacks its closing bracket here, so the character cut off is the last 1, and an
  // object takes its place. The `a` in the nested object is no duplicate; the second `a` at the
  // outer level is, after 999,999 elements without fault.
  const std::string twice = million.substr(0, million.size() - 1) + R"({"a":1,"b":[{"a":2}],"a":3}])";
  million += "]";
  // An array inside an object does not count, nor do arrays inside the outer one: {"a":[1,2,3]}
  // gives 0, and [[1,2],{"a":[3]},"x",null] gives 4. The last two texts fail only at their very
  // end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "0"},
      {R"([[1,2],{"a":[3]},"x",null])", "4"},
      {R"({"a":[1,2,3]})", "0"},
      {"7", "0"},
      {R"([{"a":1},{"a":1}])", "2"},
      {million, "1000000"},
      {twice, "error: duplicate field `a`"},
      {million + "]", "error: extra data"},
      {million.substr(0, million.size() - 1), "error: incomplete JSON"},
  };
  for (const auto& [text, expected] : cases) {
    auto counted = json::outer_array_size(text);
    // Shows the first forty characters on failure, not a text of two million.
    EXPECT_EQ(counted ? std::to_string(*counted) : "error: " + counted.error().message, expected)
        << text.substr(0, 40);
  }
}

TEST(Parse, FastPathAndStrictReaderAgree) {
  // Calls the strict reader directly, without the fast path in front, and so gives the result that
  // the others are measured against.
  const auto strict_outcome = [](std::string_view text) {
    json::Document doc;
    auto root = json::detail::parse_strict(text, doc);
    return root ? json::write(root->to_value()) : "error: " + root.error().message;
  };
  // 65 KB of spaces lift even the shortest text over the 64 KB that count as small.
  const std::string spaces(65 << 10, ' ');
  std::string keys = "{";
  // Each of the twenty members holds an object with the same key k, which is allowed between
  // siblings. The brace is left off so that the seeds can add a repeated key, the last one or one
  // from the middle.
  for (int i = 0; i < 20; ++i) keys += (i ? ",\"key_" : "\"key_") + std::to_string(i) + "\":{\"k\":" + std::to_string(i) + "}";
  const std::vector<std::string> seeds = {
      R"({"id":"obj_1","geometry":{"x":52.5,"y":-41.25,"z":3},"tags":["a","b\n\u00e9"],"seen":true,"gone":null})",
      R"([0,-0,1e2,2.5e-3,9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616])",
      R"({"abcdefgh":1,"abcdefgi":2,"abcdefghij":3,"abcdefghik":4,"":5,"a":{"":6}})",
      keys + ",\"key_19\":[]}",
      keys + ",\"key_7\":[]}",
      keys + "}",
      R"({"a\u0000":1,"a":2,"\u0003":3})",
      nested(126, "{\"a\":[", "{\"x\":1,\"y\":2,\"x\":3}", "]}"),
  };
  // Starts with the unchanged seeds, so they are compared as well as the altered copies that
  // follow.
  std::vector<std::string> texts(seeds.begin(), seeds.end());
  const std::string_view bytes = "{}[]\",:\\0123456789.eE+-tfnu \x80\xe9";
  std::uint32_t state = 2024;
  const auto next = [&](std::uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  for (int i = 0; i < 400; ++i) {
    std::string text = seeds[next(static_cast<std::uint32_t>(seeds.size()))];
    const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
    const char byte = bytes[next(static_cast<std::uint32_t>(bytes.size()))];
    // Changes or inserts a single byte, so the text never becomes empty and has a place to choose
    // from in each round.
    if (next(2) == 0) {
      text[at] = byte;
    } else {
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
    }
    texts.push_back(std::move(text));
  }
  // Exponents past what the strict reader counts, and near it.
  for (const char* text : {"0e3500700903", "[1e-3500700903]", "0e1500000000", "-0e2147483648", "[1.5e999999]",
                           "[2e-999999,0.0e1000000]"}) {
    texts.emplace_back(text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::string strict = strict_outcome(text);
    EXPECT_EQ(flat_outcome(text), strict) << text;
    EXPECT_EQ(flat_outcome(spaces + text), strict) << "large: " << text;
    // Alternates between strings with room behind the text and strings without, so both kinds of
    // buffer meet many different texts.
    EXPECT_EQ(in_place_outcome(text, i % 2 == 0), strict) << "in place: " << text;
    EXPECT_EQ(counted_outcome(text), laid_out_outcome(text)) << "counted: " << text;
    // Only one in eight is also read large and in place; of those, every other one has the room
    // reserved.
    if (i % 8 == 0) {
      EXPECT_EQ(in_place_outcome(spaces + text, i % 16 == 0), strict) << "large, in place: " << text;
    }
  }
}

// Floats with up to nineteen digits and a power of ten up to 22 are computed from their
// digits; the others are converted from their text. Either way each reads back exactly as
// the standard conversion reads it, alone in a small text or among others in a large one.
TEST(Parse, FloatsReadExactly) {
  // The chosen numbers sit at the edges of the quick calculation: powers of 22 and 23 in both
  // directions, nineteen and twenty digits, and values next to 9007199254740992, from where on a
  // double can no longer hold every integer.
  std::vector<std::string> numbers = {
      "0.1", "0.3", "-0.0", "0e5", "-0E-0", "4.35", "2.5e-3", "1e22", "1e23", "1e-22", "1e-23",
      "9007199254740992.5", "9007199254740993.0", "1234567890123456789e-22", "12345678901234567890e-3",
      "1.7976931348623157e308", "5e-324", "2.2250738585072011e-308", "0.000000000000000000001"};
  std::uint64_t state = 99;
  // Takes the upper 31 bits of a 64-bit state, as the lower ones repeat sooner in a generator of
  // this kind.
  const auto next = [&](std::uint64_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % below;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string n = next(2) == 0 ? "-" : "";
    // The first digit is 1 to 9, because JSON allows no leading zero. With up to eleven more
    // before the point and twelve after it, a number can reach 24 digits, past the nineteen of the
    // quick calculation.
    n += std::to_string(1 + next(9));
    for (std::uint64_t d = next(12); d > 0; --d) n += static_cast<char>('0' + next(10));
    n += '.';
    for (std::uint64_t d = 1 + next(12); d > 0; --d) n += static_cast<char>('0' + next(10));
    // Half of the numbers get an exponent from -30 to 30, which reaches past 22 on both sides.
    if (next(2) == 0) n += "e" + std::to_string(static_cast<int>(next(61)) - 30);
    numbers.push_back(std::move(n));
  }
  // The standard conversion rounds to the nearest double and serves as the measure for the reader.
  const auto exact = [](const std::string& n) {
    double d = 0;
    std::from_chars(n.data(), n.data() + n.size(), d);
    return d;
  };
  // Compares bits, not values, so -0.0 read as 0.0 counts as a difference.
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const json::detail::ReadCounts before = json::detail::read_counts();
  std::string all = "[";
  for (const std::string& n : numbers) {
    // A length above 1 means something follows the opening bracket, so the first number gets no
    // comma.
    all += (all.size() > 1 ? "," : "") + n;
    json::Document doc;
    auto root = json::parse("[" + n + "]", doc);
    ASSERT_TRUE(root) << n;
    EXPECT_TRUE(same(root->as_array()[0].as_double(), exact(n))) << n;
  }
  all += "]";
  ASSERT_GT(all.size(), std::size_t(16) << 10);
  json::Document doc;
  auto root = json::parse(all, doc);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->as_array().size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_TRUE(same(root->as_array()[i].as_double(), exact(numbers[i]))) << numbers[i];
  }
  // One reading for each number alone and one for all of them together; a single number handed to
  // the strict reader would lower the count.
  EXPECT_EQ(json::detail::read_counts().fast - before.fast, numbers.size() + 1) << "all on the fast path";
}

// Keys are compared as read, escapes undone: a key spelled twice in two ways is refused
// wherever its escape stands, while keys that differ only past their first eight or
// sixteen bytes are not; in small texts and in large ones alike.
TEST(Parse, DuplicateKeysSpelledTwoWays) {
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k\u00317":0})";
  // The first keys share their opening eight or sixteen bytes with a later one, so a comparison
  // that stopped there would take different keys for equal. The expected texts show the escapes
  // undone, as in `a/b` for a\/b.
  const std::vector<Case> cases = {
      {"an escape among the first bytes", R"({"abc":1,"ab\u0063":2})", "error: duplicate field `abc`"},
      {"the first byte escaped", R"({"\u0061bc":1,"abc":2})", "error: duplicate field `abc`"},
      {"an escape past sixteen bytes", R"({"0123456789abcdefXYZ":1,"0123456789abcdef\u0058YZ":2})",
       "error: duplicate field `0123456789abcdefXYZ`"},
      {"an escaped slash", R"({"a/b":{"x":1},"a\/b":2})", "error: duplicate field `a/b`"},
      {"an escape among many keys", many, "error: duplicate field `k17`"},
      {"apart past eight bytes", R"({"abcdefghX":1,"abcdefghY":2})", R"({"abcdefghX":1,"abcdefghY":2})"},
      {"apart past sixteen bytes", R"({"0123456789abcdefX":1,"0123456789abcdef\u0059":2})",
       R"({"0123456789abcdefX":1,"0123456789abcdefY":2})"},
  };
  const std::string spaces(8 << 10, ' ');
  for (const Case& c : cases) {
    EXPECT_EQ(flat_outcome(c.input), c.expected) << c.name;
    EXPECT_EQ(flat_outcome(spaces + std::string(c.input)), c.expected) << c.name << " (large)";
  }
}

// A large text is read where it stands, and its last tokens, which the reader may not read
// past, are copied out first: texts ending in every kind of token read on the fast path.
TEST(Parse, LargeTextsEndingInEveryKindOfToken) {
  const std::string spaces(8 << 10, ' ');
  // Strings both short and longer than sixteen and thirty-two bytes, numbers at their limits, the
  // three words and closed or empty containers.
  const std::string_view ends[] = {
      R"("abc")", R"("a\nb\u00e9\ud83d\ude00")", R"("a string of more than sixteen bytes, and of more than thirty-two")",
      "123", "-1.5e3", "18446744073709551615", "-9223372036854775808", "true", "false", "null", "{}", "[]",
      R"({"k":"v"})"};
  for (const std::string_view end : ends) {
    const std::string alone(end);
    const std::string last = "[1," + alone + "]";
    // The expected result comes from the same token read small. Three endings are tried: the token
    // itself, a bracket after it, and white space after that.
    const std::pair<std::string, std::string> texts[] = {
        {spaces + alone, flat_outcome(alone)},
        {spaces + last, flat_outcome(last)},
        {spaces + last + "\n\t ", flat_outcome(last)},
    };
    for (const auto& [text, expected] : texts) {
      // Taken after the expected results have been worked out, since those readings are counted
      // too; between here and the check there must be exactly one.
      const json::detail::ReadCounts before = json::detail::read_counts();
      EXPECT_EQ(flat_outcome(text), expected) << end;
      EXPECT_EQ(json::detail::read_counts().fast - before.fast, 1u) << end;
    }
  }
}

// The tokenizer's string buffer becomes the document's, and the document's buffer the
// tokenizer's: a document keeps its strings while the same thread reads other texts, of any
// size, into other documents.
TEST(Parse, DocumentsKeepTheirStringsAcrossReadings) {
  // The escape in the tags has to be undone while reading, so the strings cannot simply be taken
  // from the text as it stands.
  const auto cards = [](int count, std::string_view word) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      text += i ? "," : "";
      text += R"({"id":"obj_)" + std::to_string(i) + R"(","label":")" + std::string(word) + R"( card","tags":["a\n"]})";
    }
    return text + "]";
  };
  // Sizes go up and down, so a large buffer is handed to a small text and the other way round.
  const std::vector<std::string> texts = {cards(3, "first"),  cards(2000, "second"), cards(40, "third"),
                                          cards(9000, "fourth"), cards(1, "fifth"),    cards(500, "sixth")};
  std::vector<json::Document> docs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Ends with this round of the loop. The document read in place from it is checked only later,
    // so it cannot still be pointing into this string.
    std::string held = texts[i];
    ASSERT_TRUE(i % 2 == 0 ? json::parse(texts[i], docs[i]) : json::parse_in_place(held, docs[i])) << i;
  }
  // A loop of its own, run after all six readings; checking straight after each one would miss a
  // later reading that overwrites an earlier document.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(json::write(docs[i].root().to_value()), texts[i]) << "document " << i;
  }
}

// One document read again and again, after a large value was laid out in it, with texts
// small and large in turn: its buffer changes hands with the tokenizer's at every reading,
// and each reading must find the room the one before left it, no more.
TEST(Parse, OneDocumentReadWithTextsOfEverySize) {
  const auto labels = [](int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("card " + std::to_string(i));
    return out;
  };
  json::Document doc;
  // Gives the document a buffer of a megabyte before the first parse, by another way than parsing.
  doc.assign(json::Value(std::string(std::size_t(1) << 20, 'x')));
  for (int round = 0; round < 3; ++round) {
    // Each large text is followed by a much smaller one. Three rounds make the document meet the
    // first size again after the last.
    for (const int count : {1, 6000, 2, 20000, 1, 300}) {
      const auto wanted = labels(count);
      const std::string text = json::to_text(wanted);
      auto root = json::parse(text, doc);
      ASSERT_TRUE(root) << count;
      EXPECT_EQ(json::write(root->to_value()), text) << "round " << round << ", " << count << " labels";
    }
  }
}

// Strings are written in runs; every byte that needs escaping is found wherever it stands
// in a run, and everything written reads back.
TEST(Writer, EscapesFoundAnywhereInARun) {
  struct Special {
    std::string byte;
    std::string written;
  };
  // The byte 0x7F, the two bytes of é and the space need no escape and go out unchanged, which
  // catches a search that stops at too much. 0xFF is replaced instead of escaped.
  const Special specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"},
                              {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"},
                              {"\xFF", "\xEF\xBF\xBD"}, {" ", " "}};
  for (const Special& special : specials) {
    // Twenty places in a text of nineteen letters and the special byte, so it stands at the
    // beginning, at the end and everywhere between.
    for (std::size_t at = 0; at <= 19; ++at) {
      const std::string text = std::string(at, 'a') + special.byte + std::string(19 - at, 'b');
      const std::string written = json::to_text(text);
      EXPECT_EQ(written, "\"" + std::string(at, 'a') + special.written + std::string(19 - at, 'b') + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(special.byte[0])) << " at " << at;
      // The replaced byte cannot come back as it was; it reads as U+FFFD.
      if (special.byte != "\xFF") {
        EXPECT_EQ(json::from_text<std::string>(written), text) << at;
      }
    }
  }
}

// A text far larger than a thread's output buffer is written whole, and a writer that
// finishes early appends its text to what the target string held.
TEST(Writer, LargeTextsAndEarlyFinish) {
  std::vector<std::string> labels;
  for (int i = 0; i < 40'000; ++i) labels.push_back("card \"" + std::to_string(i) + "\"\n");
  const std::string text = json::to_text(labels);
  ASSERT_GT(text.size(), std::size_t(512) << 10);
  auto back = json::from_text<std::vector<std::string>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, labels);
  // The pretty form adds a line break and two spaces for each of the 40,000 elements, and one more
  // line break before the closing bracket.
  EXPECT_EQ(json::to_text(labels, json::Style::pretty).size(), text.size() + 40'000 * 3 + 1);

  // The text is added behind "x=", so what the target held must survive.
  std::string out = "x=";
  json::Writer w(out);
  w.begin_array();
  w.integer(-7);
  w.number(0.5);
  // Writes another text while this writer is still open; it arrives as a string, in quotes, not as
  // an array.
  w.string(json::to_text(std::vector<int>{1}));
  w.end_array();
  // Needed because the target is read while the writer still exists.
  w.finish();
  EXPECT_EQ(out, R"(x=[-7,0.5,"[1]"])");
}

// A text written in pieces is the text written whole: strings that need escaping fall
// across the pieces' ends, each piece is at most about `kPiece` bytes, and only a
// string longer than that stands in a longer piece of its own.
TEST(Writer, PiecesMakeTheWholeText) {
  std::vector<std::string> labels;
  // Each label holds a quote, a line break, a control character and a bad byte, so it grows when
  // written and a piece may end near any of these.
  for (int i = 0; i < 60'000; ++i) labels.push_back("card \"" + std::to_string(i) + "\"\n\x01\xFF");
  const std::string huge(3 * json::Writer::kPiece, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> value;
    std::size_t longest;  // the largest piece allowed
  };
  const std::size_t slack = 64;  // what a piece may take past its size to fit a string's escapes
  // The limit differs by case: an empty list is only "[]", labels keep to the normal size, and the
  // string of three times `kPiece` may take a piece as long as itself.
  for (const auto& [name, value, longest] :
       std::vector<Case>{{"nothing", {}, slack},
                         {"labels", labels, json::Writer::kPiece + slack},
                         {"one string longer than a piece", {"a", huge, "b"}, huge.size() + slack}}) {
    SCOPED_TRACE(name);
    const std::vector<json::Piece> pieces = json::to_pieces(value);
    std::string joined;
    for (const json::Piece& piece : pieces) {
      // No empty piece may be handed out, not even for the empty list.
      EXPECT_FALSE(piece.view().empty());
      EXPECT_LE(piece.size(), longest);
      joined += piece.view();
    }
    EXPECT_EQ(joined, json::to_text(value));
    // Only the labels have more than three elements. The check shows that their text really was
    // split into many pieces, not just that no piece was too long.
    if (value.size() > 3) {
      EXPECT_GT(pieces.size(), joined.size() / (json::Writer::kPiece + slack));
    }
  }
}

// Kept texts written in pieces: a large one is a piece of its own that shares
// the kept bytes, a small one is copied, and the pieces still make the text
// written whole, in the compact and the pretty style.
TEST(Writer, PiecesShareLargeKeptTexts) {
  // Each string takes 12 bytes with quotes and escapes, so n of them make 13n + 1 bytes with
  // commas and brackets: 40 for 3 and 26,001 for 2,000.
  const auto kept = [](std::size_t n) {
    return json::Written::of(std::vector<std::string>(n, "card \"x\""));
  };
  // Two of the large texts have the same content but separate memory, so the check of addresses
  // below can tell one from the other.
  const std::vector<json::Written> texts = {kept(1), kept(2'000), kept(2'000), kept(3), json::Written{}, kept(5'000)};
  // Used for the string and for the pieces alike, so any difference between the two comes from the
  // target, not from the calls.
  const auto write = [&](json::Writer& w) {
    w.begin_object();
    w.key("texts");
    json::Codec<std::vector<json::Written>>::write(w, texts);
    w.key("after");
    w.integer(1);
    w.end_object();
  };
  for (const json::Style style : {json::Style::compact, json::Style::pretty}) {
    std::string whole;
    {
      // The writer is closed by the end of this block, and only then is the string complete and
      // read.
      json::Writer w(whole, style);
      write(w);
    }
    std::vector<json::Piece> pieces;
    {
      json::Writer w(pieces, style);
      write(w);
    }
    std::string joined;
    std::vector<const char*> shared;
    for (const json::Piece& piece : pieces) {
      EXPECT_FALSE(piece.view().empty());
      // Keeps the address, not the bytes: a copy would have the right content and still fail the
      // comparison below.
      if (piece.kept()) shared.push_back(piece.view().data());
      joined += piece.view();
    }
    EXPECT_EQ(joined, whole);
    // The three large ones stand where they are kept; the small ones, and
    // the empty one (null), are copied into the pieces around them.
    EXPECT_EQ(shared, (std::vector<const char*>{texts[1].text->data(), texts[2].text->data(), texts[5].text->data()}));
  }
  // Together with the next line, this makes sure the chosen sizes stand on either side of the
  // limit, without which the test would not show both treatments.
  EXPECT_LT(texts[3].text->size(), json::Writer::kKeptPiece);
  EXPECT_GE(texts[1].text->size(), json::Writer::kKeptPiece);
}

// Packed texts: blocks of at most `kBlock` bytes that inflate to the text
// written whole, deflated where that makes them smaller and as they stand
// where it does not; written into a text, a value and pieces (a large one a
// piece of its own, a small one copied), and read back as the text.
TEST(Packed, InflatesToTheTextWrittenWhole) {
  // This generator is fully defined by the standard, so the same letters come out on every
  // platform and the blocks deflate alike.
  std::minstd_rand draw(7);
  std::string letters(300'000, 'a');
  // Random letters hardly repeat, but 26 of them need under five bits each where a byte has eight,
  // so they can still be made smaller.
  for (char& c : letters) c = static_cast<char>('a' + draw() % 26);
  struct Case {
    const char* name;
    json::Value value;
    bool deflates;  // whether its blocks are deflated
  };
  for (const auto& [name, value, deflates] :
       std::vector<Case>{{"a number", json::to_value(1), false},
                         {"a short list", json::to_value(std::vector<int>{1, 2, 3}), false},
                         {"labels over several blocks", json::to_value(std::vector<std::string>(40'000, "card \"x\"")), true},
                         {"letters over several blocks", json::to_value(std::vector<std::string>{letters, "b"}), true}}) {
    SCOPED_TRACE(name);
    const std::string text = json::to_text(value);
    const json::Packed packed = json::Packed::write(value);
    // size() is the length of the text once inflated; what the packed form takes up is
    // packed_size(), used further down.
    EXPECT_EQ(packed.size(), text.size());
    EXPECT_EQ(packed.text(), text);
    // The place in the text where the current block begins; blocks follow one another without a
    // gap.
    std::size_t at = 0;
    for (const json::Packed::Block& block : packed.blocks()) {
      EXPECT_LE(block.size, json::Packed::kBlock);
      EXPECT_EQ(block.deflated, deflates);
      if (block.deflated) {
        // Strictly smaller: a block that deflating does not shrink has to be kept as it stands.
        EXPECT_LT(block.bytes.size(), block.size);
      } else {
        EXPECT_EQ(block.bytes, text.substr(at, block.size));
      }
      at += block.size;
    }
    EXPECT_EQ(at, text.size());
    // Division rounded up, which means that all blocks but the last are full: a text one byte
    // longer than `kBlock` takes two.
    EXPECT_EQ(packed.blocks().size(), (text.size() + json::Packed::kBlock - 1) / json::Packed::kBlock);

    // The same packed text twice with an empty one between them, which is written as null.
    const std::vector<json::Packed> twice{packed, json::Packed{}, packed};
    const std::string whole = json::to_text(std::vector<json::Value>{value, json::Value(), value});
    EXPECT_EQ(json::to_text(twice), whole);
    EXPECT_EQ(json::to_value(twice), json::to_value(std::vector<json::Value>{value, json::Value(), value}));
    std::string joined;
    std::size_t shared = 0;
    for (const json::Piece& piece : json::to_pieces(twice)) {
      // A packed piece has no bytes to view, hence the empty view; its text comes only through
      // append_to, which works for the other pieces too.
      if (piece.packed() != nullptr) {
        EXPECT_EQ(piece.packed()->blocks().data(), packed.blocks().data()) << "the piece shares the blocks";
        EXPECT_TRUE(piece.view().empty());
        ++shared;
      }
      piece.append_to(joined);
    }
    EXPECT_EQ(joined, whole);
    // Either both copies are large enough to be pieces of their own, or neither is and both are
    // copied.
    EXPECT_EQ(shared, text.size() >= json::Writer::kKeptPiece ? 2u : 0u);

    auto read = json::from_text<json::Packed>(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(), text);
    // Packing what was read gives an equal result to packing the original value.
    EXPECT_EQ(*read, packed);
  }
  // What the kept welcome's texts are packed for: such texts are held in a
  // fraction of their size.
  const json::Packed labels = json::Packed::write(std::vector<std::string>(40'000, "card \"x\""));
  // The same short label 40,000 times over must shrink to less than a tenth.
  EXPECT_LT(labels.packed_size() * 10, labels.size());
  EXPECT_EQ(json::to_text(json::Packed{}), "null");
}

// A shared record is written as the record, and read back as one of its own.
TEST(Codec, SharedRecordsWriteAsTheRecord) {
  // One pointer to a string and one to nothing; the second is written as null and read back as a
  // null pointer.
  const std::vector<std::shared_ptr<const std::string>> shared{std::make_shared<const std::string>("a\"b"),
                                                               nullptr};
  const std::string text = json::to_text(shared);
  EXPECT_EQ(text, R"(["a\"b",null])");
  auto back = json::from_text<std::vector<std::shared_ptr<const std::string>>>(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*(*back)[0], "a\"b");
  EXPECT_EQ((*back)[1], nullptr);
}

// A large text becomes an empty target (its capacity taken along) or is appended to a
// target that holds something; either way the target reads as it should, and the next
// large text is written whole.
TEST(Scratch, LargeTextIntoEmptyOrFilledTargets) {
  std::vector<std::string> labels;
  for (int i = 0; i < 25'000; ++i) labels.push_back("card " + std::to_string(i));
  const std::string text = json::to_text(labels);
  // Makes sure the labels are large enough to reach the case being tested.
  ASSERT_GT(text.size(), std::size_t(256) << 10) << "past what a thread keeps for writing";
  struct Case {
    const char* name;
    std::string before;
    std::size_t reserve;
  };
  for (const auto& [name, before, reserve] : std::vector<Case>{{"empty", "", 0},
                                                               {"empty, room reserved", "", 4096},
                                                               {"filled", "x=", 0}}) {
    SCOPED_TRACE(name);
    // The second round writes after the first may have given its buffer away to the target, so it
    // has to start well without it.
    for (int round = 0; round < 2; ++round) {
      std::string out;
      // Reserved before anything is added: an empty string with capacity is another case than one
      // without, though the two compare equal.
      out.reserve(reserve);
      out += before;
      json::Writer w(out);
      json::Codec<std::vector<std::string>>::write(w, labels);
      w.finish();
      EXPECT_EQ(out, before + text);
    }
  }
}

// Threads reading and writing large texts at once share the process's spare state: one
// borrows it while the others make their own, and every text reads and writes whole.
TEST(Scratch, ThreadsShareTheSpares) {
  std::vector<std::string> labels;
  for (int i = 0; i < 25'000; ++i) labels.push_back("card " + std::to_string(i));
  const std::string text = json::to_text(labels);
  ASSERT_GT(text.size(), std::size_t(256) << 10) << "past what a thread keeps for reading and writing";
  // One counter for each thread and no change of size later, so the threads write to separate
  // elements and need no lock.
  std::vector<int> whole(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < whole.size(); ++t) {
    // The number is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto read = json::from_text<std::vector<std::string>>(text);
        // Counts a round only if the reading succeeded, the content is right and the text written
        // from it is the same again.
        if (read && *read == labels && json::to_text(*read) == text) ++whole[t];
      }
    });
  }
  // All threads must have ended before their counters are read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(whole, std::vector<int>(4, 3));
}

// The spares a large text leaves for the next one are freed on request, and the next large
// text is read and written as well without them.
TEST(Scratch, SparesAreReleased) {
  std::vector<std::string> labels;
  for (int i = 0; i < 25'000; ++i) labels.push_back("card " + std::to_string(i));
  const std::string text = json::to_text(labels);
  ASSERT_GT(text.size(), std::size_t(256) << 10) << "past what a thread keeps for reading and writing";
  // This reading, after the writing above, is what fills the spares measured next.
  ASSERT_EQ(json::from_text<std::vector<std::string>>(text), labels);
  EXPECT_GT(json::spare_bytes(), text.size()) << "the tokenizer, the document and the output are kept";
  json::release_spares();
  // Exactly zero, not just less: nothing may stay behind after the release.
  EXPECT_EQ(json::spare_bytes(), 0u);
  EXPECT_EQ(json::from_text<std::vector<std::string>>(text), labels);
  EXPECT_EQ(json::to_text(labels), text);
}
