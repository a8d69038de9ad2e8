// The content of a workspace object: one of fifteen kinds (text card, code,
// file view, question, ..., relation, group), each a plain record with one
// exact JSON form tagged by "type". Plain values: copying copies everything,
// equality compares every member. Safe to share read-only across threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/optional_box.hpp"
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
  OptionalText text;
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
  // This card holding `next` as its document, without source text; the
  // document held now is not copied.
  TextContent with_document(richtext::Document next) const {
    return TextContent{.doc = std::move(next), .text = {}, .fit = fit, .form = form};
  }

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

// The fifteen kinds as one value, the form the JSON kit reads and writes.
struct ContentKinds : ObjectContentVariant {
  using ObjectContentVariant::ObjectContentVariant;
  friend bool operator==(const ContentKinds&, const ContentKinds&) = default;
};

// The position of content record `C` among the fifteen kinds.
template <class C>
inline constexpr std::size_t content_index = [] {
  std::size_t index = 0;
  bool found = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((found || (std::is_same_v<C, std::variant_alternative_t<I, ObjectContentVariant>> ? (found = true)
                                                                                      : (++index, false))),
     ...);
  }(std::make_index_sequence<std::variant_size_v<ObjectContentVariant>>());
  return index;
}();

template <class C>
concept content_kind = content_index<C> < std::variant_size_v<ObjectContentVariant>;

// The content of an object: the record of its one kind, held behind a
// counted pointer beside the kind's position, so that an object pays for
// its own kind's record alone and the copies of an object share it (the
// fifteen side by side took the largest one's room in every object). A
// change goes through `edit`, which first copies a record that other
// copies share. The default is an empty text card, which needs no record.
// Copies may be read and dropped on any thread.
class ObjectContent {
 public:
  static constexpr std::size_t kinds = std::variant_size_v<ObjectContentVariant>;

  ObjectContent() noexcept = default;
  template <content_kind C>
  ObjectContent(C record) : box_(new Held<C>(std::move(record))) {}  // NOLINT: implicit by design
  explicit ObjectContent(ContentKinds kinds);
  ObjectContent(const ObjectContent& other) noexcept : box_(other.box_) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ObjectContent(ObjectContent&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  ObjectContent& operator=(ObjectContent other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~ObjectContent() { release(box_); }

  // The position of the content's kind among the fifteen.
  std::size_t index() const noexcept { return box_ == nullptr ? 0 : box_->index; }
  // The kind word of the content ("text", "canvas", ...), the object's kind.
  ObjectKind kind() const;

  template <content_kind C>
  bool holds() const noexcept {
    return index() == content_index<C>;
  }
  // The record when the content is of kind `C`, else null.
  template <content_kind C>
  const C* get_if() const noexcept {
    if (!holds<C>()) return nullptr;
    if constexpr (content_index<C> == 0) {
      if (box_ == nullptr) return &empty_text();
    }
    return &static_cast<const Held<C>*>(box_)->record;
  }
  // The record; the content must be of kind `C`.
  template <content_kind C>
  const C& get() const noexcept {
    return *get_if<C>();
  }
  // The record to change when the content is of kind `C`, else null; a
  // record that other copies share is copied first.
  template <content_kind C>
  C* edit_if() {
    if (!holds<C>()) return nullptr;
    if (box_ == nullptr || box_->refs.load(std::memory_order_acquire) != 1) {
      Box* own = new Held<C>(get<C>());
      release(std::exchange(box_, own));
    }
    return &static_cast<Held<C>*>(box_)->record;
  }
  template <content_kind C>
  C& edit() {
    return *edit_if<C>();
  }
  // f(record) with the record of the content's kind; every call of f must
  // give the same type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_from<0>(std::forward<F>(f));
  }
  // The content as one value of the fifteen kinds (a copy of the record).
  ContentKinds kinds_value() const;

  friend bool operator==(const ObjectContent& a, const ObjectContent& b);

 private:
  struct Box {
    explicit Box(std::uint32_t at) : index(at) {}
    std::atomic<std::uint32_t> refs{1};
    const std::uint32_t index;
  };
  template <class C>
  struct Held : Box {
    explicit Held(C r) : Box(content_index<C>), record(std::move(r)) {}
    C record;
  };

  static const TextContent& empty_text();
  // Drops one count of the box, deleting it with its last.
  static void release(Box* box) noexcept;

  template <std::size_t I, class F>
  decltype(auto) visit_from(F&& f) const {
    using C = std::variant_alternative_t<I, ObjectContentVariant>;
    if constexpr (I + 1 == kinds) {
      return f(get<C>());
    } else {
      if (index() == I) return f(get<C>());
      return visit_from<I + 1>(std::forward<F>(f));
    }
  }

  Box* box_ = nullptr;
};

}  // namespace corvane::protocol

// ---------------------------------------------------------------------------
// JSON forms.

namespace corvane::json {

template <>
struct Enum<protocol::TextForm> {
  using E = protocol::TextForm;
  static constexpr std::string_view name = "TextForm";
  static constexpr auto words = std::array{
      word(E::rectangle, "rectangle"),
      word(E::round_rectangle, "round_rectangle"),
      word(E::ellipse, "ellipse"),
      word(E::diamond, "diamond"),
      word(E::triangle, "triangle"),
      word(E::hexagon, "hexagon"),
      word(E::parallelogram, "parallelogram"),
      word(E::cylinder, "cylinder"),
      word(E::cloud, "cloud"),
      word(E::arrow_left, "arrow_left"),
      word(E::arrow_right, "arrow_right"),
      word(E::speech_bubble, "speech_bubble"),
  };
};

template <>
struct Enum<protocol::AnnotationEmphasis> {
  using E = protocol::AnnotationEmphasis;
  static constexpr std::string_view name = "AnnotationEmphasis";
  static constexpr auto words = std::array{
      word(E::highlight, "highlight"), word(E::strike, "strike"), word(E::arrow, "arrow")};
};

template <>
struct Enum<protocol::AnnotationDelivery> {
  using E = protocol::AnnotationDelivery;
  static constexpr std::string_view name = "AnnotationDelivery";
  static constexpr auto words = std::array{word(E::unsent, "unsent"), word(E::delivered, "delivered")};
};

template <>
struct Enum<protocol::Overlap> {
  using E = protocol::Overlap;
  static constexpr std::string_view name = "Overlap";
  static constexpr auto words = std::array{word(E::allowed, "allowed"), word(E::refused, "refused")};
};

template <>
struct Enum<protocol::InkTool> {
  using E = protocol::InkTool;
  static constexpr std::string_view name = "InkTool";
  static constexpr auto words = std::array{word(E::pen, "pen"), word(E::highlighter, "highlighter")};
};

template <>
struct Enum<protocol::Side> {
  using E = protocol::Side;
  static constexpr std::string_view name = "Side";
  static constexpr auto words = std::array{word(E::north, "north"), word(E::south, "south"),
                                           word(E::east, "east"), word(E::west, "west")};
};

template <>
struct Enum<protocol::RelationRun> {
  using E = protocol::RelationRun;
  static constexpr std::string_view name = "RelationRun";
  static constexpr auto words = std::array{
      word(E::curved, "curved"), word(E::straight, "straight"), word(E::elbowed, "elbowed")};
};

template <>
struct Enum<protocol::RelationDash> {
  using E = protocol::RelationDash;
  static constexpr std::string_view name = "RelationDash";
  static constexpr auto words = std::array{
      word(E::solid, "solid"), word(E::dashed, "dashed"), word(E::dotted, "dotted")};
};

template <>
struct Enum<protocol::RelationHead> {
  using E = protocol::RelationHead;
  static constexpr std::string_view name = "RelationHead";
  static constexpr auto words = std::array{
      word(E::none, "none"),         word(E::arrow, "arrow"), word(E::triangle, "triangle"),
      word(E::diamond, "diamond"), word(E::dot, "dot"),     word(E::bar, "bar")};
};

template <>
struct StringWrapper<protocol::RelationKind> : std::true_type {};

template <>
struct Record<protocol::TextContent> {
  using T = protocol::TextContent;
  static constexpr std::string_view name = "TextContent";
  static constexpr auto members = Table{
      optional("doc", &T::doc),
      optional("text", &T::text),
      omit_default("fit", &T::fit, false),
      omit_default("form", &T::form, protocol::TextForm::rectangle),
  };
};

template <>
struct Record<protocol::CodeContent> {
  using T = protocol::CodeContent;
  static constexpr std::string_view name = "CodeContent";
  static constexpr auto members = Table{
      required("text", &T::text),
      nullable("language", &T::language),
  };
};

template <>
struct Record<protocol::FileContent> {
  using T = protocol::FileContent;
  static constexpr std::string_view name = "FileContent";
  static constexpr auto members = Table{
      required("path", &T::path).names_a_path(),
      nullable("anchor", &T::anchor),
      required("hash", &T::hash),
      optional("machine", &T::machine),
  };
};

template <>
struct Record<protocol::QuestionCandidate> {
  using T = protocol::QuestionCandidate;
  static constexpr std::string_view name = "QuestionCandidate";
  static constexpr auto members = Table{
      required("label", &T::label),
      required("object", &T::object),
  };
};

template <>
struct Untagged<protocol::QuestionOption> {
  static constexpr std::string_view name = "QuestionOption";
};

template <>
struct Record<protocol::QuestionAnswer> {
  using T = protocol::QuestionAnswer;
  static constexpr std::string_view name = "QuestionAnswer";
  static constexpr auto members = Table{
      nullable("option", &T::option),
      nullable("object", &T::object),
      nullable("text", &T::text),
      required("answered_at", &T::answered_at),
  };
};

template <>
struct Record<protocol::QuestionContent> {
  using T = protocol::QuestionContent;
  static constexpr std::string_view name = "QuestionContent";
  static constexpr auto members = Table{
      required("prompt", &T::prompt),
      required("options", &T::options),
      required("allow_free_text", &T::allow_free_text),
      nullable("answer", &T::answer),
  };
};

template <>
struct Record<protocol::ImageContent> {
  using T = protocol::ImageContent;
  static constexpr std::string_view name = "ImageContent";
  static constexpr auto members = Table{
      required("blob", &T::blob),
      nullable("alt", &T::alt),
  };
};

template <>
struct Record<protocol::AttachmentContent> {
  using T = protocol::AttachmentContent;
  static constexpr std::string_view name = "AttachmentContent";
  static constexpr auto members = Table{required("blob", &T::blob)};
};

template <>
struct Record<protocol::AnnotationRegion> {
  using T = protocol::AnnotationRegion;
  static constexpr std::string_view name = "AnnotationRegion";
  static constexpr auto members = Table{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
  };
};

template <>
struct Record<protocol::FileQuote> {
  using T = protocol::FileQuote;
  static constexpr std::string_view name = "FileQuote";
  static constexpr auto members = Table{
      required("hash", &T::hash),
      required("text", &T::text),
  };
};

template <>
struct Record<protocol::AnnotationContent> {
  using T = protocol::AnnotationContent;
  static constexpr std::string_view name = "AnnotationContent";
  static constexpr auto members = Table{
      required("target", &T::target),
      nullable("region", &T::region),
      required("text", &T::text),
      defaulted("emphasis", &T::emphasis, protocol::AnnotationEmphasis::highlight),
      defaulted("delivery", &T::delivery, protocol::AnnotationDelivery::unsent),
      optional("quote", &T::quote),
  };
};

template <>
struct Record<protocol::ModuleRef> {
  using T = protocol::ModuleRef;
  static constexpr std::string_view name = "ModuleRef";
  static constexpr auto members = Table{
      required("specifier", &T::specifier),
      required("version", &T::version),
      required("blob", &T::blob),
  };
};

template <>
struct Record<protocol::MiniAppContent> {
  using T = protocol::MiniAppContent;
  static constexpr std::string_view name = "MiniAppContent";
  static constexpr auto members = Table{
      required("blob", &T::blob),
      required("version", &T::version),
      required("history", &T::history),
      defaulted("modules", &T::modules),
      defaulted("history_modules", &T::history_modules),
      nullable("state", &T::state),
  };
};

template <>
struct Record<protocol::ComponentExample> {
  using T = protocol::ComponentExample;
  static constexpr std::string_view name = "ComponentExample";
  static constexpr auto members = Table{
      required("props", &T::props),
      omit_default("state", &T::state),
  };
};

template <>
struct Record<protocol::ComponentTemplateVersion> {
  using T = protocol::ComponentTemplateVersion;
  static constexpr std::string_view name = "ComponentTemplateVersion";
  static constexpr auto members = Table{
      required("source", &T::source),
      optional("upgrade", &T::upgrade),
      optional("props_schema", &T::props_schema),
      optional("example", &T::example),
  };
};

template <>
struct Record<protocol::ComponentTemplateContent> {
  using T = protocol::ComponentTemplateContent;
  static constexpr std::string_view name = "ComponentTemplateContent";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("versions", &T::versions),
  };
};

template <>
struct Record<protocol::ComponentInstanceContent> {
  using T = protocol::ComponentInstanceContent;
  static constexpr std::string_view name = "ComponentInstanceContent";
  static constexpr auto members = Table{
      required("template", &T::template_),
      optional("template_project", &T::template_project),
      required("version", &T::version),
      required("props", &T::props),
      omit_default("state", &T::state),
  };
};

template <>
struct Record<protocol::CanvasLayout> {
  using T = protocol::CanvasLayout;
  static constexpr std::string_view name = "CanvasLayout";
  static constexpr auto members = Table{
      optional("width", &T::width),
      optional("height", &T::height),
      defaulted("overlap", &T::overlap, protocol::Overlap::allowed),
      optional("cell", &T::cell),
      defaulted("compact", &T::compact, false),
  };
};

template <>
struct Record<protocol::CanvasContent> {
  using T = protocol::CanvasContent;
  static constexpr std::string_view name = "CanvasContent";
  static constexpr auto members = Table{
      optional("emoji", &T::emoji),
      optional("layout", &T::layout),
  };
};

template <>
struct Record<protocol::FolderContent> {
  using T = protocol::FolderContent;
  static constexpr std::string_view name = "FolderContent";
  static constexpr auto members = Table{optional("emoji", &T::emoji)};
};

template <>
struct Record<protocol::InkContent> {
  using T = protocol::InkContent;
  static constexpr std::string_view name = "InkContent";
  static constexpr auto members = Table{
      required("tool", &T::tool),
      required("color", &T::color),
      required("width", &T::width),
      required("pressure_real", &T::pressure_real),
      required("points", &T::points),
  };
};

template <>
struct Record<protocol::RelationContent> {
  using T = protocol::RelationContent;
  static constexpr std::string_view name = "RelationContent";
  static constexpr auto members = Table{
      required("from", &T::from),
      optional("from_project", &T::from_project),
      required("to", &T::to),
      optional("to_project", &T::to_project),
      required("kind", &T::kind),
      optional("from_side", &T::from_side),
      optional("to_side", &T::to_side),
      defaulted("head", &T::head, true),
      optional("run", &T::run),
      optional("dash", &T::dash),
      optional("start", &T::start),
      optional("end", &T::end),
      optional("elbow_mid", &T::elbow_mid),
  };
};

// A group holds nothing: it is written as the tag alone and reads from any object.
template <>
struct Tagged<protocol::ContentKinds> {
  static constexpr std::string_view name = "ObjectContent", tag = "type";
  static constexpr auto variants = Table{
      variant<protocol::TextContent>("text").alias("note"),
      variant<protocol::CodeContent>("code"),
      variant<protocol::FileContent>("file"),
      variant<protocol::QuestionContent>("question"),
      variant<protocol::ImageContent>("image"),
      variant<protocol::AttachmentContent>("attachment"),
      variant<protocol::MiniAppContent>("miniapp"),
      variant<protocol::ComponentTemplateContent>("component_template"),
      variant<protocol::ComponentInstanceContent>("component_instance"),
      variant<protocol::AnnotationContent>("annotation"),
      variant<protocol::CanvasContent>("canvas"),
      variant<protocol::FolderContent>("folder"),
      variant<protocol::InkContent>("ink"),
      variant<protocol::RelationContent>("relation"),
      variant<protocol::GroupContent>("group"),
  };
};

template <>
struct ObjectForm<protocol::ObjectContent> {
  static constexpr bool is_object_form = true;
  static std::string expected() { return ObjectForm<protocol::ContentKinds>::expected(); }
  static void write_fields(Writer& w, const protocol::ObjectContent& v) {
    using Form = detail::TaggedForm<protocol::ContentKinds>;
    detail::visit_index<Form::count>(v.index(), [&](auto i) {
      using A = typename Form::template Alternative<i>;
      w.key(Tagged<protocol::ContentKinds>::tag);
      w.string(Form::words[i].key);
      ObjectForm<A>::write_fields(w, v.get<A>());
    });
  }
  static Result<protocol::ObjectContent> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip) {
    auto kinds = ObjectForm<protocol::ContentKinds>::read_object(object, ctx, skip);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    return protocol::ObjectContent(std::move(*kinds));
  }
};

// Content travels as its kind's record under the kind's tag.
template <>
struct Codec<protocol::ObjectContent> {
  static void write(Writer& w, const protocol::ObjectContent& v) {
    w.begin_object();
    ObjectForm<protocol::ObjectContent>::write_fields(w, v);
    w.end_object();
  }
  static Result<protocol::ObjectContent> read(Node v, ReadContext ctx) {
    auto kinds = Codec<protocol::ContentKinds>::read(v, ctx);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    return protocol::ObjectContent(std::move(*kinds));
  }
};

}  // namespace corvane::json
