/*
 * Finds the id of a request whose line is too long to keep, so that the refusal can still name it.
 * The line is fed piece by piece through a small state machine that tracks depth, texts and
 * escapes and stores only a short name and a short id. All state lives in members, so a piece may
 * end anywhere, even within an escape. Once the line proves to be no object, or its object closes,
 * the rest is ignored.
 */
#include "corvane/jsonrpc/over_long.hpp"

#include "corvane/json/parse.hpp"

namespace corvane::jsonrpc {
namespace {

// Longer names are neither "id" nor "method"; a longer id is none JSON-RPC
// peers send.
constexpr std::size_t kLongestName = 8;
// Counts bytes of JSON text, quotes included: a 257th byte marks the id as broken.
constexpr std::size_t kLongestId = 256;

bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void OverLongLine::feed(std::string_view piece) {
  for (const char c : piece) {
    if (place_ == Place::none) return;
    if (in_text_) {
      if (depth_ == 1 && place_ == Place::key) {
        if (!escaped_ && c == '"') {
          in_text_ = false;
          place_ = Place::colon;
          continue;
        }
        // An escape in a name makes it none of the two looked for.
        if (c == '\\' || name_.size() >= kLongestName) long_name_ = true;
        if (!long_name_) name_.push_back(c);
        escaped_ = !escaped_ && c == '\\';
        continue;
      }
      if (in_id_) {
        if (id_.size() >= kLongestId) broken_ = true;
        // The closing quote is stored too, and top_level stores the opening one, so that id() can
        // parse the whole as JSON.
        if (!broken_) id_.push_back(c);
      }
      // The byte after a backslash is passed over, so an escaped quote does not end the text.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
      }
      continue;
    }
    if (depth_ == 1) {
      top_level(c);
      continue;
    }
    if (depth_ == 0) {
      // Before the line's first value: it must open an object.
      if (white(c)) continue;
      if (c != '{') {
        place_ = Place::none;
        return;
      }
      depth_ = 1;
      place_ = Place::key;
      continue;
    }
    // Inside a member's value, deeper than the top level.
    if (c == '"') {
      in_text_ = true;
    } else if (c == '{' || c == '[') {
      // Both kinds of bracket share one count: over a member's value [{}] the depth goes from 1 to
      // 2, 3, 2 and back to 1, where top_level takes over again.
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
}

void OverLongLine::top_level(char c) {
  switch (place_) {
    case Place::key:
      if (c == '"') {
        in_text_ = true;
        name_.clear();
        long_name_ = false;
      } else if (!white(c)) {
        place_ = Place::none;
      }
      return;
    case Place::colon:
      if (c == ':') {
        place_ = Place::value;
        in_id_ = !long_name_ && name_ == "id";
        // Counted rather than just noted, because two ids leave no telling which was meant.
        if (in_id_) ++ids_;
        if (!long_name_ && name_ == "method") method_ = true;
      } else if (!white(c)) {
        place_ = Place::none;
      }
      return;
    case Place::value:
    case Place::after:
      if (c == ',') {
        in_id_ = false;
        place_ = Place::key;
        return;
      }
      if (c == '}') {
        in_id_ = false;
        depth_ = 0;
        place_ = Place::none;
        return;
      }
      if (white(c)) return;
      if (in_id_) {
        if (c == '{' || c == '[') broken_ = true;
        if (id_.size() >= kLongestId) broken_ = true;
        if (!broken_) id_.push_back(c);
      }
      if (c == '"') {
        in_text_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      }
      place_ = Place::after;
      return;
    case Place::start:
    case Place::none: return;
  }
}

std::optional<Id> OverLongLine::id() const {
  // No id is given unless a method was seen, so an over-long response is refused with a null id.
  if (!method_ || ids_ != 1 || broken_ || id_.empty()) return std::nullopt;
  auto value = json::parse(id_);
  if (!value) return std::nullopt;
  if (value->is_string()) return Id(value->as_string());
  if (value->kind() == json::Value::Kind::integer) return Id(value->as_int64());
  return std::nullopt;
}

Unreadable OverLongLine::refusal(std::size_t cap) const {
  return Unreadable{id(), Error{parse_error, "the line is longer than " + std::to_string(cap) + " bytes", std::nullopt}};
}

}  // namespace corvane::jsonrpc
