/*
 * Writes a `Value` as text, and adds up or frees the buffers that documents, readers and writers
 * keep.
 */
#include "corvane/json/json.hpp"

namespace corvane::json {

std::string write(const Value& v, Style style) { return to_text(v, style); }

std::size_t scratch_bytes() {
  return detail::scratch_document_bytes() + detail::scratch_reader_bytes() + detail::scratch_writer_bytes();
}

// The three are read one after another, not as one snapshot.
std::size_t spare_bytes() {
  return detail::spare_document_bytes() + detail::spare_reader_bytes() + detail::spare_writer_bytes();
}

void release_spares() {
  detail::release_spare_document();
  detail::release_spare_reader();
  detail::release_spare_writer();
}

}  // namespace corvane::json
