#include "corvane/json/json.hpp"

namespace corvane::json {

std::string write(const Value& v, Style style) { return to_text(v, style); }

}  // namespace corvane::json
