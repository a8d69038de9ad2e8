#include "corvane/plug/wire.hpp"

#include <iterator>
#include <string>
#include <variant>

namespace corvane::plug {
namespace {

// A frame is one JSON object. The kit reads other shapes too (an enumeration's
// array form), so anything else is refused here with the kit's own sentence.
template <class Frame>
json::Result<Frame> read_frame(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(json::error::invalid_type(
        *value, "internally tagged enum " + std::string(json::Tagged<Frame>::name)));
  }
  return json::from_text<Frame>(text);
}

// The kind of answer each kind of ask takes, by position in the two enumerations.
constexpr std::size_t kAnswerOf[] = {
    0,  // list_directory: directory
    1,  // find_files: paths
    2,  // view_at: view
    2,  // view: view
    3,  // settled_views: views
    4,  // git_word: git
    5,  // watch: done
    7,  // sessions: sessions
    8,  // deliver: delivered
    9,  // probe: probed
    6,  // can_start: says
    10, // start: started
    5,  // watch_sessions: done
};
static_assert(std::size(kAnswerOf) == std::variant_size_v<MachineAsk::variant>);

}  // namespace

bool answers(const MachineAsk& ask, const MachineAnswer& answer) {
  return kAnswerOf[ask.index()] == answer.index();
}

std::string write_frame(const ToMachine& frame) { return json::to_text(frame); }
std::string write_frame(const FromMachine& frame) { return json::to_text(frame); }

json::Result<ToMachine> read_to_machine(std::string_view text) {
  return read_frame<ToMachine>(text);
}

json::Result<FromMachine> read_from_machine(std::string_view text) {
  return read_frame<FromMachine>(text);
}

}  // namespace corvane::plug
