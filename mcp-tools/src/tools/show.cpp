/*
 * Puts a new object on a canvas: text, code, a file, an image, a canvas or a small HTML page.
 * workspace_show builds the content for the kind, settles the canvas, then sends the creation and
 * its relations in one apply_ops call. The helpers return a ToolOutcome, so the first failure ends
 * the call with its message. For a file, the path is made absolute, the bytes are read and the
 * anchor is looked up in them, and the object keeps only the path, anchor and hash.
 */
#include "corvane/mcp_tools/tools/show.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "corvane/file/section.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tools {
namespace {

namespace fs = std::filesystem;
using file::unicode_text::is_valid_utf8;
using file::unicode_text::lossy_utf8;

// The bytes of the file at `path`, or the system's reason it cannot be read.
std::expected<std::string, std::error_code> file_bytes(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // read may return less than a full chunk, so only zero marks the end of the file.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // The reason is saved before close, which may overwrite errno.
      const std::error_code failure(errno, std::system_category());
      ::close(fd);
      return std::unexpected(failure);
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

// Geometry is set only when x or y is given, and the other one then becomes 0. With x = 40 alone
// the object goes to (40, 0) at the default size; with a width alone no geometry is sent and the
// width is not used.
protocol::PlacementRequest placement(const std::optional<std::string>& canvas, std::optional<double> x,
                                     std::optional<double> y, std::optional<double> width,
                                     std::optional<double> height, bool temporary) {
  protocol::PlacementRequest request{.id = protocol::PlacementId::mint(), .transient = temporary};
  if (canvas) request.container = protocol::ObjectId(*canvas);
  if (x || y) {
    request.geometry = protocol::Geometry{.x = x.value_or(0),
                                          .y = y.value_or(0),
                                          .width = width.value_or(default_width),
                                          .height = height.value_or(default_height),
                                          .z = 0,
                                          .rotation = 0};
  }
  return request;
}

// A canvas named by the caller is returned as it is, without asking the host whether it exists.
// Otherwise the view's root is used, and a view without a root is an error.
ToolOutcome<std::string> default_canvas(const Reach& reach, const Speaking& speaking,
                                        const std::optional<std::string>& canvas) {
  if (canvas) return *canvas;
  auto view = reach.read(speaking, {});
  if (!view) return std::unexpected(host_error(view.error()));
  if (!view->root) return std::unexpected(invalid(std::string(texts::no_default_canvas)));
  return view->root->text();
}

// No form is a success holding an empty optional, which leaves the default to the caller. An
// unknown word is an error that lists the known ones.
ToolOutcome<std::optional<protocol::TextForm>> form_word(const std::optional<std::string>& form) {
  if (!form) return std::nullopt;
  if (auto known = word_of<protocol::TextForm>(*form)) return known;
  return std::unexpected(invalid(texts::filled(texts::not_a_form, {*form, word_list<protocol::TextForm>()})));
}

// Judges by the name alone and never opens the file. "shots/Photo.JPG" gives image/jpeg, and
// "a.png/readme" has no extension because only the part after the last slash counts.
std::string media_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension, so ".png" is plain bytes.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return "application/octet-stream";
  // Lowers ASCII letters only, so the result does not depend on the locale.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Builds one op for each relation, leading from the given object to one already in the view. The
// first unknown target or word fails the whole list, and the ops built so far are dropped.
ToolOutcome<std::vector<protocol::WorkspaceOp>> relation_ops(const protocol::ObjectId& object,
                                                             const std::vector<ShowRelation>& relations,
                                                             const protocol::AgentReadView& view) {
  std::vector<protocol::WorkspaceOp> ops;
  ops.reserve(relations.size());
  for (const ShowRelation& relation : relations) {
    // Compared as text, so a target is turned into an ObjectId only once it is known to match an
    // object in the view.
    const bool there = std::any_of(view.objects.begin(), view.objects.end(),
                                   [&](const protocol::ObjectSummary& summary) { return summary.id.text() == relation.object; });
    if (!there) return std::unexpected(invalid(texts::filled(texts::nothing_to_relate_to, {relation.object})));
    protocol::ops::CreateRelation op{.id = protocol::ObjectId::mint(),
                                     .from = object,
                                     .to = protocol::ObjectId(relation.object),
                                     .kind = protocol::RelationKind(relation.kind)};
    auto run = word<protocol::RelationRun>(relation.run, "run");
    if (!run) return std::unexpected(std::move(run.error()));
    auto dash = word<protocol::RelationDash>(relation.dash, "dash");
    if (!dash) return std::unexpected(std::move(dash.error()));
    auto start = word<protocol::RelationHead>(relation.start, "start");
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = word<protocol::RelationHead>(relation.end, "end");
    if (!end) return std::unexpected(std::move(end.error()));
    op.run = *run;
    op.dash = *dash;
    op.start = *start;
    op.end = *end;
    ops.emplace_back(std::move(op));
  }
  return ops;
}

ToolError unknown_kind(std::string_view kind) { return invalid(texts::filled(texts::unknown_kind, {kind})); }

// Cleans up the path by its text alone: the disk is not consulted, and symbolic links are not
// followed. "../img/./a.png" in /work/docs becomes /work/img/a.png. A relative path without a
// working directory is refused.
ToolOutcome<fs::path> absolute_path(std::string_view path, const std::optional<fs::path>& working_directory) {
  fs::path full(path);
  if (!full.is_absolute()) {
    if (!working_directory) return std::unexpected(invalid(texts::filled(texts::relative_without_directory, {path})));
    full = *working_directory / full;
  }
  std::vector<fs::path> kept;
  for (const fs::path& part : full.relative_path()) {
    // An empty part comes from a trailing slash, so "/a/" and "/a" give the same path.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to drop, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path normal = full.root_path();
  for (const fs::path& part : kept) normal /= part;
  return normal;
}

ToolOutcome<protocol::FileContent> file_content(std::string_view path, const std::optional<std::string>& anchor) {
  std::error_code no_directory;
  // This overload reports failure instead of throwing. A missing working directory then matters
  // only if the path is relative.
  fs::path here = fs::current_path(no_directory);
  auto full = absolute_path(path, no_directory ? std::nullopt : std::optional<fs::path>(std::move(here)));
  if (!full) return std::unexpected(std::move(full.error()));
  // The text form replaces bytes that are not UTF-8 and goes into messages and the content; the
  // file itself is opened through full.
  const std::string shown_path = lossy_utf8(full->native());
  const std::string last = full->filename().native();
  const std::string display = is_valid_utf8(last) ? last : lossy_utf8(path);

  auto bytes = file_bytes(*full);
  if (!bytes) return std::unexpected(invalid(texts::filled(texts::cannot_be_read, {shown_path, bytes.error().message()})));

  // A blank anchor counts as none: "  Setup " becomes "Setup", while "   " means the whole file.
  std::optional<std::string> trimmed;
  if (anchor) {
    const std::string_view text = file::unicode_text::trim_white_space(*anchor);
    if (!text.empty()) trimmed = std::string(text);
  }
  // The view passed here points into trimmed, which is why trimmed is moved only afterwards, into
  // the result.
  auto slice = file::resolve(std::move(*bytes), trimmed ? std::optional<std::string_view>(*trimmed) : std::nullopt);
  if (!slice) {
    const file::AnchorNotFound& missing = slice.error();
    // A file without headings gets its own message, since there would be no list of headings to
    // offer.
    if (missing.headings.empty()) {
      return std::unexpected(invalid(texts::filled(texts::no_headings, {missing.anchor, display})));
    }
    return std::unexpected(invalid(texts::filled(texts::no_such_heading, {missing.anchor, display, joined(missing.headings)})));
  }
  return protocol::FileContent{.path = shown_path, .anchor = std::move(trimmed), .hash = std::move(slice->hash)};
}

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools {

using tools::ToolOutcome;

// The id is minted first because the creation op, the relations and the answer all carry it.
ToolOutcome<std::string> WorkspaceTools::workspace_show(const tools::ShowRequest& request) const {
  const Speaking speaking = starting_call();
  const protocol::ObjectId id = protocol::ObjectId::mint();

  // The content, by kind; a picture or a page is stored on the host here,
  // before the canvas and the relations are checked.
  protocol::ObjectContent content;
  const std::string& kind = request.kind;
  // Both words give the same content. Missing text becomes an empty string rather than an error,
  // and a missing form becomes a rectangle.
  if (kind == "text" || kind == "note") {
    auto form = tools::form_word(request.form);
    if (!form) return std::unexpected(std::move(form.error()));
    protocol::TextContent text = protocol::TextContent::markdown(request.text.value_or(""));
    text.fit = request.fit.value_or(false);
    text.form = form->value_or(protocol::TextForm::rectangle);
    content = std::move(text);
  } else if (kind == "code") {
    content = protocol::CodeContent{.text = request.text.value_or(""), .language = request.language};
  } else if (kind == "file") {
    if (!request.path) return std::unexpected(tools::invalid(std::string(tools::texts::file_needs_path)));
    auto file = tools::file_content(*request.path, request.anchor);
    if (!file) return std::unexpected(std::move(file.error()));
    content = std::move(*file);
  } else if (kind == "image") {
    if (!request.path) return std::unexpected(tools::invalid(std::string(tools::texts::image_needs_path)));
    // The path goes to the host as the request gave it, without passing through absolute_path, and
    // the media type comes from its name rather than from the bytes.
    auto blob = reach().put_blob(speaking, tools::media_type_for(*request.path),
                                 protocol::BlobSource::Path{*request.path});
    if (!blob) return std::unexpected(tools::host_error(blob.error()));
    content = protocol::ImageContent{.blob = std::move(*blob), .alt = request.text};
  } else if (kind == "canvas") {
    content = protocol::CanvasContent{};
  } else if (kind == "miniapp") {
    if (!request.html) return std::unexpected(tools::invalid(std::string(tools::texts::miniapp_needs_html)));
    auto blob = reach().put_blob(speaking, "text/html", protocol::BlobSource::Text{*request.html});
    if (!blob) return std::unexpected(tools::host_error(blob.error()));
    content = protocol::MiniAppContent{.blob = std::move(*blob), .version = 1};
  } else {
    // An unknown kind ends the call before a blob is stored or a canvas is looked up.
    return std::unexpected(tools::unknown_kind(kind));
  }

  auto canvas = tools::default_canvas(reach(), speaking, request.canvas);
  if (!canvas) return std::unexpected(std::move(canvas.error()));

  std::vector<protocol::WorkspaceOp> ops;
  // The creation comes first in the batch because the relations after it start from this id.
  ops.emplace_back(protocol::ops::CreateObject{
      .id = id,
      .label = request.label,
      .content = std::move(content),
      .fill = request.fill,
      .placement = tools::placement(*canvas, request.x, request.y, request.width, request.height,
                                    request.temporary.value_or(false)),
  });
  // The view is needed only to check the relation targets, so a request without relations saves
  // this read.
  if (!request.relates_to.empty()) {
    auto view = reach().read(speaking, {});
    if (!view) return std::unexpected(tools::host_error(view.error()));
    auto relations = tools::relation_ops(id, request.relates_to, *view);
    // A bad relation returns before apply_ops, so the object is not created without the relations
    // it was asked to have.
    if (!relations) return std::unexpected(std::move(relations.error()));
    std::move(relations->begin(), relations->end(), std::back_inserter(ops));
  }

  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return json::write(json::Object{{"object_id", id.text()}});
}

}  // namespace corvane::mcp_tools
