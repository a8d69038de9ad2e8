// A person's JSON file held as its own text beside its value, so that an
// edit rewrites only what it changes: every object member and array element
// whose value the edit keeps keeps its bytes (layout, number spelling,
// escapes), members the edit adds are written in the file's own indentation,
// and removing what an edit added gives the text back byte for byte. A plain
// value; safe to read from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::adapter_claude {

class JsonText {
 public:
  // The empty object, with no text yet.
  JsonText();

  // Reads a text. One that is empty or white space only reads as the empty
  // object. The error is the strict reader's.
  static json::Result<JsonText> parse(std::string text);

  const json::Value& value() const { return value_; }
  const std::string& text() const { return text_; }

  // The text that holds `now` instead of this value. Parts whose value is
  // unchanged are copied; a changed object or array keeps the separators and
  // layout of what stays in it; what is new is written pretty, in the
  // indentation and line ending the text uses (two spaces and a line feed
  // when it shows none), at its depth.
  // The bytes before and after the value stay; a text that was empty gets a
  // pretty text and a final line feed. The result always reads back as
  // `now`.
  std::string edited(const json::Value& now) const;

 private:
  // Where one value lies in the text, with the items of an array or object.
  struct Item;
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Item> items;
  };
  struct Item {
    std::size_t begin = 0;  // the key's quotation mark for a member, else the value's start
    Piece value;
  };

  void emit(const json::Value& was, const Piece& piece, const json::Value& now, int depth, std::string& out) const;
  bool emit_object(const json::Value& was, const Piece& piece, const json::Value& now, int depth,
                   std::string& out) const;
  bool emit_array(const json::Value& was, const Piece& piece, const json::Value& now, int depth,
                  std::string& out) const;
  // Joins the items of a changed container: each pair (old item index or
  // none, its new text) in order.
  void join(const Piece& piece, const std::vector<std::pair<std::size_t, std::string>>& items, char open,
            char close, std::string& out) const;
  std::string fresh(const json::Value& value, int depth) const;
  std::string_view between(std::size_t from, std::size_t to) const { return std::string_view(text_).substr(from, to - from); }

  std::string text_;
  json::Value value_;
  Piece root_;
  bool blank_ = true;   // the text held no value
  std::string indent_;  // one level of the text's indentation
  std::string newline_ = "\n";  // the text's line ending
};

}  // namespace corvane::adapter_claude
