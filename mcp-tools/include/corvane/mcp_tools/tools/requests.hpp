// The arguments of the workspace tools as the agent writes them: one request
// type per tool (and the records nested in them), each with its JSON form,
// from which the tool reads a call's arguments, and its descriptions, from
// which the tool's input schema is made (schema.hpp). Members stand in their
// declaration order, which is the order of the schema's properties. Plain
// values; safe to share read-only.
//
// Reading follows one rule for every tool: unknown members are ignored; an
// optional text, number or flag that is null counts as absent; a list that
// defaults to the empty list must be a list when present.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::mcp_tools::tools {

// One declared relation between the object being shown and one already on
// the workspace. The words are read by the tool, not here, so that a word
// it does not know is refused with the tool's own sentence.
struct ShowRelation {
  // Plain text, where most other requests hold an identifier as protocol::ObjectId; making an
  // identifier of it is left to the code that takes the relation.
  std::string object;
  // Required, but as text alone: a word outside the tool's vocabulary still reads here and reaches
  // the tool. An enum here would make the reader refuse it first, with the reader's wording
  // instead of the tool's.
  std::string kind;
  std::optional<std::string> run;
  std::optional<std::string> dash;
  std::optional<std::string> start;
  std::optional<std::string> end;
  friend bool operator==(const ShowRelation&, const ShowRelation&) = default;
};

// workspace_show.
struct ShowRequest {
  // This and `label` are the two members a call must carry. Which of the content members below
  // belongs with which kind is not expressed in the type, so a call with a kind and no content
  // still reads.
  std::string kind;
  std::string label;
  std::optional<std::string> text;
  std::optional<std::string> language;
  std::optional<std::string> path;
  std::optional<std::string> anchor;
  std::optional<std::string> html;
  std::optional<std::string> canvas;
  // Left out, this is the empty list, so a tool can't tell "no relations given" from []. A null
  // here is a present value that isn't a list, and fails the read.
  std::vector<ShowRelation> relates_to;
  // Each coordinate is optional by itself: a call may give `x` without `y`, and both the type and
  // its JSON form let that through. The same holds for `width` and `height`.
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  // Three cases for the tool: nullopt when nothing was said, or an explicit true or false. Reading
  // it with value_or(false) merges the first and the last.
  std::optional<bool> temporary;
  // One optional only, so null and absent are the same here. `UpdateRequest::fill` has to tell
  // them apart and is nested for that; don't copy code from one to the other without minding this.
  std::optional<std::string> fill;
  std::optional<bool> fit;
  std::optional<std::string> form;
  friend bool operator==(const ShowRequest&, const ShowRequest&) = default;
};

// A canvas's shape and layout rule in the agent's words.
struct LayoutRequest {
  // With no required member, {} reads as a layout in which nothing is set. Inside `UpdateRequest`
  // that differs from no layout at all: the outer optional then holds a value whose members are
  // all empty.
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> overlap;
  std::optional<double> cell;
  std::optional<bool> compact;
  friend bool operator==(const LayoutRequest&, const LayoutRequest&) = default;
};

// workspace_update.
struct UpdateRequest {
  // Stands first though it is optional, and so comes first in the schema's properties too. Moving
  // it means moving its entries in `Described` and in the JSON table as well.
  std::optional<std::uint32_t> version;
  // The one required member: a call that names just the object reads successfully with every other
  // member empty.
  protocol::ObjectId object_id;
  std::optional<std::string> label;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> anchor;
  // Three states: absent keeps the colour, null takes it off, a word sets it.
  std::optional<std::optional<std::string>> fill;
  // Absent and false are different values here, so an update can switch this off explicitly or
  // leave it unmentioned.
  std::optional<bool> fit;
  std::optional<std::string> form;
  std::optional<LayoutRequest> layout;
  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

// workspace_read.
struct ReadRequest {
  // May be left out; the result is the same empty list that [] gives.
  std::vector<protocol::ObjectId> object_ids;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// One appearance the agent wants moved; absent sizes and angle are kept.
struct ArrangeMove {
  protocol::ObjectId object_id;
  // Has the type of the canvas filter `placed_once` takes. Without it, an object that appears on
  // two canvases is refused as ambiguous; with it, only the placements in that canvas count.
  std::optional<std::string> canvas_id;
  // The zeros serve values built in code. From JSON, `x` and `y` are both required, so a move that
  // lacks one fails to read rather than sending the object to 0.
  double x = 0;
  double y = 0;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> rotation;
  friend bool operator==(const ArrangeMove&, const ArrangeMove&) = default;
};

// workspace_arrange.
struct ArrangeRequest {
  // Has no default, unlike `ReadRequest::object_ids`: a call without it fails to read. Nothing in
  // the type refuses an empty list, though.
  std::vector<ArrangeMove> moves;
  friend bool operator==(const ArrangeRequest&, const ArrangeRequest&) = default;
};

// workspace_group: `object_ids` to make a group, or `group_id` to undo one.
struct GroupRequest {
  // Defaults to empty so that an undoing call can carry `group_id` alone. The type allows both
  // members or neither, so telling the two uses apart, and refusing a mixture, falls to the tool.
  std::vector<protocol::ObjectId> object_ids;
  // Narrows the search for each object's appearance as `placed_once` does; left out, placements on
  // all canvases count, and several of them for one object are a refusal.
  std::optional<std::string> canvas_id;
  std::optional<protocol::ObjectId> group_id;
  friend bool operator==(const GroupRequest&, const GroupRequest&) = default;
};

// An object on the workspace offered as one of a question's alternatives.
struct AskCandidate {
  // Both members are required, so an object that has only a label or only an identifier does not
  // read as a candidate.
  std::string label;
  protocol::ObjectId object_id;
  friend bool operator==(const AskCandidate&, const AskCandidate&) = default;
};

// One option of a question: a bare word, or a candidate object. Its JSON
// form alone says which: a string, or an object.
struct AskOption : std::variant<std::string, AskCandidate> {
  using variant::variant;
  // Equal means the same alternative with equal content: the word "A" is not equal to a candidate
  // labelled "A". The casts select std::variant's own comparison; a plain `a == b` here would
  // choose this operator again and recurse without end.
  friend bool operator==(const AskOption& a, const AskOption& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// workspace_ask: a question to ask (`prompt` ...), or, with `question` and
// `answer`, one of this session's to close. Every member is optional.
struct AskRequest {
  // Optional because a closing call sends `question` and `answer` instead. As no member is
  // required, {} reads too, and the check that a call makes sense has to come after reading.
  std::optional<std::string> prompt;
  // Words and candidates may be mixed in one list, since each entry's form is chosen separately.
  // `question_option` turns each into the protocol's form.
  std::vector<AskOption> options;
  std::optional<bool> allow_free_text;
  // Holds any unsigned 64-bit count, so it must not be turned into a duration directly.
  // `answer_wait` compares first: with a longest wait of ten minutes, 18446744073709551615 gives
  // 600000 ms, 30 gives 30000 ms, and absent gives 0.
  std::optional<std::uint64_t> wait_seconds;
  // Takes the identifier minted when the question was asked, the same one `Reach::await_answer`
  // waits on.
  std::optional<protocol::ObjectId> question;
  std::optional<std::string> answer;
  friend bool operator==(const AskRequest&, const AskRequest&) = default;
};

// The example a component version is shown with.
struct ExampleRequest {
  // Any JSON value is accepted at this level; whether it suits the component is not decided by the
  // type.
  json::Value props;
  // Absent and {} are distinct here, but `component_example` turns both into an empty state, so
  // the distinction is gone in the protocol's form.
  std::optional<std::map<std::string, json::Value>> state;
  friend bool operator==(const ExampleRequest&, const ExampleRequest&) = default;
};

// workspace_create_component.
struct CreateComponentRequest {
  std::string name;
  std::string source;
  std::optional<ExampleRequest> example;
  friend bool operator==(const CreateComponentRequest&, const CreateComponentRequest&) = default;
};

// workspace_update_component.
struct UpdateComponentRequest {
  protocol::ObjectId template_id;
  // Required on each update: `next_version` takes the source from the request and has no fallback
  // to the previous version's, so an update sends the full source even if only the example
  // changes.
  std::string source;
  // Comes from this request alone. Unlike the example, an absent upgrade step is not filled from
  // the previous version.
  std::optional<std::string> upgrade;
  // When absent, `next_version` keeps the previous version's example. The props schema is carried
  // over likewise, and this request has no member that could change it.
  std::optional<ExampleRequest> example;
  friend bool operator==(const UpdateComponentRequest&, const UpdateComponentRequest&) = default;
};

// workspace_place_component.
struct PlaceComponentRequest {
  protocol::ObjectId template_id;
  std::string label;
  // Optional around a JSON value: leaving the props out still reads, unlike
  // `ExampleRequest::props`, which must be there.
  std::optional<json::Value> props;
  std::optional<std::string> canvas;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<bool> temporary;
  friend bool operator==(const PlaceComponentRequest&, const PlaceComponentRequest&) = default;
};

// ---------------------------------------------------------------------------
// Descriptions, the other half of an input schema: the type's own description
// (`about`, empty when it has none) and one per member, keyed and in the order
// of its JSON form (schema.hpp checks both when it compiles).

struct MemberText {
  // Must equal the member's name in the JSON table at the same position, since the two lists are
  // matched by order as well as by name.
  std::string_view key;
  // A view, not a copy. The text has to have static storage, which the constants of texts.hpp
  // provide; a view of a temporary string would not compile in these constexpr arrays.
  std::string_view description;
};

// One form of an untagged choice: its title and its description.
struct FormText {
  // An untagged form has no key in the JSON, so a title takes the place `MemberText::key` has for
  // a record.
  std::string_view title;
  std::string_view description;
};

// Declared without a definition, so using a type that has no descriptions stops the build instead
// of yielding an empty schema. Specialisations come in two shapes: `members` for a record, `forms`
// for an untagged choice.
template <class T>
struct Described;

template <>
struct Described<ShowRelation> {
  static constexpr std::string_view about = texts::show_relation::about;
  // The array's size is deduced from its entries, here six, so a new member needs no count
  // changed. It does need an entry at the matching place here and in the JSON table.
  static constexpr std::array members{
      MemberText{"object", texts::show_relation::object}, MemberText{"kind", texts::show_relation::kind},
      MemberText{"run", texts::show_relation::run},       MemberText{"dash", texts::show_relation::dash},
      MemberText{"start", texts::show_relation::start},   MemberText{"end", texts::show_relation::end},
  };
};

template <>
struct Described<ShowRequest> {
  // Empty, as for the other tools' top-level requests except `AskRequest`; the nested records
  // `ShowRelation`, `LayoutRequest`, `ArrangeMove` and `ExampleRequest` do carry a description of
  // their own.
  static constexpr std::string_view about{};
  static constexpr std::array members{
      MemberText{"kind", texts::show_request::kind},
      MemberText{"label", texts::show_request::label},
      MemberText{"text", texts::show_request::text},
      MemberText{"language", texts::show_request::language},
      MemberText{"path", texts::show_request::path},
      MemberText{"anchor", texts::show_request::anchor},
      MemberText{"html", texts::show_request::html},
      MemberText{"canvas", texts::show_request::canvas},
      MemberText{"relates_to", texts::show_request::relates_to},
      MemberText{"x", texts::show_request::x},
      MemberText{"y", texts::show_request::y},
      MemberText{"width", texts::show_request::width},
      MemberText{"height", texts::show_request::height},
      MemberText{"temporary", texts::show_request::temporary},
      MemberText{"fill", texts::show_request::fill},
      MemberText{"fit", texts::show_request::fit},
      MemberText{"form", texts::show_request::form},
  };
};

template <>
struct Described<LayoutRequest> {
  static constexpr std::string_view about = texts::layout_request::about;
  static constexpr std::array members{
      MemberText{"width", texts::layout_request::width},     MemberText{"height", texts::layout_request::height},
      MemberText{"overlap", texts::layout_request::overlap}, MemberText{"cell", texts::layout_request::cell},
      MemberText{"compact", texts::layout_request::compact},
  };
};

template <>
struct Described<UpdateRequest> {
  static constexpr std::string_view about{};
  // Follows the struct's order, with `version` before `object_id`. Sorting the required member to
  // the front in this list alone would break the match with the JSON table.
  static constexpr std::array members{
      MemberText{"version", texts::update_request::version},
      MemberText{"object_id", texts::update_request::object_id},
      MemberText{"label", texts::update_request::label},
      MemberText{"text", texts::update_request::text},
      MemberText{"html", texts::update_request::html},
      MemberText{"anchor", texts::update_request::anchor},
      MemberText{"fill", texts::update_request::fill},
      MemberText{"fit", texts::update_request::fit},
      MemberText{"form", texts::update_request::form},
      MemberText{"layout", texts::update_request::layout},
  };
};

template <>
struct Described<ReadRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{MemberText{"object_ids", texts::read_request::object_ids}};
};

template <>
struct Described<ArrangeMove> {
  static constexpr std::string_view about = texts::arrange_move::about;
  static constexpr std::array members{
      MemberText{"object_id", texts::arrange_move::object_id}, MemberText{"canvas_id", texts::arrange_move::canvas_id},
      MemberText{"x", texts::arrange_move::x},                 MemberText{"y", texts::arrange_move::y},
      MemberText{"width", texts::arrange_move::width},         MemberText{"height", texts::arrange_move::height},
      MemberText{"rotation", texts::arrange_move::rotation},
  };
};

template <>
struct Described<ArrangeRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{MemberText{"moves", texts::arrange_request::moves}};
};

template <>
struct Described<GroupRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{
      MemberText{"object_ids", texts::group_request::object_ids},
      MemberText{"canvas_id", texts::group_request::canvas_id},
      MemberText{"group_id", texts::group_request::group_id},
  };
};

// The candidate's own description is its form's, in `Described<AskOption>`.
template <>
struct Described<AskCandidate> {
  static constexpr std::string_view about{};
  // The texts come from `ask_option`, which holds those of the option and of its candidate
  // together; there is no separate group of texts for the candidate.
  static constexpr std::array members{
      MemberText{"label", texts::ask_option::label},
      MemberText{"object_id", texts::ask_option::object_id},
  };
};

// Has `forms` and no `members`, because an option is a choice between two JSON shapes and has no
// keys itself. The forms stand in the order of the variant's alternatives: the string, then the
// candidate.
template <>
struct Described<AskOption> {
  static constexpr std::string_view about = texts::ask_option::about;
  static constexpr std::array forms{
      FormText{"Label", texts::ask_option::label_form},
      FormText{"Candidate", texts::ask_option::candidate_form},
  };
};

template <>
struct Described<AskRequest> {
  // Not empty, because this one request serves two uses, asking and closing, and no required
  // member shows an agent which members go together.
  static constexpr std::string_view about = texts::ask_request::about;
  static constexpr std::array members{
      MemberText{"prompt", texts::ask_request::prompt},
      MemberText{"options", texts::ask_request::options},
      MemberText{"allow_free_text", texts::ask_request::allow_free_text},
      MemberText{"wait_seconds", texts::ask_request::wait_seconds},
      MemberText{"question", texts::ask_request::question},
      MemberText{"answer", texts::ask_request::answer},
  };
};

template <>
struct Described<ExampleRequest> {
  static constexpr std::string_view about = texts::example_request::about;
  static constexpr std::array members{
      MemberText{"props", texts::example_request::props},
      MemberText{"state", texts::example_request::state},
  };
};

template <>
struct Described<CreateComponentRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{
      MemberText{"name", texts::create_component_request::name},
      MemberText{"source", texts::create_component_request::source},
      MemberText{"example", texts::create_component_request::example},
  };
};

template <>
struct Described<UpdateComponentRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{
      MemberText{"template_id", texts::update_component_request::template_id},
      MemberText{"source", texts::update_component_request::source},
      MemberText{"upgrade", texts::update_component_request::upgrade},
      MemberText{"example", texts::update_component_request::example},
  };
};

template <>
struct Described<PlaceComponentRequest> {
  static constexpr std::string_view about{};
  static constexpr std::array members{
      MemberText{"template_id", texts::place_component_request::template_id},
      MemberText{"label", texts::place_component_request::label},
      MemberText{"props", texts::place_component_request::props},
      MemberText{"canvas", texts::place_component_request::canvas},
      MemberText{"x", texts::place_component_request::x},
      MemberText{"y", texts::place_component_request::y},
      MemberText{"width", texts::place_component_request::width},
      MemberText{"height", texts::place_component_request::height},
      MemberText{"temporary", texts::place_component_request::temporary},
  };
};

}  // namespace corvane::mcp_tools::tools

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ShowRelation> {
  using T = corvane::mcp_tools::tools::ShowRelation;
  static constexpr std::string_view name = "ShowRelation";
  // The helper fixes what absence does: `required` fails the read, `optional` leaves nullopt,
  // `defaulted` leaves the member's own default. The names are looked up within corvane's
  // namespaces, so `optional` here is the JSON helper and not std::optional.
  static constexpr auto members = Table{
      required("object", &T::object), required("kind", &T::kind), optional("run", &T::run),
      optional("dash", &T::dash),     optional("start", &T::start), optional("end", &T::end),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ShowRequest> {
  using T = corvane::mcp_tools::tools::ShowRequest;
  static constexpr std::string_view name = "ShowRequest";
  // The smallest call, {"kind": "...", "label": "..."}, reads with an empty `relates_to` and
  // nullopt in the rest. Changing an entry from `optional` to `required` makes calls that leave it
  // out fail before the tool sees them.
  static constexpr auto members = Table{
      required("kind", &T::kind),
      required("label", &T::label),
      optional("text", &T::text),
      optional("language", &T::language),
      optional("path", &T::path),
      optional("anchor", &T::anchor),
      optional("html", &T::html),
      optional("canvas", &T::canvas),
      defaulted("relates_to", &T::relates_to),
      optional("x", &T::x),
      optional("y", &T::y),
      optional("width", &T::width),
      optional("height", &T::height),
      optional("temporary", &T::temporary),
      optional("fill", &T::fill),
      optional("fit", &T::fit),
      optional("form", &T::form),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::LayoutRequest> {
  using T = corvane::mcp_tools::tools::LayoutRequest;
  static constexpr std::string_view name = "LayoutRequest";
  static constexpr auto members = Table{
      optional("width", &T::width), optional("height", &T::height),   optional("overlap", &T::overlap),
      optional("cell", &T::cell),   optional("compact", &T::compact),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::UpdateRequest> {
  using T = corvane::mcp_tools::tools::UpdateRequest;
  static constexpr std::string_view name = "UpdateRequest";
  // `fill` is the member whose type is an optional within an optional. No "fill" gives an empty
  // outer value; "fill": null gives an outer value holding nothing; "fill": "w" gives both. So `if
  // (request.fill)` is true for null too, and `*request.fill` must be tested before the word is
  // used.
  static constexpr auto members = Table{
      optional("version", &T::version), required("object_id", &T::object_id), optional("label", &T::label),
      optional("text", &T::text),       optional("html", &T::html),           optional("anchor", &T::anchor),
      optional("fill", &T::fill),       optional("fit", &T::fit),             optional("form", &T::form),
      optional("layout", &T::layout),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ReadRequest> {
  using T = corvane::mcp_tools::tools::ReadRequest;
  static constexpr std::string_view name = "ReadRequest";
  static constexpr auto members = Table{defaulted("object_ids", &T::object_ids)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ArrangeMove> {
  using T = corvane::mcp_tools::tools::ArrangeMove;
  static constexpr std::string_view name = "ArrangeMove";
  // The position must be given in full, while a missing size or angle arrives as nullopt, which is
  // how the tool knows to keep the present one instead of setting 0.
  static constexpr auto members = Table{
      required("object_id", &T::object_id), optional("canvas_id", &T::canvas_id), required("x", &T::x),
      required("y", &T::y),                 optional("width", &T::width),         optional("height", &T::height),
      optional("rotation", &T::rotation),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ArrangeRequest> {
  using T = corvane::mcp_tools::tools::ArrangeRequest;
  static constexpr std::string_view name = "ArrangeRequest";
  static constexpr auto members = Table{required("moves", &T::moves)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::GroupRequest> {
  using T = corvane::mcp_tools::tools::GroupRequest;
  static constexpr std::string_view name = "GroupRequest";
  // `object_ids` is defaulted rather than required; otherwise an undoing call such as {"group_id":
  // "..."} would fail to read.
  static constexpr auto members = Table{
      defaulted("object_ids", &T::object_ids), optional("canvas_id", &T::canvas_id), optional("group_id", &T::group_id)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::AskCandidate> {
  using T = corvane::mcp_tools::tools::AskCandidate;
  static constexpr std::string_view name = "AskCandidate";
  static constexpr auto members = Table{required("label", &T::label), required("object_id", &T::object_id)};
};

// Untagged: no member names the alternative, the JSON value's own shape does. "Yes" becomes the
// string; {"label": "A", "object_id": "..."} becomes the candidate. A new alternative must differ
// in shape from both, or the choice is no longer clear.
template <>
struct corvane::json::Untagged<corvane::mcp_tools::tools::AskOption> {
  static constexpr std::string_view name = "AskOption";
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::AskRequest> {
  using T = corvane::mcp_tools::tools::AskRequest;
  static constexpr std::string_view name = "AskRequest";
  // No entry is `required`, since asking and closing have no member in common. Requiring `prompt`
  // would turn away the closing calls.
  static constexpr auto members = Table{
      optional("prompt", &T::prompt),         defaulted("options", &T::options),
      optional("allow_free_text", &T::allow_free_text), optional("wait_seconds", &T::wait_seconds),
      optional("question", &T::question),     optional("answer", &T::answer),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ExampleRequest> {
  using T = corvane::mcp_tools::tools::ExampleRequest;
  static constexpr std::string_view name = "ExampleRequest";
  // An example with only a state fails to read; one with only props is complete.
  static constexpr auto members = Table{required("props", &T::props), optional("state", &T::state)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::CreateComponentRequest> {
  using T = corvane::mcp_tools::tools::CreateComponentRequest;
  static constexpr std::string_view name = "CreateComponentRequest";
  static constexpr auto members =
      Table{required("name", &T::name), required("source", &T::source), optional("example", &T::example)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::UpdateComponentRequest> {
  using T = corvane::mcp_tools::tools::UpdateComponentRequest;
  static constexpr std::string_view name = "UpdateComponentRequest";
  // A missing "upgrade" or "example" reads as nullopt, and `next_version` treats the two
  // differently: the first stays absent, the second falls back to the previous version's.
  static constexpr auto members = Table{
      required("template_id", &T::template_id), required("source", &T::source), optional("upgrade", &T::upgrade),
      optional("example", &T::example),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::PlaceComponentRequest> {
  using T = corvane::mcp_tools::tools::PlaceComponentRequest;
  static constexpr std::string_view name = "PlaceComponentRequest";
  // Just the template and the label are required; position and size may be left out singly, as in
  // `ShowRequest`.
  static constexpr auto members = Table{
      required("template_id", &T::template_id), required("label", &T::label), optional("props", &T::props),
      optional("canvas", &T::canvas),           optional("x", &T::x),         optional("y", &T::y),
      optional("width", &T::width),             optional("height", &T::height), optional("temporary", &T::temporary),
  };
};
