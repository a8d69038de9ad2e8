#include "corvane/json/json.hpp"

namespace corvane::json {

std::string write(const Value& v, Style style) { return to_text(v, style); }

std::size_t scratch_bytes() {
  return detail::scratch_document_bytes() + detail::scratch_reader_bytes() + detail::scratch_writer_bytes();
}

}  // namespace corvane::json
