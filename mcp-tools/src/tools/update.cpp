/*
 * Changes one object of the workspace on an agent's request. The object is looked up in a freshly
 * read view, its content is decoded, and the next content is built according to the kind it has
 * now. The outcome goes to the host as one batch, and a refusal at an earlier step returns before
 * that batch is sent. The helpers for lookup, decoding and layout report bad input as a
 * ToolOutcome error, which the update passes on unchanged.
 */
#include "corvane/mcp_tools/tools/update.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "corvane/mcp_tools/tools/show.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tools {
namespace {

// The shortest decimal text that reads back as `value`, without exponent.
std::string plain_decimal(double value) {
  // The longest fixed texts come from tiny numbers: a negative one near 2.2e-308 with 17 digits
  // takes about 327 characters, so 400 is enough. Infinity and NaN come out as words, so a refusal
  // can name them too.
  char digits[400];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed);
  return std::string(digits, written.ptr);
}

// A size of the layout: absent, or a finite number above zero.
ToolOutcome<void> size_above_zero(std::string_view name, const std::optional<double>& size) {
  if (!size || (std::isfinite(*size) && *size > 0)) return {};
  return std::unexpected(invalid(texts::filled(texts::not_a_size, {name, plain_decimal(*size)})));
}

}  // namespace

// The result points into `view.objects`, so it holds only while the caller keeps the view alive
// and unchanged. An unknown id is an error, never a null pointer.
ToolOutcome<const protocol::ObjectSummary*> object_in(const protocol::AgentReadView& view,
                                                      const protocol::ObjectId& object) {
  for (const protocol::ObjectSummary& summary : view.objects) {
    if (summary.id == object) return &summary;
  }
  return std::unexpected(invalid(texts::filled(texts::no_object, {object.text()})));
}

ToolOutcome<protocol::ObjectContent> readable_content(const protocol::ObjectSummary& summary) {
  if (!summary.content) return std::unexpected(invalid(std::string(texts::no_readable_content)));
  auto content = json::from_value<protocol::ObjectContent>(*summary.content);
  if (!content) {
    return std::unexpected(invalid(texts::filled(texts::unreadable_content, {summary.id.text(), content.error().message})));
  }
  return std::move(*content);
}

ToolOutcome<protocol::CanvasLayout> into_layout(const LayoutRequest& layout) {
  protocol::CanvasLayout out;
  // An absent overlap and the word "allowed" both leave what a fresh CanvasLayout starts with;
  // another word is refused rather than ignored.
  if (layout.overlap && *layout.overlap == "refused") {
    out.overlap = protocol::Overlap::refused;
  } else if (layout.overlap && *layout.overlap != "allowed") {
    return std::unexpected(invalid(texts::filled(texts::not_an_overlap, {*layout.overlap})));
  }
  // The first bad size in the order width, height, cell ends the check: width 0 with height -1 is
  // refused for the width alone.
  for (const auto& [name, size] : {std::pair{"width", &layout.width}, std::pair{"height", &layout.height},
                                   std::pair{"cell", &layout.cell}}) {
    if (auto checked = size_above_zero(name, *size); !checked) return std::unexpected(std::move(checked.error()));
  }
  out.width = layout.width;
  out.height = layout.height;
  out.cell = layout.cell;
  out.compact = layout.compact.value_or(false);
  return out;
}

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools {

using tools::ToolOutcome;

namespace {

// The content of an object as the view presents it. A text's markdown beside
// its document is the view's rendering of that document for the agent, not a
// stored source: it is left out, so that sending the content back stores the
// card as it was.
ToolOutcome<protocol::ObjectContent> presented_content(const protocol::ObjectSummary& summary) {
  auto content = tools::readable_content(summary);
  if (!content) return content;
  if (auto* text = (*content).edit_if<protocol::TextContent>(); text != nullptr && text->doc) text->text.reset();
  return std::move(*content);
}

}  // namespace

ToolOutcome<std::string> WorkspaceTools::workspace_update(const tools::UpdateRequest& request) const {
  const Speaking speaking = starting_call();
  auto view = reach().read(speaking, {request.object_id});
  if (!view) return std::unexpected(tools::host_error(view.error()));
  auto found = tools::object_in(*view, request.object_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // Points into `view`, which therefore has to stay in scope until the version is read below.
  const protocol::ObjectSummary* summary = *found;
  auto current = presented_content(*summary);
  if (!current) return std::unexpected(std::move(current.error()));

  // The new content, by the current kind; members a kind does not use are
  // ignored. A text whose words change is sent as block edits instead.
  protocol::ObjectContent next = *current;
  std::optional<protocol::ops::EditText> edit;
  if (const auto* text = (*current).get_if<protocol::TextContent>()) {
    auto form = tools::form_word(request.form);
    if (!form) return std::unexpected(std::move(form.error()));
    // Without new words the current content is copied, document included, so a change of fit or
    // form alone keeps the text.
    protocol::TextContent made = request.text ? protocol::TextContent::markdown(*request.text) : *text;
    // Content made from markdown does not know the old card's settings, so fit and form are
    // carried over unless the request names them.
    made.fit = request.fit.value_or(text->fit);
    made.form = form->value_or(text->form);
    if (request.text) {
      const richtext::Document document = text->document();
      // Replacing text that has block ids requires the version the caller worked from. Without
      // block ids a missing version is tolerated, and the one just read becomes the base.
      if (!document.block_ids.empty() && !request.version) {
        return std::unexpected(tools::invalid(std::string(tools::texts::pass_version)));
      }
      std::vector<richtext::TextEdit> edits = document.edits_to(made.document());
      // The edits are tried on the current document first: a failure ends the call before anything
      // is sent, and the result is the document an accompanying UpdateObject will carry.
      auto edited = document.edited(edits);
      if (!edited) return std::unexpected(tools::invalid(std::string(edited.error().message())));
      edit = protocol::ops::EditText{.id = request.object_id,
                                     .base_version = request.version.value_or(summary->version),
                                     .label = std::nullopt,
                                     .edits = std::move(edits),
                                     .group = protocol::BatchId::mint().text()};
      made.doc = std::move(*edited);
      made.text.reset();
    }
    next = std::move(made);
  } else if (const auto* code = (*current).get_if<protocol::CodeContent>()) {
    if (request.text) next = protocol::CodeContent{.text = *request.text, .language = code->language};
  } else if (const auto* file = (*current).get_if<protocol::FileContent>()) {
    // The content is rebuilt from the path even when no anchor is given, so an error from
    // file_content ends any update of a file object, a mere change of label included.
    auto fresh = tools::file_content(file->path, request.anchor ? request.anchor : file->anchor);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    next = std::move(*fresh);
  } else if (const auto* app = (*current).get_if<protocol::MiniAppContent>()) {
    if (request.html) {
      // The blob has to be stored before the batch, because the new content is made from what
      // put_blob returns.
      auto blob = reach().put_blob(speaking, "text/html", protocol::BlobSource::Text{*request.html});
      if (!blob) return std::unexpected(tools::host_error(blob.error()));
      next = app->superseded_by(std::move(*blob));
    }
  } else if (const auto* canvas = (*current).get_if<protocol::CanvasContent>()) {
    if (request.layout) {
      auto layout = tools::into_layout(*request.layout);
      if (!layout) return std::unexpected(std::move(layout.error()));
      // The layout is replaced as a whole and only the emoji is kept: a request with just a width
      // clears an earlier height and cell, and sets compact to false.
      next = protocol::CanvasContent{.emoji = canvas->emoji, .layout = std::move(*layout)};
    }
  }

  std::vector<protocol::WorkspaceOp> ops;
  const bool restyled = request.label || request.fill || request.fit || request.form;
  if (edit) ops.emplace_back(std::move(*edit));
  // New words alone send one EditText. New words with a fill send EditText and then UpdateObject,
  // while a fill alone sends only UpdateObject with the content as it stands.
  if (!edit || restyled) {
    ops.emplace_back(protocol::ops::UpdateObject{
        .id = request.object_id, .content = std::move(next), .label = request.label, .fill = request.fill});
  }
  if (auto applied = reach().apply_ops(speaking, ops); !applied) return std::unexpected(tools::host_error(applied.error()));
  return tools::texts::filled(tools::texts::updated, {request.object_id.text()});
}

}  // namespace corvane::mcp_tools
