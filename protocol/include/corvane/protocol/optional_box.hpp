// `OptionalBox<T>`: an optional value in one pointer, for record members that
// are mostly absent (an object's paper colour, where a record came from, the
// file an object reference names). Absent costs eight bytes where a
// std::optional<T> takes T's room and more; a present value lives on the
// heap. Reads like std::optional<T>, compares by value and converts to one.
// Plain value: a copy holds a copy of the value. `OptionalText` is the one
// of a text.
#pragma once

#include <compare>
#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

template <class T>
class OptionalBox;

namespace detail {

template <class U>
inline constexpr bool is_optional_form = false;
template <class U>
inline constexpr bool is_optional_form<std::optional<U>> = true;
template <class U>
inline constexpr bool is_optional_form<OptionalBox<U>> = true;

// What an OptionalBox<T> is made from or compared with as a value of T.
template <class U>
concept value_form = !is_optional_form<std::remove_cvref_t<U>> &&
                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>;

}  // namespace detail

template <class T>
class OptionalBox {
 public:
  using value_type = T;

  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}  // NOLINT: implicit by design
  template <detail::value_form U = T>
    requires std::constructible_from<T, U&&>
  OptionalBox(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design
  OptionalBox(const std::optional<T>& value) {  // NOLINT: implicit by design
    if (value) value_ = std::make_unique<T>(*value);
  }
  OptionalBox(std::optional<T>&& value) {  // NOLINT: implicit by design
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }
  OptionalBox(const OptionalBox& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) *this = OptionalBox(other);
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value; requires one.
  const T& operator*() const noexcept { return *value_; }
  T& operator*() noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }
  const T& value() const { return has_value() ? *value_ : throw std::bad_optional_access(); }
  template <class U>
  T value_or(U&& fallback) const {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() noexcept { value_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    value_ = std::make_unique<T>(std::forward<A>(args)...);
    return *value_;
  }

  operator std::optional<T>() const {  // NOLINT: implicit by design
    return has_value() ? std::optional<T>(*value_) : std::nullopt;
  }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.value_ == *b.value_);
  }
  friend bool operator==(const OptionalBox& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const OptionalBox& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.value_ == *b);
  }
  friend bool operator==(const OptionalBox& a, const T& b) { return a.has_value() && *a.value_ == b; }
  // A text also compares with what reads as text.
  template <detail::value_form U>
    requires(std::is_same_v<T, std::string> && !std::is_same_v<U, std::string> &&
             std::is_convertible_v<const U&, std::string_view>)
  friend bool operator==(const OptionalBox& a, const U& b) {
    return a.has_value() && std::string_view(*a.value_) == std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& out, const OptionalBox& box)
    requires requires(std::ostream& o, const T& v) { o << v; }
  {
    if (!box) return out << "none";
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return out << '"' << *box << '"';
    return out << *box;
  }

 private:
  std::unique_ptr<T> value_;
};

using OptionalText = OptionalBox<std::string>;

}  // namespace corvane::protocol

// Read and written by the JSON kit's optional and nullable members as a
// std::optional<T> is.
template <class T>
struct corvane::json::detail::is_optional<corvane::protocol::OptionalBox<T>> : std::true_type {};

// null when absent, else the value.
template <class T>
struct corvane::json::Codec<corvane::protocol::OptionalBox<T>> {
  static void write(Writer& w, const corvane::protocol::OptionalBox<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Result<corvane::protocol::OptionalBox<T>> read(Node v, ReadContext ctx) {
    if (v.is_null()) return corvane::protocol::OptionalBox<T>();
    auto value = Codec<T>::read(v, ctx);
    if (!value) return std::unexpected(std::move(value.error()));
    return corvane::protocol::OptionalBox<T>(std::move(*value));
  }
};
