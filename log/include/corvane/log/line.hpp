// The form of a line on standard error: time, level, target, then the
// message with its fields. Outside text reaches messages and fields (an
// error a server sent, a link a person opened), so every control character
// in them is written as an escape: such text can neither end the line and
// begin a false one nor steer the terminal. Printable text, whatever its
// script, is written as it is. Pure functions, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace corvane::log {

// `text` with every byte below 0x20 and 0x7f written as an escape: "\n",
// "\r" and "\t" for line feed, carriage return and tab, "\x1b" (two
// lower-case hexadecimal digits) for the rest. Other bytes stay as they are.
std::string escaped(std::string_view text);

// The formatter of standard error's lines: "2026-12-25T17:03:21.123Z  INFO
// corvane_app::shell: message key=value", the message and its fields
// `escaped`, and one line feed at the end.
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace corvane::log
