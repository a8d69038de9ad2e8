/*
 * Turns an AdapterError into a sentence by visiting its variant with Text, which has one overload
 * for each kind of error. An alternative without a matching overload does not compile.
 */
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::protocol {
namespace {

struct Text {
  std::string operator()(const adapter_error::Other& e) const { return e.text; }
  std::string operator()(const adapter_error::Io& e) const {
    // Without a path the system's message stands alone, with no leading colon.
    return e.path.empty() ? e.code.message() : e.path.string() + ": " + e.code.message();
  }
  std::string operator()(const adapter_error::Parse& e) const {
    return "could not parse " + e.path.string() + ": " + e.error.message;
  }
  std::string operator()(const adapter_error::NotThere& e) const {
    return e.path.string() + " is not there";
  }
  std::string operator()(const adapter_error::Unreadable& e) const {
    return e.path.string() + " could not be read";
  }
  std::string operator()(const adapter_error::NotProvided& e) const {
    return e.runtime.text() + " does not provide " + std::string(e.capability);
  }
};

}  // namespace

std::string AdapterError::message() const {
  return std::visit(Text{}, static_cast<const variant&>(*this));
}

// Only Parse has a separate cause, and message() already ends with the same text, so printing both
// repeats it.
std::optional<std::string> AdapterError::cause() const {
  if (const auto* parse = std::get_if<Parse>(this)) return parse->error.message;
  return std::nullopt;
}

}  // namespace corvane::protocol
