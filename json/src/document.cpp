#include "corvane/json/document.hpp"

#include <memory>
#include <mutex>

namespace corvane::json {

namespace {

// Capacity a document keeps when trimmed: what a text of 256 KB needs, so that messages
// and records read without allocating, while a thread that read a large checkpoint does
// not hold on to its memory.
constexpr std::size_t kept_text = std::size_t(256) << 10;
constexpr std::size_t kept_cells = kept_text / 4 + 16;

// Buffers grown for texts up to this size are kept once for the whole process, so that
// reading large texts one after another (replay, projects opened in turn) does not map
// fresh memory each time; fresh memory costs more than the reading itself.
constexpr std::size_t spare_text = std::size_t(64) << 20;
// The strings of such a text take up to 5/3 of its size, as the tokenizer lays them out.
constexpr std::size_t spare_strings = spare_text / 3 * 5 + (std::size_t(64) << 10);

struct Spare {
  std::mutex mutex;
  detail::Cells cells;
  detail::TextBuffer text;
};

Spare& spare() {
  static Spare s;
  return s;
}

std::size_t cells_for(std::size_t text_size) { return text_size / 4 + 16; }

}  // namespace

void detail::TextBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = n;
}

std::optional<Node> ObjectNode::find(std::string_view key) const {
  for (const Member m : *this) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

Value Node::to_value() const {
  switch (kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(as_bool());
    case Kind::integer: return Value(as_int64());
    case Kind::unsigned_integer: return Value(as_uint64());
    case Kind::floating: return Value(as_double());
    case Kind::string: return Value(as_string());
    case Kind::array: {
      Array out;
      out.reserve(cell_->size);
      for (const Node e : as_array()) out.push_back(e.to_value());
      return Value(std::move(out));
    }
    case Kind::object: {
      Object out;
      out.reserve(cell_->size);
      for (const auto& [k, v] : as_object()) out.emplace(std::string(k), v.to_value());
      return Value(std::move(out));
    }
  }
  return Value();
}

void Document::assign(const Value& v) {
  clear();
  root_ = laid_out(v);
}

void Document::clear() {
  cells_.clear();
  text_.clear();
  root_ = detail::Cell{};
}

void Document::trim() {
  if (cells_.capacity() <= kept_cells && text_.capacity() <= kept_text) return;
  detail::Cells cells;
  detail::TextBuffer text;
  cells.swap(cells_);
  text.swap(text_);
  if (text.capacity() <= spare_strings && cells.capacity() <= cells_for(spare_text)) {
    Spare& s = spare();
    const std::lock_guard lock(s.mutex);
    // The larger buffers stay; the others are freed below, outside the lock.
    if (cells.capacity() > s.cells.capacity()) s.cells.swap(cells);
    if (text.capacity() > s.text.capacity()) s.text.swap(text);
  }
}

// Room for the text's strings and for a cell every four bytes, about what JSON written by
// the kit needs, so a large text is rarely copied while it is laid out.
void Document::prepare(std::size_t text_size, std::size_t text_bytes) {
  const std::size_t cells = cells_for(text_size);
  clear();
  // A small text after a large one: the large buffers go back first, so that the text
  // buffer this document trades with the thread's tokenizer stays small.
  if (text_bytes <= kept_text && cells <= kept_cells) trim();
  if ((text_bytes > kept_text || cells > kept_cells) &&
      (text_.capacity() < text_bytes || cells_.capacity() < cells)) {
    Spare& s = spare();
    const std::lock_guard lock(s.mutex);
    if (s.cells.capacity() > cells_.capacity()) s.cells.swap(cells_);
    if (s.text.capacity() > text_.capacity()) s.text.swap(text_);
  }
  text_.reserve(text_bytes);
  cells_.reserve(cells);
}

detail::Cell Document::laid_out(const Value& v) {
  detail::Cell cell;
  cell.kind = v.kind();
  switch (v.kind()) {
    case Value::Kind::null: break;
    case Value::Kind::boolean: cell.boolean = v.as_bool(); break;
    case Value::Kind::integer: cell.integer = v.as_int64(); break;
    case Value::Kind::unsigned_integer: cell.unsigned_integer = v.as_uint64(); break;
    case Value::Kind::floating: cell.floating = v.as_double(); break;
    case Value::Kind::string:
      cell.at = text_.size();
      cell.size = static_cast<std::uint32_t>(v.as_string().size());
      text_.append(v.as_string());
      break;
    case Value::Kind::array: {
      const Array& elements = v.as_array();
      const std::size_t first = cells_.size();
      cells_.resize(first + elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) {
        const detail::Cell e = laid_out(elements[i]);
        cells_[first + i] = e;
      }
      cell.at = first;
      cell.size = static_cast<std::uint32_t>(elements.size());
      break;
    }
    case Value::Kind::object: {
      const Object& members = v.as_object();
      const std::size_t first = cells_.size();
      cells_.resize(first + 2 * members.size());
      std::size_t i = first;
      for (const auto& [k, e] : members) {
        detail::Cell key;
        key.kind = Value::Kind::string;
        key.at = text_.size();
        key.size = static_cast<std::uint32_t>(k.size());
        text_.append(k);
        cells_[i++] = key;
        const detail::Cell value = laid_out(e);
        cells_[i++] = value;
      }
      cell.at = first;
      cell.size = static_cast<std::uint32_t>(members.size());
      break;
    }
  }
  return cell;
}

namespace {

// The documents lent on this thread: the first `used` are out on lease.
struct ScratchPool {
  std::vector<std::unique_ptr<Document>> documents;
  std::size_t used = 0;
};

ScratchPool& scratch_pool() {
  thread_local ScratchPool pool;
  return pool;
}

}  // namespace

std::size_t detail::scratch_document_bytes() {
  std::size_t bytes = 0;
  for (const auto& doc : scratch_pool().documents) bytes += doc->capacity_bytes();
  return bytes;
}

std::size_t detail::spare_document_bytes() {
  Spare& s = spare();
  const std::lock_guard lock(s.mutex);
  return s.cells.capacity() * sizeof(detail::Cell) + s.text.capacity();
}

void detail::release_spare_document() {
  detail::Cells cells;
  detail::TextBuffer text;
  {
    Spare& s = spare();
    const std::lock_guard lock(s.mutex);
    cells.swap(s.cells);
    text.swap(s.text);
  }
}

ScratchDocument::ScratchDocument() {
  ScratchPool& pool = scratch_pool();
  if (pool.used == pool.documents.size()) pool.documents.push_back(std::make_unique<Document>());
  doc_ = pool.documents[pool.used++].get();
}

ScratchDocument::~ScratchDocument() {
  doc_->clear();
  doc_->trim();
  --scratch_pool().used;
}

}  // namespace corvane::json
