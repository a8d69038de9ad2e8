// The plain text agents read about a person's actions: claimed intents are
// never handed to an agent as JSON but as this fixed rendering. Pure
// functions of their arguments.
#pragma once

#include "corvane/protocol/intent.hpp"

#include <span>
#include <string>

namespace corvane::protocol {

// Each intent's rendering, in the given order, separated by one empty line;
// the empty string for no intents.
std::string render_intents(std::span<const HumanIntent> intents);

// One intent's text; always ends with a line feed.
std::string render_intent(const HumanIntent& intent);

// Appends "wanted: a, b" and a line feed, or nothing when `wanted` is empty.
void write_wanted(std::string& out, const std::vector<ObjectKind>& wanted);

// Appends the selection block under `label` ("selected: " or "sent: "):
// nothing for no references, one line for up to four, and a count by kind
// for five or more.
void write_references(std::string& out, std::string_view label,
                      const std::vector<ObjectRef>& references);

}  // namespace corvane::protocol
