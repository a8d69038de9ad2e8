#include "corvane/json/json.hpp"

#include <memory>
#include <vector>

namespace corvane::json {

std::string write(const Value& v, Style style) { return to_text(v, style); }

namespace detail {

namespace {

// Capacity an output buffer keeps between writings.
constexpr std::size_t kept_text = std::size_t(32) << 20;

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

ScratchText::~ScratchText() {
  if (text_->capacity() > kept_text) std::string().swap(*text_);
  --text_pool().used;
}

}  // namespace detail

}  // namespace corvane::json
