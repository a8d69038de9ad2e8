// Around code whose coroutines g++ 12 inlines into one another: it then pairs
// the frame allocation of Asio's awaitable (its promise's operator new, which
// takes the memory from aligned_alloc through Asio's recycling allocator) with
// the same promise's sized operator delete, and warns of a mismatch
// (-Wmismatched-new-delete). The two are Asio's own matched pair: a false
// positive of that compiler with coroutines whose promise allocates. The
// warning is attributed to the closing brace of the coroutine whose frame is
// freed, so the region covers the coroutines where it has been seen.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define CORVANE_COROUTINE_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define CORVANE_COROUTINE_FRAMES_END _Pragma("GCC diagnostic pop")
#else
#define CORVANE_COROUTINE_FRAMES_BEGIN
#define CORVANE_COROUTINE_FRAMES_END
#endif
