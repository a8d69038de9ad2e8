/*
 * Makes possibly ill-formed bytes valid UTF-8 by decoding them to UTF-16 with ICU and, only when
 * something was replaced, encoding back.
 */
#include "utf8.hpp"

#include <cstdint>

#include <unicode/ustring.h>

namespace corvane::host::text {

std::string lossy_utf8(std::string_view bytes) {
  const auto size = static_cast<std::int32_t>(bytes.size());
  std::basic_string<UChar> wide(bytes.size(), u'\0');  // never more units than bytes
  std::int32_t wide_length = 0;
  std::int32_t replaced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), size, &wide_length, bytes.data(), size, 0xFFFD, &replaced, &status);
  if (U_FAILURE(status)) return {};
  if (replaced == 0) return std::string(bytes);
  // Three bytes a unit are enough: a lone unit takes at most three, and a surrogate pair takes
  // four for its two.
  std::string out(static_cast<std::size_t>(wide_length) * 3, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, wide.data(), wide_length, &status);
  out.resize(U_FAILURE(status) ? 0 : static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace corvane::host::text
