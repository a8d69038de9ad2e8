// The format numbers of the rows the log keeps beside its events: a row of another
// format is not read back.
#pragma once

#include <cstdint>

namespace corvane::core {

inline constexpr std::int64_t kCheckpointFormat = 3;
inline constexpr std::int64_t kKeyframeFormat = 1;

}  // namespace corvane::core
