/*
 * Gives a ProjectArrival's body as indented JSON text.
 */
#include "corvane/protocol/transfer.hpp"

namespace corvane::protocol {

std::string ProjectArrival::body() const { return json::to_text(*this, json::Style::pretty); }

}  // namespace corvane::protocol
