// The page the sign-in window shows while a device code waits to be confirmed: the code in
// large type, the only text a person can select, and the address where it is confirmed.
// A complete HTML document that needs nothing from outside. Pure functions; safe on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/device_code.hpp"

namespace corvane::app::signin_page {

// `text` made safe inside HTML text and attribute values: "&", "<", ">" and the double
// quotation mark as character references; apostrophes stay.
std::string escaped(std::string_view text);

// The page for `code`: its user code and its "verification_uri" (never the complete
// address, which holds the code).
std::string waiting(const device_flow::DeviceCode& code);

// What the sign-in scheme answers: the page for the code a sign-in holds, or nothing at all
// when none is held (the sign-in ended, or none began).
std::string for_held(const std::optional<device_flow::DeviceCode>& held);

}  // namespace corvane::app::signin_page
