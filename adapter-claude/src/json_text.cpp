/*
 * Edits JSON text while leaving untouched parts byte for byte as they were, spacing included.
 * parse keeps the text, its value and a tree of offsets that Scanner makes; edited then walks the
 * old value, the new value and the offsets together, copying what is equal and writing afresh what
 * is not. Offsets and value must describe the same text, which is why only parse sets them.
 */
#include "corvane/adapter_claude/json_text.hpp"

#include <algorithm>
#include <limits>

namespace corvane::adapter_claude {

namespace {

// Stands in place of an old index for an item that has no counterpart in the old text.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where each value of a text the strict reader accepted lies.
class Scanner {
 public:
  // The text must already have parsed as valid JSON: inside brackets and strings the scanner reads
  // on without checking for the end.
  explicit Scanner(std::string_view text) : text_(text) {}

  // Records half-open offsets and recurses into containers. For {"a": 1} the object spans 0 to 8,
  // its item begins at 1 with the key, and the value spans 6 to 7. In an array an item begins
  // where its value does.
  template <class Piece, class Item>
  Piece value() {
    skip_space();
    Piece piece;
    piece.begin = at_;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      skip_space();
      while (text_[at_] != close) {
        Item item;
        item.begin = at_;
        if (c == '{') {
          skip_string();
          skip_space();
          ++at_;  // the colon
        }
        item.value = value<Piece, Item>();
        piece.items.push_back(std::move(item));
        skip_space();
        if (text_[at_] == ',') {
          ++at_;
          skip_space();
        }
      }
      ++at_;
    } else if (c == '"') {
      skip_string();
    } else {
      // The size check is needed here because a number or word at the top level may run to the
      // very end of the text.
      while (at_ < text_.size() && !is_json_space(text_[at_]) && text_[at_] != ',' && text_[at_] != ']' &&
             text_[at_] != '}') {
        ++at_;
      }
    }
    piece.end = at_;
    return piece;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }
  void skip_string() {
    // Past the opening quote, a backslash skips two characters, so an escaped quote does not end
    // the string.
    ++at_;
    while (text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The run of spaces or tabs that begins the first indented line.
std::string indentation_of(std::string_view text) {
  for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
       newline = text.find('\n', newline + 1)) {
    std::size_t end = newline + 1;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    // Lines that are blank or hold only white space are passed over, as they say nothing about the
    // indentation in use.
    if (end > newline + 1 && end < text.size() && !is_json_space(text[end])) {
      return std::string(text.substr(newline + 1, end - newline - 1));
    }
  }
  return "  ";
}

}  // namespace

JsonText::JsonText() : value_(json::Object{}), indent_("  ") {}

json::Result<JsonText> JsonText::parse(std::string text) {
  JsonText out;
  // Empty or all-blank text is accepted as an empty object rather than reported as an error, and
  // edited then writes a whole new text.
  if (std::ranges::all_of(text, is_json_space)) {
    out.text_ = std::move(text);
    return out;
  }
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  out.value_ = std::move(*value);
  // Pieces hold offsets and not pointers, so they remain valid when the string is moved into text_
  // further down.
  out.root_ = Scanner(text).value<Piece, Item>();
  out.indent_ = indentation_of(text);
  // The first line break decides the style for all newly written lines.
  if (const std::size_t newline = text.find('\n'); newline != std::string::npos && newline > 0 && text[newline - 1] == '\r') {
    out.newline_ = "\r\n";
  }
  out.text_ = std::move(text);
  out.blank_ = false;
  return out;
}

std::string JsonText::edited(const json::Value& now) const {
  if (blank_) return fresh(now, 0) + newline_;
  // Whatever surrounds the root value is copied as it is. The stored text does not change, so each
  // call starts again from the text that was parsed.
  std::string out(between(0, root_.begin));
  emit(value_, root_, now, 0, out);
  out += between(root_.end, text_.size());
  // Never expected to differ; a whole new text is then the safe answer.
  if (const auto back = json::parse(out); !back || *back != now) {
    return std::string(between(0, root_.begin)) + fresh(now, 0) + std::string(between(root_.end, text_.size()));
  }
  return out;
}

void JsonText::emit(const json::Value& was, const Piece& piece, const json::Value& now, int depth,
                    std::string& out) const {
  if (was == now) {
    out += between(piece.begin, piece.end);
    return;
  }
  // emit_object and emit_array append to `out` only in their final join, so a false result leaves
  // nothing half written before the fallback to fresh.
  if (was.is_object() && now.is_object() && emit_object(was, piece, now, depth, out)) return;
  if (was.is_array() && now.is_array() && emit_array(was, piece, now, depth, out)) return;
  out += fresh(now, depth);
}

bool JsonText::emit_object(const json::Value& was, const Piece& piece, const json::Value& now, int depth,
                           std::string& out) const {
  const auto& old_members = was.as_object().members();
  const auto& new_members = now.as_object().members();
  // join measures spacing from the first and last old items and needs at least one, so an empty
  // side is written anew.
  if (old_members.empty() || new_members.empty()) return false;
  std::vector<std::pair<std::size_t, std::string>> items;
  std::size_t last = 0;
  bool any = false;
  for (const auto& [key, value] : new_members) {
    const auto found = std::ranges::find(old_members, key, &json::Object::Member::first);
    if (found == old_members.end()) {
      items.emplace_back(kNone, json::write(json::Value(key)) + ": " + fresh(value, depth + 1));
      continue;
    }
    // The index serves both the old members and the scanned items, so the two must agree one for
    // one. With old members a, b, c and new ones b, a, the step from index 1 back to 0 gives up on
    // keeping the layout.
    const auto i = static_cast<std::size_t>(found - old_members.begin());
    // Members that stay keep their order; anything else is written anew.
    if (any && i <= last) return false;
    any = true;
    last = i;
    const Item& item = piece.items[i];
    // Copies the key, the colon and the spacing between them as they stood; only the value may
    // change. A removed member is simply never visited.
    std::string text(between(item.begin, item.value.begin));
    emit(found->second, item.value, value, depth + 1, text);
    items.emplace_back(i, std::move(text));
  }
  join(piece, items, '{', '}', out);
  return true;
}

bool JsonText::emit_array(const json::Value& was, const Piece& piece, const json::Value& now, int depth,
                          std::string& out) const {
  const auto& old_items = was.as_array();
  const auto& new_items = now.as_array();
  if (old_items.empty() || new_items.empty()) return false;
  // Elements are matched in order: equal ones stay, one that appears later
  // on the other side marks a removal or an insertion, and any other pair
  // is one element changed where it stands.
  std::vector<std::pair<std::size_t, std::string>> items;
  std::size_t i = 0;
  for (std::size_t j = 0; j < new_items.size();) {
    if (i < old_items.size() && old_items[i] == new_items[j]) {
      items.emplace_back(i, std::string(between(piece.items[i].begin, piece.items[i].value.end)));
      ++i;
      ++j;
      continue;
    }
    const auto later_old = std::find(old_items.begin() + static_cast<std::ptrdiff_t>(std::min(i, old_items.size())),
                                     old_items.end(), new_items[j]);
    // From [1,2,3] to [1,3], 3 is found further on in the old array, so i jumps over 2 while j
    // stays; the next round then takes the equal branch.
    if (later_old != old_items.end()) {
      i = static_cast<std::size_t>(later_old - old_items.begin());
      continue;
    }
    // From [1,3] to [1,2,3], the old 3 still appears later in the new array, so 2 is an insertion
    // and i waits. From [1,2] to [1,5] neither appears later, so 2 is edited into 5 in place.
    const bool old_comes_later =
        i < old_items.size() &&
        std::find(new_items.begin() + static_cast<std::ptrdiff_t>(j) + 1, new_items.end(), old_items[i]) !=
            new_items.end();
    if (i < old_items.size() && !old_comes_later) {
      std::string text;
      emit(old_items[i], piece.items[i].value, new_items[j], depth + 1, text);
      items.emplace_back(i, std::move(text));
      ++i;
    } else {
      items.emplace_back(kNone, fresh(new_items[j], depth + 1));
    }
    ++j;
  }
  join(piece, items, '[', ']', out);
  return true;
}

// Puts items back between the old brackets. Both `items` and the old piece must have at least one
// entry.
void JsonText::join(const Piece& piece, const std::vector<std::pair<std::size_t, std::string>>& items, char open,
                    char close, std::string& out) const {
  const std::vector<Item>& old = piece.items;
  const std::string_view opening = between(piece.begin + 1, old.front().begin);
  const std::string_view closing = between(old.back().value.end, piece.end - 1);
  // What separates an item that was not there from its neighbour: the text's
  // own separator between its last two items, or one like its opening.
  const std::string usual = old.size() >= 2 ? std::string(between(old[old.size() - 2].value.end, old.back().begin))
                                            : "," + std::string(opening);
  out += open;
  out += opening;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) {
      const std::size_t before = items[k - 1].first;
      // Two kept items use the separator that followed the first of them in the old text, even if
      // items between them were removed.
      if (before != kNone && items[k].first != kNone && before + 1 < old.size()) {
        out += between(old[before].value.end, old[before + 1].begin);
      } else {
        out += usual;
      }
    }
    out += items[k].second;
  }
  out += closing;
  out += close;
}

// Writes a value in the file's own style. The first line gets no indentation, since the caller has
// already placed its start.
std::string JsonText::fresh(const json::Value& value, int depth) const {
  const std::string pretty = json::write(value, json::Style::pretty);
  std::string out;
  out.reserve(pretty.size());
  // Strings hold no raw line break: each one the writer put is followed by
  // its indentation, two spaces a level.
  for (std::size_t k = 0; k < pretty.size(); ++k) {
    if (pretty[k] != '\n') {
      out += pretty[k];
      continue;
    }
    out += newline_;
    std::size_t spaces = 0;
    while (k + 1 + spaces < pretty.size() && pretty[k + 1 + spaces] == ' ') ++spaces;
    // At depth 1, a line the writer indented by four spaces gets 1 + 4/2 = 3 units of the file's
    // own indentation.
    for (std::size_t level = 0; level < static_cast<std::size_t>(depth) + spaces / 2; ++level) out += indent_;
    k += spaces;
  }
  return out;
}

}  // namespace corvane::adapter_claude
