// The steps of workspace_show that other tools share: where an object is
// placed and on which canvas, the words a text's form and a relation's line
// are read from, the media type of a picture, the relations an object is
// shown with, and the content of a file card. Each refusal is an `invalid`
// error carrying its sentence (texts.hpp). Pure functions, except where a
// comment says that one reads the host or the file system; safe on any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/mcp_tools/tools/result.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::mcp_tools::tools {

// The width and height of an object given a position but no size.
inline constexpr double default_width = 260;
inline constexpr double default_height = 120;

// A new appearance in `canvas`. Without `x` and `y` it has no geometry and
// the host lays the object out (`width` and `height` are then ignored);
// otherwise an absent coordinate is 0 and an absent size the default.
protocol::PlacementRequest placement(const std::optional<std::string>& canvas, std::optional<double> x,
                                     std::optional<double> y, std::optional<double> width,
                                     std::optional<double> height, bool temporary);

// `canvas` unchanged when given (the host judges it when the batch arrives);
// otherwise the project's former root canvas, read from the host, or the
// refusal that names `canvas`.
ToolOutcome<std::string> default_canvas(const Reach& reach, const Speaking& speaking,
                                        const std::optional<std::string>& canvas);

// The words of `W` in their order, joined by ", ".
template <class W>
std::string word_list() {
  std::string out;
  for (const auto& word : json::Enum<W>::words) {
    if (!out.empty()) out += ", ";
    out += word.text;
  }
  return out;
}

// The word `text` names among the words of `W`, exactly.
template <class W>
std::optional<W> word_of(std::string_view text) {
  for (const auto& word : json::Enum<W>::words) {
    if (word.text == text) return word.value;
  }
  return std::nullopt;
}

// A text's form from its word; none when absent.
ToolOutcome<std::optional<protocol::TextForm>> form_word(const std::optional<std::string>& form);

// A line's run, dash or head (`W`) from its word; none when absent. `field`
// names the member in the refusal, as it is ("run", "dash", "start", "end").
template <class W>
ToolOutcome<std::optional<W>> word(const std::optional<std::string>& value, std::string_view field) {
  if (!value) return std::nullopt;
  if (auto known = word_of<W>(*value)) return known;
  return std::unexpected(invalid(texts::filled(texts::not_a_connection_word, {*value, field, word_list<W>()})));
}

// The media type of a picture, from its name's extension (ASCII letters in
// any case): png, jpg or jpeg, gif, webp, svg; anything else, no extension or
// one that is not UTF-8 is "application/octet-stream".
std::string media_type_for(std::string_view path);

// One create_relation from `object` per entry, in order, each to an object
// the view holds; the first entry that names something else refuses them all.
ToolOutcome<std::vector<protocol::WorkspaceOp>> relation_ops(const protocol::ObjectId& object,
                                                             const std::vector<ShowRelation>& relations,
                                                             const protocol::AgentReadView& view);

// The refusal of a kind word the workspace cannot show, naming the six.
ToolError unknown_kind(std::string_view kind);

// `path` made absolute against `working_directory` (an absolute path stays as
// it is) and normalised by its components alone: "." dropped, ".." taking
// the component before it (nothing at the root). Links are not followed and
// nothing is read. A relative path without a working directory is refused.
ToolOutcome<std::filesystem::path> absolute_path(std::string_view path,
                                                 const std::optional<std::filesystem::path>& working_directory);

// A file card for `path` (resolved against this process's working directory)
// showing the section under the heading `anchor`, trimmed (absent or blank:
// the whole file), with the hash of what it shows now. Reads the file.
ToolOutcome<protocol::FileContent> file_content(std::string_view path, const std::optional<std::string>& anchor);

}  // namespace corvane::mcp_tools::tools
