#include "corvane/protocol/content.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <tuple>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"

namespace corvane::protocol {

namespace {

// The kind words, read off the content's JSON declaration so the two never drift.
template <std::size_t... I>
constexpr auto kind_words(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      json::get<I>(json::Tagged<ObjectContent>::variants).text...};
}

constexpr auto words =
    kind_words(std::make_index_sequence<std::variant_size_v<ObjectContentVariant>>{});

}  // namespace

ObjectKind ObjectContent::kind() const { return ObjectKind(std::string(words[index()])); }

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
