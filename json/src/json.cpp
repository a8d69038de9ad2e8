#include "corvane/json/json.hpp"

#include <memory>
#include <vector>

namespace corvane::json {

std::string write(const Value& v, Style style) { return to_text(v, style); }

namespace detail {

namespace {

// Capacity an output buffer keeps between writings; a larger text takes the buffer.
constexpr std::size_t kept_text = std::size_t(256) << 10;

// The output buffers of this thread: the first `used` are out on lease.
struct TextPool {
  std::vector<std::unique_ptr<std::string>> texts;
  std::size_t used = 0;
};

TextPool& text_pool() {
  thread_local TextPool pool;
  return pool;
}

}  // namespace

ScratchText::ScratchText() {
  TextPool& pool = text_pool();
  if (pool.used == pool.texts.size()) pool.texts.push_back(std::make_unique<std::string>());
  text_ = pool.texts[pool.used++].get();
  text_->clear();
}

std::string ScratchText::take() {
  if (text_->capacity() <= kept_text) return *text_;
  std::string out = std::move(*text_);
  *text_ = std::string();
  return out;
}

ScratchText::~ScratchText() {
  if (text_->capacity() > kept_text) std::string().swap(*text_);
  --text_pool().used;
}

}  // namespace detail

std::size_t scratch_bytes() {
  std::size_t bytes = detail::scratch_document_bytes() + detail::scratch_reader_bytes();
  for (const auto& text : detail::text_pool().texts) bytes += text->capacity();
  return bytes;
}

}  // namespace corvane::json
