// `Document`: a JSON value laid out flat in one block, as typed reading wants it: small
// fixed-size cells and one buffer holding every string and key. A container's elements
// (an object's keys and values, alternately) stand in consecutive cells. `Node` is a
// light view on one value of a document, with the reading half of `Value`'s interface.
//
// A document owns its cells; nodes are plain views, valid while the document is alive and
// unchanged. `ScratchDocument` lends the calling thread a document for one reading; what a
// text of up to 256 KB needs stays with the thread for the next reading, while the buffers
// of a larger text go to one spare kept for the whole process (see `Document::trim`). A
// document may be read from any number of threads while nobody changes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/value.hpp"

namespace corvane::json {

class Document;
class Node;

namespace detail {

// One value: its kind, and a scalar or where its contents are.
struct Cell {
  Value::Kind kind = Value::Kind::null;
  // Bytes of a string, elements of an array, members of an object.
  std::uint32_t size = 0;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
    // Where a string starts in the text buffer, or a container's first cell.
    std::uint64_t at = 0;
  };
};

// Allocates cells without initialising them: the reader sizes a document's cells before
// it fills them, and writing every cell twice would cost as much as the filling.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  // Cells are trivially copyable: their storage holds one as soon as it is written.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using Cells = std::vector<Cell, UninitialisedAllocator<Cell>>;

// The bytes a document's strings and keys stand in. Its storage can change hands with the
// tokenizer's own string buffer, whose strings then need no copy: both are arrays of bytes
// from `new std::uint8_t[]`.
class TextBuffer {
 public:
  const char* data() const { return reinterpret_cast<const char*>(bytes_.get()); }
  char* data() { return reinterpret_cast<char*>(bytes_.get()); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  void clear() { size_ = 0; }
  // Room for `n` bytes in all, keeping the bytes held.
  void reserve(std::size_t n);
  // Sets the size, making room when needed; new bytes are left as they are.
  void resize(std::size_t n) {
    if (n > capacity_) reserve(n);
    size_ = n;
  }
  void append(const char* p, std::size_t n) {
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, 2 * capacity_));
    if (n != 0) std::memcpy(data() + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

  // Trades storage with a byte array of `capacity` bytes; the size becomes `size`.
  void trade(std::unique_ptr<std::uint8_t[]>& bytes, std::size_t& capacity, std::size_t size) {
    bytes_.swap(bytes);
    std::swap(capacity_, capacity);
    size_ = size;
  }
  void swap(TextBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// The elements of an array node.
class ArrayNode {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* doc, const detail::Cell* at) : doc_(doc), at_(at) {}
    Node operator*() const;
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const Document* doc_ = nullptr;
    const detail::Cell* at_ = nullptr;
  };
  using const_iterator = iterator;

  ArrayNode(const Document* doc, const detail::Cell* first, std::size_t size)
      : doc_(doc), first_(first), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Node operator[](std::size_t i) const;
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, first_ + size_}; }
  // The elements from position `first` on (`first` <= size()).
  ArrayNode from(std::size_t first) const { return {doc_, first_ + first, size_ - first}; }

 private:
  const Document* doc_;
  const detail::Cell* first_;
  std::size_t size_;
};

// The members of an object node, in the order they were read.
class ObjectNode {
 public:
  struct Member;
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* doc, const detail::Cell* at) : doc_(doc), at_(at) {}
    Member operator*() const;
    iterator& operator++() {
      at_ += 2;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      at_ += 2;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const Document* doc_ = nullptr;
    const detail::Cell* at_ = nullptr;  // the member's key cell; its value follows
  };
  using const_iterator = iterator;

  ObjectNode() = default;
  ObjectNode(const Document* doc, const detail::Cell* first, std::size_t size)
      : doc_(doc), first_(first), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, first_ + 2 * size_}; }
  // The value under `key`, if any (the first one, were a key given twice).
  std::optional<Node> find(std::string_view key) const;
  bool contains(std::string_view key) const;

 private:
  const Document* doc_ = nullptr;
  const detail::Cell* first_ = nullptr;
  std::size_t size_ = 0;
};

class Node {
 public:
  using Kind = Value::Kind;

  Node(const Document* doc, const detail::Cell* cell) : doc_(doc), cell_(cell) {}

  Kind kind() const { return cell_->kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  // A JSON integer, signed or unsigned.
  bool is_integer() const { return kind() == Kind::integer || kind() == Kind::unsigned_integer; }
  bool is_double() const { return kind() == Kind::floating; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return cell_->boolean; }
  std::int64_t as_int64() const { return cell_->integer; }
  std::uint64_t as_uint64() const { return cell_->unsigned_integer; }
  double as_double() const { return cell_->floating; }
  std::string_view as_string() const;
  ArrayNode as_array() const;
  ObjectNode as_object() const;

  // The value under `key` when this is an object holding it.
  std::optional<Node> find(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    return as_object().find(key);
  }

  // A copy of this value that owns its contents.
  Value to_value() const;
  // Codecs written against `Value` still read nodes, through a copy.
  operator Value() const { return to_value(); }

 private:
  const Document* doc_;
  const detail::Cell* cell_;
};

struct ObjectNode::Member {
  std::string_view key;
  Node value;
};

class Document {
 public:
  Document() = default;
  // Nodes stay valid when a document moves; they never see a copy.
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document's value: null until something was read or assigned.
  Node root() const { return {this, &root_}; }

  // Lays `v` out in this document, replacing what it held.
  void assign(const Value& v);
  // Forgets the value, keeping the capacity.
  void clear();
  // Bytes of memory the document holds, used or not.
  std::size_t capacity_bytes() const { return cells_.capacity() * sizeof(detail::Cell) + text_.capacity(); }
  // Gives back capacity beyond what reading texts of up to 256 KB needs. The buffers of a
  // larger text (up to 64 MB) become the process's spare, for the next large text read on
  // any thread; beyond that they are freed.
  void trim();

 private:
  friend class Node;
  friend class ArrayNode;
  friend class ObjectNode;
  friend class DocumentBuilder;
  friend class TokenReader;

  detail::Cell laid_out(const Value& v);
  // Clears the document and makes room for reading a text of `text_size` bytes whose
  // strings take `text_bytes`, taking the process's spare buffers for a large one.
  void prepare(std::size_t text_size, std::size_t text_bytes);

  detail::Cells cells_;
  detail::TextBuffer text_;  // every string and key
  detail::Cell root_;
};

// A document lent to this thread for one reading. When the lease ends the document is
// cleared and trimmed (`Document::trim`): it keeps what texts of up to 256 KB need for the
// next reading on this thread. Leases nest (a reading may start another). Not copyable;
// use on the thread that made it.
class ScratchDocument {
 public:
  ScratchDocument();
  ~ScratchDocument();
  ScratchDocument(const ScratchDocument&) = delete;
  ScratchDocument& operator=(const ScratchDocument&) = delete;

  Document& operator*() const { return *doc_; }
  Document* operator->() const { return doc_; }

 private:
  Document* doc_;
};

namespace detail {
// Bytes held by this thread's scratch documents.
std::size_t scratch_document_bytes();
// Bytes of the process's spare document buffers; freeing them.
std::size_t spare_document_bytes();
void release_spare_document();
}  // namespace detail

inline Node ArrayNode::iterator::operator*() const { return {doc_, at_}; }
inline Node ArrayNode::operator[](std::size_t i) const { return {doc_, first_ + i}; }

inline std::string_view Node::as_string() const {
  return {doc_->text_.data() + cell_->at, cell_->size};
}
inline ArrayNode Node::as_array() const {
  return {doc_, doc_->cells_.data() + cell_->at, cell_->size};
}
inline ObjectNode Node::as_object() const {
  return {doc_, doc_->cells_.data() + cell_->at, cell_->size};
}

inline bool ObjectNode::contains(std::string_view key) const { return find(key).has_value(); }

inline ObjectNode::Member ObjectNode::iterator::operator*() const {
  return {std::string_view(doc_->text_.data() + at_->at, at_->size), Node(doc_, at_ + 1)};
}

}  // namespace corvane::json
