// Fuzz target: operation sequences through the reducer, the input being the
// generator's choices (reducer_sequence.hpp says what must hold).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "reducer_sequence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::reducer::generator::ByteChoices choices(std::span<const std::uint8_t>(data, size));
  const std::string finding = corvane::fuzz::run_sequence(choices, [&choices] { return choices.exhausted(); });
  if (!finding.empty()) {
    std::fprintf(stderr, "reducer sequence: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
