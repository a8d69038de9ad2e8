#include "corvane/protocol/content.hpp"

#include <array>
#include <limits>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"

namespace corvane::protocol {

namespace {

// Kind words in the declaration order of the content's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<ObjectContentVariant>> kind_words = {
    "text",   "code",      "file",   "question", "image",
    "attachment", "miniapp", "component_template", "component_instance", "annotation",
    "canvas", "folder",    "ink",    "relation", "group",
};

}  // namespace

ObjectKind ObjectContent::kind() const {
  return ObjectKind(std::string(kind_words[index()]));
}

TextContent TextContent::markdown(std::string_view markdown) {
  TextContent content;
  content.doc = richtext::compile::from_markdown(markdown);
  return content;
}

std::string TextContent::as_markdown() const {
  if (doc) return richtext::serialize::to_markdown(*doc);
  return text.value_or(std::string());
}

richtext::Document TextContent::document() const {
  if (doc) return *doc;
  return richtext::compile::from_markdown(text ? std::string_view(*text) : std::string_view());
}

void TextContent::compile() {
  if (doc) return;
  doc = richtext::compile::from_markdown(text ? std::string_view(*text) : std::string_view());
  text.reset();
}

MiniAppContent MiniAppContent::superseded_by(BlobRef next) && {
  history.push_back(std::move(blob));
  history_modules.push_back(std::move(modules));
  blob = std::move(next);
  modules.clear();
  if (version < std::numeric_limits<std::uint32_t>::max()) ++version;
  return std::move(*this);
}

MiniAppContent MiniAppContent::superseded_by(BlobRef next) const& {
  return MiniAppContent(*this).superseded_by(std::move(next));
}

}  // namespace corvane::protocol
