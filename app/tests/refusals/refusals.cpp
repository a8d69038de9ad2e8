// Refusals the tests ask for, preloaded into a test program (LD_PRELOAD) in place of what the
// system gives: threads that cannot be started, and random numbers that cannot be drawn.
//  - pthread_create: a thread that asked (`corvane_refuse_threads(1)`) has every thread it
//    starts refused, as a system out of threads or of memory for them refuses them (EAGAIN);
//    one that asked `corvane_refuse_threads_after(n)`, all but its next n.
//  - OpenSSL's BN_priv_rand_range: while `corvane_refuse_randomness(1)` stands, on any
//    thread, it fails, as it does where the system gives no random bytes.
// Everything else goes to the libraries' own functions. Tests find the switches by their
// names (refusals.hpp).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using RandomRange = int (*)(void*, const void*);

thread_local bool refusing_threads = false;
thread_local int passing = 0;  // the starts let through before the refusals begin
std::atomic<bool> refusing_randomness = false;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void corvane_refuse_threads(int on) {
  refusing_threads = on != 0;
  passing = 0;
}

__attribute__((visibility("default"))) void corvane_refuse_threads_after(int starts) {
  refusing_threads = true;
  passing = starts;
}

__attribute__((visibility("default"))) void corvane_refuse_randomness(int on) { refusing_randomness = on != 0; }

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
  // Found at the first start, which may come before this library's own initialisation.
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  if (refusing_threads) {
    if (passing == 0) return EAGAIN;
    --passing;
  }
  return real(thread, attributes, start, argument);
}

// The program's BIGNUMs are passed through untouched: no OpenSSL header is needed.
__attribute__((visibility("default"))) int BN_priv_rand_range(void* number, const void* range) {
  // Found late: the program may not load OpenSSL at all.
  static const auto real = reinterpret_cast<RandomRange>(dlsym(RTLD_NEXT, "BN_priv_rand_range"));
  if (refusing_randomness || real == nullptr) return 0;
  return real(number, range);
}

}
