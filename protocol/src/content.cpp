/*
 * Keeps an object's content in a reference-counted box and names its kind by the address of a word
 * in a shared table. The table follows the order of the content variant, so a content's index
 * leads straight to its kind word. Default text content needs no box. Text is held as markdown or
 * as a compiled document, which wins when present, and mini app content moves its current blob
 * into a history when a new one replaces it.
 */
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
      json::get<I>(json::Tagged<ContentKinds>::variants).text...};
}

constexpr auto words =
    kind_words(std::make_index_sequence<std::variant_size_v<ObjectContentVariant>>{});

// The kind words, then the empty word, as the strings every kind naming one
// of them points at.
const std::array<std::string, words.size() + 1>& shared_words() {
  // Built once on first use and constant from then on, because kinds store addresses of its
  // strings.
  static const auto table = [] {
    std::array<std::string, words.size() + 1> strings;
    for (std::size_t i = 0; i < words.size(); ++i) strings[i] = std::string(words[i]);
    return strings;
  }();
  return table;
}

}  // namespace

ObjectKind::ObjectKind() noexcept : word_(reinterpret_cast<std::uintptr_t>(&shared_words().back())) {}

ObjectKind::ObjectKind(std::string word) {
  // A word in the table, the empty one included, is shared; any other word goes to `own`.
  for (const std::string& shared : shared_words()) {
    if (shared == word) {
      word_ = reinterpret_cast<std::uintptr_t>(&shared);
      return;
    }
  }
  word_ = own(word);
}

ObjectContent::ObjectContent(ContentKinds kinds) {
  // Content equal to a default `TextContent` returns before a box is allocated.
  if (kinds.index() == 0 && std::get<0>(kinds) == TextContent{}) return;
  std::visit([&](auto&& record) { box_ = new Held<std::decay_t<decltype(record)>>(std::move(record)); },
             static_cast<ObjectContentVariant&&>(kinds));
}

const TextContent& ObjectContent::empty_text() {
  static const TextContent empty;
  return empty;
}

void ObjectContent::release(Box* box) noexcept {
  // A count of one is ours alone: nobody else can add to it.
  if (box == nullptr || (box->refs.load(std::memory_order_acquire) != 1 &&
                         box->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)) {
    return;
  }
  // The stored index recovers the concrete record type, so the delete runs on the type that was
  // allocated.
  json::detail::visit_index<kinds>(box->index, [&](auto i) {
    using C = std::variant_alternative_t<i, ObjectContentVariant>;
    delete static_cast<Held<C>*>(box);
  });
}

ContentKinds ObjectContent::kinds_value() const {
  return visit([](const auto& record) { return ContentKinds(record); });
}

bool operator==(const ObjectContent& a, const ObjectContent& b) {
  if (a.box_ == b.box_) return true;
  // The kinds must match before `get` below asks `b` for the type of the record in `a`.
  if (a.index() != b.index()) return false;
  return a.visit([&](const auto& record) { return record == b.get<std::decay_t<decltype(record)>>(); });
}

ObjectKind ObjectContent::kind() const {
  ObjectKind kind;
  kind.word_ = reinterpret_cast<std::uintptr_t>(&shared_words()[index()]);
  return kind;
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

// Without a stored document this compiles on each call and keeps nothing; `compile` stores the
// result.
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
  // A moved-from list has no promised contents, so it is cleared for the new blob. The old blob
  // and its modules were pushed together, one to each history.
  modules.clear();
  // The version stays at 4294967295 once there rather than wrapping to 0.
  if (version < std::numeric_limits<std::uint32_t>::max()) ++version;
  return std::move(*this);
}

MiniAppContent MiniAppContent::superseded_by(BlobRef next) const& {
  return MiniAppContent(*this).superseded_by(std::move(next));
}

}  // namespace corvane::protocol
