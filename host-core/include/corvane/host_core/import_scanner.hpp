// The imports of ES-module texts and of a mini app's HTML document. A lexer
// of the module grammar's tokens (strings, template literals, comments,
// regular-expression literals, punctuation) finds every `import ... from`,
// `export ... from` and dynamic `import()` of a plain literal; text it cannot
// read is no failure, it only yields fewer imports. Pure functions; safe on
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/content.hpp"

namespace corvane::host_core::modules {

// One import of a module text. `start` is the byte offset of the specifier
// literal's opening quote, `end` the offset just past its closing quote.
struct Request {
  std::string spec;  // the literal's value, escapes decoded
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Request&, const Request&) = default;
};

// The imports of one module text, in source order: one per import
// declaration, one per export declaration with "from", and one per dynamic
// import whose whole argument is a plain string or template literal without
// escapes or substitutions.
std::vector<Request> requests(std::string_view source);

// The distinct bare imports of the document's inline module scripts
// (<script type="module">), in order of first appearance.
std::vector<std::string> bare_specifiers(std::string_view document);

// The bare imports of the document that no lock's specifier names, in order.
std::vector<std::string> unresolved(std::string_view document, std::span<const protocol::ModuleRef> locks);

}  // namespace corvane::host_core::modules
