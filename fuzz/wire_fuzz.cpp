// Fuzz target: the plug wire, read on both ends. The host reads what a plug
// says, the plug what the host says; whatever text arrives, a frame read from
// it is written as a text that reads back as the same frame and is written
// the same way again, and anything else is refused with a sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/plug/wire.hpp"
#include "round_trip.hpp"

namespace plug = corvane::plug;
using corvane::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip("from a plug", text, plug::read_from_machine,
             [](const plug::FromMachine& frame) { return plug::write_frame(frame); });
  round_trip("to a plug", text, plug::read_to_machine,
             [](const plug::ToMachine& frame) { return plug::write_frame(frame); });
  return 0;
}
