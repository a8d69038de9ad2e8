// The content of a workspace object: one of fifteen kinds (text card, code,
// file view, question, ..., relation, group), each a plain record with one
// exact JSON form tagged by "type". Plain values: copying copies everything,
// equality compares every member. Safe to share read-only across threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/time.hpp"
#include "corvane/richtext/document.hpp"

namespace corvane::protocol {

// ---------------------------------------------------------------------------
// Plain enumerations, written as their snake_case words.

// The shape a text card's paper is cut to.
enum class TextForm {
  rectangle,
  round_rectangle,
  ellipse,
  diamond,
  triangle,
  hexagon,
  parallelogram,
  cylinder,
  cloud,
  arrow_left,
  arrow_right,
  speech_bubble,
};

enum class AnnotationEmphasis { highlight, strike, arrow };

// Whether an annotation has been handed to the agent yet.
enum class AnnotationDelivery { unsent, delivered };

// `refused`: a card is drawn moved along the flow until it stands on nothing
// placed before it.
enum class Overlap { allowed, refused };

enum class InkTool { pen, highlighter };

enum class Side { north, south, east, west };

// How a relation line runs; an absent run means `curved`.
enum class RelationRun { curved, straight, elbowed };

// How a relation line is stroked; an absent dash means `solid`.
enum class RelationDash { solid, dashed, dotted };

// What a relation line wears at one of its ends.
enum class RelationHead { none, arrow, triangle, diamond, dot, bar };

// ---------------------------------------------------------------------------
// Card contents.

// A text card. `doc` is the card whenever it is present; `text` is markdown
// source that stands for the card only while `doc` is absent.
struct TextContent {
  std::optional<richtext::Document> doc;
  std::optional<std::string> text;
  bool fit = false;  // the words shrink to fit the card instead of scrolling
  TextForm form = TextForm::rectangle;

  // A card holding the document read from `markdown`, without source text.
  static TextContent markdown(std::string_view markdown);

  // The card as markdown: the written document when there is one, else the
  // stored source, else the empty string.
  std::string as_markdown() const;
  // The card as a document: the stored one, else the one read from the
  // stored source (or from the empty string).
  richtext::Document document() const;
  // Makes the card hold a document: without one, `doc` becomes the document
  // read from `text` (or from the empty string) and `text` is dropped. A
  // card that already has a document is left as it is.
  void compile();

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct CodeContent {
  std::string text;
  std::optional<std::string> language;
  friend bool operator==(const CodeContent&, const CodeContent&) = default;
};

// A live view of a file, or of one markdown section of it.
struct FileContent {
  std::string path;
  std::optional<std::string> anchor;  // heading of the section shown; absent: whole file
  std::string hash;                   // content hash of what was last shown
  std::optional<MachineId> machine;   // absent, like "mch_host", is the host's machine
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// An object already on the workspace offered as one answer of a question.
struct QuestionCandidate {
  std::string label;
  ObjectId object;
  friend bool operator==(const QuestionCandidate&, const QuestionCandidate&) = default;
};

// One offered option: a bare label (`Plain`) or a candidate object. Written
// without a tag; on reading a bare string is tried first.
struct QuestionOption : std::variant<std::string, QuestionCandidate> {
  using variant::variant;
  friend bool operator==(const QuestionOption& a, const QuestionOption& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct QuestionAnswer {
  std::optional<std::string> option;  // label of the chosen option
  std::optional<ObjectId> object;     // object of the chosen candidate
  std::optional<std::string> text;    // free-text answer
  Timestamp answered_at;
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

struct QuestionContent {
  std::string prompt;
  std::vector<QuestionOption> options;
  bool allow_free_text = false;
  std::optional<QuestionAnswer> answer;  // absent while the question is open
  friend bool operator==(const QuestionContent&, const QuestionContent&) = default;
};

struct ImageContent {
  BlobRef blob;
  std::optional<std::string> alt;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

// A file the person brought that is not a picture; the object's label is the
// file name.
struct AttachmentContent {
  BlobRef blob;
  friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
};

struct AnnotationRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const AnnotationRegion&, const AnnotationRegion&) = default;
};

// The passage of a file a note was written against.
struct FileQuote {
  std::string hash;  // content hash of the file or section quoted
  std::string text;
  friend bool operator==(const FileQuote&, const FileQuote&) = default;
};

// A person's mark and note on another object.
struct AnnotationContent {
  ObjectId target;
  std::optional<AnnotationRegion> region;
  std::string text;
  AnnotationEmphasis emphasis = AnnotationEmphasis::highlight;
  AnnotationDelivery delivery = AnnotationDelivery::unsent;
  std::optional<FileQuote> quote;
  friend bool operator==(const AnnotationContent&, const AnnotationContent&) = default;
};

// ---------------------------------------------------------------------------
// Mini apps and components.

// An ES module a mini app's document resolved an import to.
struct ModuleRef {
  std::string specifier;  // bare package specifier, or a registry path
  std::string version;    // version of the package the module belongs to
  BlobRef blob;
  friend bool operator==(const ModuleRef&, const ModuleRef&) = default;
};

// A small sandboxed HTML page that keeps every earlier version of itself.
// `history_modules[i]` holds the modules of the document `history[i]`.
struct MiniAppContent {
  BlobRef blob;
  std::uint32_t version = 0;
  std::vector<BlobRef> history;  // oldest first
  std::vector<ModuleRef> modules;
  std::vector<std::vector<ModuleRef>> history_modules;
  std::optional<json::Value> state;  // absent until the app saves some

  // The successor holding `blob` as its document: the current document and
  // its modules move to the end of the history, `modules` is emptied (to be
  // resolved afresh), `state` is kept and `version` goes up by one
  // (saturating at the u32 maximum).
  MiniAppContent superseded_by(BlobRef blob) &&;
  MiniAppContent superseded_by(BlobRef blob) const&;

  friend bool operator==(const MiniAppContent&, const MiniAppContent&) = default;
};

// The designated example a template version is shown with.
struct ComponentExample {
  json::Value props;
  std::map<std::string, json::Value> state;
  friend bool operator==(const ComponentExample&, const ComponentExample&) = default;
};

struct ComponentTemplateVersion {
  std::string source;
  // Lifts an instance's props and state from an older version's shape.
  std::optional<std::string> upgrade;
  std::optional<json::Value> props_schema;
  std::optional<ComponentExample> example;
  friend bool operator==(const ComponentTemplateVersion&, const ComponentTemplateVersion&) = default;
};

// A reusable kind of interactive card. Version n is `versions[n - 1]`;
// versions are only ever appended.
struct ComponentTemplateContent {
  std::string name;
  std::vector<ComponentTemplateVersion> versions;
  friend bool operator==(const ComponentTemplateContent&, const ComponentTemplateContent&) = default;
};

// One card rendered from a component template. The template member is
// written under the key "template" (a C++ keyword, hence the underscore).
struct ComponentInstanceContent {
  ObjectId template_;
  std::optional<ProjectId> template_project;  // only when not the instance's own project
  std::uint32_t version = 0;                  // template version, counting from 1
  json::Value props;
  std::map<std::string, json::Value> state;
  friend bool operator==(const ComponentInstanceContent&, const ComponentInstanceContent&) = default;
};

// ---------------------------------------------------------------------------
// Canvases, folders, groups, ink and relations.

// A canvas's shape and layout rule. No width and no height is the infinite
// canvas, a width alone a column, a height alone a strip, both a page. The
// rules change how cards are drawn, never a placement's position.
struct CanvasLayout {
  std::optional<double> width;
  std::optional<double> height;
  Overlap overlap = Overlap::allowed;
  std::optional<double> cell;  // every card spans whole multiples of it
  bool compact = false;        // cards rise along the flow to the first place they fit
  friend bool operator==(const CanvasLayout&, const CanvasLayout&) = default;
};

struct CanvasContent {
  std::optional<std::string> emoji;
  std::optional<CanvasLayout> layout;
  friend bool operator==(const CanvasContent&, const CanvasContent&) = default;
};

struct FolderContent {
  std::optional<std::string> emoji;
  friend bool operator==(const FolderContent&, const FolderContent&) = default;
};

// The object grouped placements point at; it holds nothing.
struct GroupContent {
  friend bool operator==(const GroupContent&, const GroupContent&) = default;
};

// One drawn stroke. `points` is one ink points blob.
struct InkContent {
  InkTool tool = InkTool::pen;
  std::string color;
  double width = 0;
  bool pressure_real = false;  // pressures are real readings, not assumed
  std::string points;
  friend bool operator==(const InkContent&, const InkContent&) = default;
};

// The word drawn on a relation line ("supports", "depends-on", ...). Any text
// is accepted.
class RelationKind {
 public:
  RelationKind() = default;
  explicit RelationKind(std::string word) : word_(std::move(word)) {}
  // The default word, "related-to".
  static RelationKind related_to() { return RelationKind("related-to"); }
  const std::string& text() const noexcept { return word_; }
  friend bool operator==(const RelationKind&, const RelationKind&) = default;
  friend auto operator<=>(const RelationKind&, const RelationKind&) = default;

 private:
  std::string word_;
};

// A line between two objects that states how they relate. The decoration at
// `to` is `end` when present, else an arrow when `head` is true, else none;
// at `from` it is `start` when present, else none.
struct RelationContent {
  ObjectId from;
  std::optional<ProjectId> from_project;  // only when not the relation's own project
  ObjectId to;
  std::optional<ProjectId> to_project;  // only when not the relation's own project
  RelationKind kind;
  std::optional<Side> from_side;
  std::optional<Side> to_side;
  bool head = true;
  std::optional<RelationRun> run;
  std::optional<RelationDash> dash;
  std::optional<RelationHead> start;
  std::optional<RelationHead> end;
  std::optional<double> elbow_mid;  // recorded by the client that draws the line
  friend bool operator==(const RelationContent&, const RelationContent&) = default;
};

// ---------------------------------------------------------------------------
// The content of an object: one of fifteen kinds, in this order. Written as
// one JSON object whose "type" member holds the kind word, followed by the
// members of the kind's record. "note" reads as "text".

using ObjectContentVariant =
    std::variant<TextContent, CodeContent, FileContent, QuestionContent, ImageContent,
                 AttachmentContent, MiniAppContent, ComponentTemplateContent,
                 ComponentInstanceContent, AnnotationContent, CanvasContent, FolderContent,
                 InkContent, RelationContent, GroupContent>;

struct ObjectContent : ObjectContentVariant {
  using ObjectContentVariant::ObjectContentVariant;

  // The kind word of the content ("text", "canvas", ...), the object's kind.
  ObjectKind kind() const;

  friend bool operator==(const ObjectContent& a, const ObjectContent& b) {
    return static_cast<const ObjectContentVariant&>(a) == static_cast<const ObjectContentVariant&>(b);
  }
};

}  // namespace corvane::protocol
