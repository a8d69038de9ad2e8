// A line too long to read, answered all the same: `OverLongLine` is fed the
// line's bytes as they pass (the line reader's pieces) and keeps only what
// it needs to answer the request the line held, under that request's id:
// the names of the top-level members as they come and the id's own text,
// a few hundred bytes at most, whatever the line's length. One per line;
// not shared across threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/jsonrpc/message.hpp"

namespace corvane::jsonrpc {

class OverLongLine {
 public:
  // The next bytes of the line, in order.
  void feed(std::string_view piece);

  // The id of the request the line held: one integer or text member "id"
  // at the top level of an object that has a member "method" there too.
  // None for anything else (a batch, a notification, a response, an id
  // written twice or not as JSON writes an id).
  std::optional<Id> id() const;

  // The answer to the line: "the line is longer than {cap} bytes", under the
  // request's id when it has one, else under null.
  Unreadable refusal(std::size_t cap) const;

 private:
  enum class Place { start, key, colon, value, after, none };
  void top_level(char c);

  Place place_ = Place::start;
  int depth_ = 0;  // of objects and arrays; 1 inside the top-level object
  bool in_text_ = false;
  bool escaped_ = false;
  std::string name_;   // the top-level member's name being read, up to a few bytes
  bool long_name_ = false;
  bool in_id_ = false;  // reading the top-level id's value
  std::string id_;      // its text, as written
  int ids_ = 0;
  bool method_ = false;
  bool broken_ = false;  // the id's text was too long or not a scalar
};

}  // namespace corvane::jsonrpc
