#include "corvane/json/document.hpp"

#include <memory>

namespace corvane::json {

namespace {

// Capacity a scratch document keeps between readings: enough for a checkpoint of some
// 20 MB, so that opening projects one after another does not map fresh memory each time.
constexpr std::size_t kept_cells = std::size_t(1) << 22;
constexpr std::size_t kept_text = std::size_t(24) << 20;

}  // namespace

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
  if (cells_.capacity() > kept_cells) std::vector<detail::Cell>().swap(cells_);
  if (text_.capacity() > kept_text) std::string().swap(text_);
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
      text_ += v.as_string();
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
        text_ += k;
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
