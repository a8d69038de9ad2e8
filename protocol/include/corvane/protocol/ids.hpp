// Typed identifiers of the workspace: each wraps one opaque text string.
// Plain values; minting is safe on any thread (each thread has its own
// generator). Nothing checks prefix, length or alphabet of a given text.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

// Eight characters drawn uniformly from the 33-letter identifier alphabet
// with a cryptographically secure generator, one per thread.
std::string random_suffix();

inline constexpr std::string_view id_alphabet = "abcdefghijkmnopqrstuvwxyz23456789";

// An identifier's text in sixteen bytes: up to fifteen bytes in place, the
// last byte holding their count, or a longer text on the heap (its address
// and size, and a mark in the last byte). Minted identifiers and every form
// this system makes fit in place. Plain value.
class IdText {
 public:
  IdText() noexcept : bytes_{} {}
  explicit IdText(std::string_view text);
  IdText(const IdText& other) : bytes_(other.bytes_) {
    if (on_heap()) hold_copy(other.heap_view());
  }
  IdText(IdText&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = {}; }
  IdText& operator=(const IdText& other) {
    if (this != &other) take(IdText(other));
    return *this;
  }
  IdText& operator=(IdText&& other) noexcept {
    if (this != &other) take(std::move(other));
    return *this;
  }
  ~IdText() {
    if (on_heap()) release();
  }

  std::string_view view() const noexcept {
    if (!on_heap()) return {bytes_.data(), static_cast<unsigned char>(bytes_[kTag])};
    return heap_view();
  }

  // Texts in place, the bytes past them zero, are equal when their sixteen
  // bytes are; a text on the heap is longer than any text in place. The
  // words' comparison is inlined wherever ids are compared (the compiler
  // left it a call in tree walks and scans); only the rare text on the
  // heap is compared out of line.
  [[gnu::always_inline]] friend bool operator==(const IdText& a, const IdText& b) noexcept {
    if (!a.on_heap() && !b.on_heap()) [[likely]] return a.word(0) == b.word(0) && a.word(1) == b.word(1);
    return equal_texts(a, b);
  }
  // Byte-wise order of the texts. Two texts in place order as their sixteen
  // bytes read as two big-endian words: the bytes past a text are zero and
  // its count stands last, so where one text is the other's start the
  // shorter comes first, as it does byte by byte.
  [[gnu::always_inline]] friend std::strong_ordering operator<=>(const IdText& a, const IdText& b) noexcept {
    if (!a.on_heap() && !b.on_heap()) [[likely]] {
      const std::uint64_t a0 = a.big_endian_word(0), b0 = b.big_endian_word(0);
      if (a0 != b0) return a0 <=> b0;
      return a.big_endian_word(1) <=> b.big_endian_word(1);
    }
    return order_of_texts(a, b);
  }

 private:
  static constexpr std::size_t kTag = 15;
  static constexpr char kOnHeap = static_cast<char>(0xff);
  bool on_heap() const noexcept { return bytes_[kTag] == kOnHeap; }
  std::uint64_t word(std::size_t i) const noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes_.data() + 8 * i, sizeof w);
    return w;
  }
  std::uint64_t big_endian_word(std::size_t i) const noexcept {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(word(i));
    return word(i);
  }
  std::string_view heap_view() const noexcept;
  // The comparisons where a text is on the heap, by the texts' bytes.
  static bool equal_texts(const IdText& a, const IdText& b) noexcept;
  static std::strong_ordering order_of_texts(const IdText& a, const IdText& b) noexcept;
  // Holds a copy of `text`, longer than fifteen bytes, on the heap.
  void hold_copy(std::string_view text);
  void release() noexcept;
  // Drops what this held and holds what `other` held, leaving it empty.
  void take(IdText&& other) noexcept {
    if (on_heap()) release();
    bytes_ = other.bytes_;
    other.bytes_ = {};
  }
  // Every byte past a text in place is zero.
  std::array<char, 16> bytes_;
};

// The text of an identifier as a view that also converts to a string and
// joins strings with `+`, so that it reads like the text itself. Valid while
// the identifier it came from is alive and unchanged.
class IdTextView : public std::string_view {
 public:
  constexpr IdTextView() noexcept = default;
  constexpr IdTextView(std::string_view text) noexcept : std::string_view(text) {}  // NOLINT: implicit by design
  operator std::string() const { return std::string(data(), size()); }  // NOLINT: implicit by design
  std::string str() const { return std::string(data(), size()); }
};

inline std::string operator+(const std::string& a, IdTextView b) { return std::string(a).append(b); }
inline std::string operator+(std::string&& a, IdTextView b) { return std::move(a.append(b)); }
inline std::string operator+(IdTextView a, const std::string& b) { return std::string(a).append(b); }
inline std::string operator+(IdTextView a, std::string&& b) { return std::move(b.insert(0, a)); }
inline std::string operator+(const char* a, IdTextView b) { return std::string(a).append(b); }
inline std::string operator+(IdTextView a, const char* b) { return std::string(a).append(b); }
inline std::string operator+(IdTextView a, IdTextView b) { return std::string(a).append(b); }
inline std::string operator+(IdTextView a, char b) { return std::string(a) + b; }
inline std::string operator+(char a, IdTextView b) { return std::string(1, a).append(b); }

template <class Tag>
class Identifier {
 public:
  Identifier() = default;
  explicit Identifier(std::string_view text) : text_(text) {}
  explicit Identifier(const char* text) : text_(std::string_view(text)) {}

  // A fresh identifier: the type's prefix and eight random characters.
  static Identifier mint()
    requires(!Tag::prefix.empty())
  {
    return Identifier(std::string(Tag::prefix) + random_suffix());
  }

  IdTextView text() const noexcept { return text_.view(); }
  bool empty() const noexcept { return text_.view().empty(); }

  // Inlined like the texts' own comparisons, which would otherwise stand
  // behind a call of these.
  [[gnu::always_inline]] friend bool operator==(const Identifier& a, const Identifier& b) noexcept {
    return a.text_ == b.text_;
  }
  [[gnu::always_inline]] friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) noexcept {
    return a.text_ <=> b.text_;  // byte-wise order of the texts
  }

 private:
  IdText text_;
};

struct ProjectIdTag { static constexpr std::string_view name = "ProjectId", prefix = "prj_"; };
struct ObjectIdTag { static constexpr std::string_view name = "ObjectId", prefix = "obj_"; };
struct PlacementIdTag { static constexpr std::string_view name = "PlacementId", prefix = "plc_"; };
struct MachineIdTag { static constexpr std::string_view name = "MachineId", prefix = "mch_"; };
struct BatchIdTag { static constexpr std::string_view name = "BatchId", prefix = "bch_"; };
struct IntentIdTag { static constexpr std::string_view name = "IntentId", prefix = "int_"; };
struct ClaimIdTag { static constexpr std::string_view name = "ClaimId", prefix = "clm_"; };
struct LogIdTag { static constexpr std::string_view name = "LogId", prefix = "log_"; };
struct SessionIdTag { static constexpr std::string_view name = "SessionId", prefix = ""; };
struct BindingIdTag { static constexpr std::string_view name = "BindingId", prefix = ""; };
struct DeviceIdTag { static constexpr std::string_view name = "DeviceId", prefix = ""; };
struct RuntimeIdTag { static constexpr std::string_view name = "RuntimeId", prefix = ""; };
struct SessionHandleTag { static constexpr std::string_view name = "SessionHandle", prefix = ""; };

using ProjectId = Identifier<ProjectIdTag>;
using ObjectId = Identifier<ObjectIdTag>;
using PlacementId = Identifier<PlacementIdTag>;
using MachineId = Identifier<MachineIdTag>;
using BatchId = Identifier<BatchIdTag>;
using IntentId = Identifier<IntentIdTag>;
using ClaimId = Identifier<ClaimIdTag>;
using LogId = Identifier<LogIdTag>;
using SessionId = Identifier<SessionIdTag>;
using BindingId = Identifier<BindingIdTag>;
using DeviceId = Identifier<DeviceIdTag>;
using RuntimeId = Identifier<RuntimeIdTag>;
using SessionHandle = Identifier<SessionHandleTag>;

// The machine that runs the host itself.
inline MachineId host_machine() { return MachineId("mch_host"); }
// The scope of component templates and cross-project events.
inline ProjectId global_project() { return ProjectId("prj_global"); }
// The legacy root container of old logs.
inline ObjectId legacy_root() { return ObjectId("spc_default"); }

// Record readers default a missing machine or log identifier to a fresh one.
inline MachineId default_machine_id() { return MachineId::mint(); }
inline LogId default_log_id() { return LogId::mint(); }

// Text of a quoted, escaped string literal: "a\"b".
std::string debug_quoted(std::string_view text);

// Debug form: the type name, then the quoted text in parentheses.
template <class Tag>
std::string debug(const Identifier<Tag>& id) {
  return std::string(Tag::name) + "(" + protocol::debug_quoted(id.text()) + ")";
}

}  // namespace corvane::protocol

// Every identifier travels as a bare JSON string holding its text.
template <class Tag>
struct corvane::json::StringWrapper<corvane::protocol::Identifier<Tag>> : std::true_type {};

template <class Tag>
struct std::hash<corvane::protocol::Identifier<Tag>> {
  std::size_t operator()(const corvane::protocol::Identifier<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};
