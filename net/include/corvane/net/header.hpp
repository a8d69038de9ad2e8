// Whether a text may stand as a header's value, checked before any header
// is sent. A free function without state; safe on any thread.
#pragma once

#include <string_view>

namespace corvane::net {

// No control character but the tab, and no DEL: nothing in it can end the
// header and start another.
bool header_value(std::string_view text);

}  // namespace corvane::net
