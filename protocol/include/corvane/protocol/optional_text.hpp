// `OptionalText`: an optional text in one pointer, for record members that
// are mostly absent (an object's paper colour, where a record came from).
// Absent costs eight bytes where a std::optional<std::string> takes forty;
// a present text lives on the heap. Reads like std::optional<std::string>
// and converts to one. Plain value.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

class OptionalText {
 public:
  using value_type = std::string;

  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}                                        // NOLINT: implicit by design
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}  // NOLINT
  OptionalText(const char* text) : OptionalText(std::string(text)) {}           // NOLINT: implicit by design
  OptionalText(std::optional<std::string> text) {                                // NOLINT: implicit by design
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }
  OptionalText(const OptionalText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) *this = OptionalText(other);
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  OptionalText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; requires one.
  const std::string& operator*() const noexcept { return *text_; }
  const std::string* operator->() const noexcept { return text_.get(); }
  const std::string& value() const { return has_value() ? *text_ : throw std::bad_optional_access(); }
  std::string value_or(std::string fallback) const { return has_value() ? *text_ : std::move(fallback); }
  void reset() noexcept { text_.reset(); }
  std::string& emplace(std::string text) {
    text_ = std::make_unique<std::string>(std::move(text));
    return *text_;
  }

  operator std::optional<std::string>() const {  // NOLINT: implicit by design
    return has_value() ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.text_ == *b.text_);
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const OptionalText& a, std::string_view b) noexcept { return a.has_value() && *a.text_ == b; }
  friend bool operator==(const OptionalText& a, const char* b) noexcept { return a == std::string_view(b); }
  friend bool operator==(const OptionalText& a, const std::string& b) noexcept { return a == std::string_view(b); }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
    return b ? a == std::string_view(*b) : !a.has_value();
  }
  friend std::ostream& operator<<(std::ostream& out, const OptionalText& text) {
    return text ? out << '"' << *text << '"' : out << "none";
  }

 private:
  std::unique_ptr<std::string> text_;
};

}  // namespace corvane::protocol

// Read and written by the JSON kit's optional and nullable members as a
// std::optional<std::string> is.
template <>
struct corvane::json::detail::is_optional<corvane::protocol::OptionalText> : std::true_type {};

// null when absent, else the text.
template <>
struct corvane::json::Codec<corvane::protocol::OptionalText> {
  static void write(Writer& w, const corvane::protocol::OptionalText& v) {
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  }
  static Result<corvane::protocol::OptionalText> read(Node v, ReadContext ctx) {
    if (v.is_null()) return corvane::protocol::OptionalText();
    auto text = Codec<std::string>::read(v, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    return corvane::protocol::OptionalText(std::move(*text));
  }
};
