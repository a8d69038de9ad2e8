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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::mcp_tools::tools {

// One declared relation between the object being shown and one already on
// the workspace. The words are read by the tool, not here, so that a word
// it does not know is refused with the tool's own sentence.
struct ShowRelation {
  std::string object;
  std::string kind;
  std::optional<std::string> run;
  std::optional<std::string> dash;
  std::optional<std::string> start;
  std::optional<std::string> end;
  friend bool operator==(const ShowRelation&, const ShowRelation&) = default;
};

// workspace_show.
struct ShowRequest {
  std::string kind;
  std::string label;
  std::optional<std::string> text;
  std::optional<std::string> language;
  std::optional<std::string> path;
  std::optional<std::string> anchor;
  std::optional<std::string> html;
  std::optional<std::string> canvas;
  std::vector<ShowRelation> relates_to;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<bool> temporary;
  std::optional<std::string> fill;
  std::optional<bool> fit;
  std::optional<std::string> form;
  friend bool operator==(const ShowRequest&, const ShowRequest&) = default;
};

// A canvas's shape and layout rule in the agent's words.
struct LayoutRequest {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> overlap;
  std::optional<double> cell;
  std::optional<bool> compact;
  friend bool operator==(const LayoutRequest&, const LayoutRequest&) = default;
};

// workspace_update.
struct UpdateRequest {
  std::optional<std::uint32_t> version;
  protocol::ObjectId object_id;
  std::optional<std::string> label;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> anchor;
  // Three states: absent keeps the colour, null takes it off, a word sets it.
  std::optional<std::optional<std::string>> fill;
  std::optional<bool> fit;
  std::optional<std::string> form;
  std::optional<LayoutRequest> layout;
  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

// workspace_read.
struct ReadRequest {
  std::vector<protocol::ObjectId> object_ids;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// ---------------------------------------------------------------------------
// Descriptions, the other half of an input schema: the type's own description
// (`about`, empty when it has none) and one per member, keyed and in the order
// of its JSON form (schema.hpp checks both when it compiles).

struct MemberText {
  std::string_view key;
  std::string_view description;
};

template <class T>
struct Described;

template <>
struct Described<ShowRelation> {
  static constexpr std::string_view about = texts::show_relation::about;
  static constexpr std::array members{
      MemberText{"object", texts::show_relation::object}, MemberText{"kind", texts::show_relation::kind},
      MemberText{"run", texts::show_relation::run},       MemberText{"dash", texts::show_relation::dash},
      MemberText{"start", texts::show_relation::start},   MemberText{"end", texts::show_relation::end},
  };
};

template <>
struct Described<ShowRequest> {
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

}  // namespace corvane::mcp_tools::tools

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ShowRelation> {
  using T = corvane::mcp_tools::tools::ShowRelation;
  static constexpr std::string_view name = "ShowRelation";
  static constexpr auto members = Table{
      required("object", &T::object), required("kind", &T::kind), optional("run", &T::run),
      optional("dash", &T::dash),     optional("start", &T::start), optional("end", &T::end),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ShowRequest> {
  using T = corvane::mcp_tools::tools::ShowRequest;
  static constexpr std::string_view name = "ShowRequest";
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
