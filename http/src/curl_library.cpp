/*
 * Stands in for libcurl at link time: it defines libcurl's own function names and passes each call
 * to a copy of the library opened at run time with dlopen. One macro list yields both the table of
 * function pointers and the forwarders, so the two cannot drift apart; the two variadic functions
 * are written by hand. The first call to a forwarder or to load() opens the library, once for the
 * process, and the outcome, good or bad, is shared from then on. While there is no library, a
 * forwarder gives its fallback value instead of crashing.
 */
#include "corvane/http/curl_library.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>

// <curl/curl.h> makes these two macros, to count their arguments.
#undef curl_easy_setopt
#undef curl_easy_getinfo

// The functions of libcurl the kit calls, besides the two that
// take a variable argument: name, result, parameters, arguments, and what
// the function gives while the library cannot be loaded.
#define CORVANE_CURL_FUNCTIONS(X)                                                                                    \
  X(curl_global_init, CURLcode, (long flags), (flags), CURLE_FAILED_INIT)                                            \
  X(curl_easy_init, CURL*, (), (), nullptr)                                                                          \
  X(curl_easy_cleanup, void, (CURL * easy), (easy), )                                                                \
  X(curl_easy_reset, void, (CURL * easy), (easy), )                                                                  \
  X(curl_easy_strerror, const char*, (CURLcode code), (code), "libcurl could not be loaded")                         \
  X(curl_free, void, (void* memory), (memory), )                                                                     \
  X(curl_slist_append, curl_slist*, (curl_slist * list, const char* text), (list, text), nullptr)                    \
  X(curl_slist_free_all, void, (curl_slist * list), (list), )                                                        \
  X(curl_url, CURLU*, (), (), nullptr)                                                                               \
  X(curl_url_cleanup, void, (CURLU * url), (url), )                                                                  \
  X(curl_url_dup, CURLU*, (CURLU * url), (url), nullptr)                                                              \
  X(curl_url_set, CURLUcode, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),                    \
    (url, part, text, flags), CURLUE_OUT_OF_MEMORY)                                                                  \
  X(curl_url_get, CURLUcode, (CURLU * url, CURLUPart part, char** text, unsigned int flags), (url, part, text, flags), \
    CURLUE_OUT_OF_MEMORY)                                                                                            \
  X(curl_multi_init, CURLM*, (), (), nullptr)                                                                        \
  X(curl_multi_cleanup, CURLMcode, (CURLM * multi), (multi), CURLM_OUT_OF_MEMORY)                                    \
  X(curl_multi_add_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy), CURLM_OUT_OF_MEMORY)              \
  X(curl_multi_remove_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy), CURLM_OUT_OF_MEMORY)           \
  X(curl_multi_perform, CURLMcode, (CURLM * multi, int* running), (multi, running), CURLM_OUT_OF_MEMORY)             \
  X(curl_multi_poll, CURLMcode,                                                                                      \
    (CURLM * multi, struct curl_waitfd * extra, unsigned int extra_count, int timeout_ms, int* woken),               \
    (multi, extra, extra_count, timeout_ms, woken), CURLM_OUT_OF_MEMORY)                                             \
  X(curl_multi_info_read, CURLMsg*, (CURLM * multi, int* left), (multi, left), nullptr)

namespace corvane::http::curl_library {
namespace {

struct Functions {
// Each list entry becomes a function pointer named after the function, so a name in the list must
// be spelled exactly as libcurl exports it.
#define CORVANE_CURL_SLOT(name, result, parameters, arguments, absent) result(*name) parameters = nullptr;
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_SLOT)
#undef CORVANE_CURL_SLOT
  CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  // Called only while opening, to check the version; it has no forwarder below.
  curl_version_info_data* (*curl_version_info)(CURLversion) = nullptr;
};

// The pointers are good only while the handle stays open. There is no destructor, so whoever drops
// an Opened must close the handle, and moving or copying one closes nothing.
struct Opened {
  void* handle = nullptr;
  Functions functions;
};

// Opens the named library, fills the whole table, then checks the version. Each failure after
// dlopen closes the handle before returning, so a caller owns a handle only on success.
std::expected<Opened, std::string> open(const char* name) {
  Opened opened;
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where they would share their
  // names with the forwarders below.
  opened.handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (opened.handle == nullptr) {
    // dlerror may give null, and building a string from null is undefined, so the library's name
    // takes its place.
    const char* why = ::dlerror();
    return std::unexpected(std::string("libcurl could not be loaded (") + (why != nullptr ? why : name) + ")");
  }
  const char* missing = nullptr;
  // After the first missing symbol the later calls do nothing, so the message names the first one
  // absent. decltype(slot) is a reference, which must be stripped to give the pointer type to cast
  // to.
  const auto find = [&](auto& slot, const char* symbol) {
    if (missing != nullptr) return;
    void* found = ::dlsym(opened.handle, symbol);
    if (found == nullptr) missing = symbol;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
  };
#define CORVANE_CURL_FIND(name, result, parameters, arguments, absent) find(opened.functions.name, #name);
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_FIND)
#undef CORVANE_CURL_FIND
  find(opened.functions.curl_easy_setopt, "curl_easy_setopt");
  find(opened.functions.curl_easy_getinfo, "curl_easy_getinfo");
  find(opened.functions.curl_version_info, "curl_version_info");
  if (missing != nullptr) {
    ::dlclose(opened.handle);
    return std::unexpected(std::string(name) + " is not a libcurl the host can use: it has no " + missing);
  }
  // Goes through the slot just found, not through functions(): this runs inside call_once, and
  // asking for the loaded state here would wait on itself.
  const curl_version_info_data* version = opened.functions.curl_version_info(CURLVERSION_NOW);
  // version_num packs major, minor and patch into one byte each, so 8.5.0 is 0x080500 and a plain
  // comparison orders versions. The least accepted is the version of the headers this was compiled
  // with.
  if (version == nullptr || version->version_num < LIBCURL_VERSION_NUM) {
    // Copied before dlclose, because the version text lives in the library's own memory.
    const std::string found = version != nullptr && version->version != nullptr ? version->version : "unknown";
    ::dlclose(opened.handle);
    return std::unexpected(std::string(name) + " is libcurl " + found + "; the host needs " LIBCURL_VERSION " or later");
  }
  return opened;
}

struct Loaded {
  std::once_flag once;
  // Starts as an error because a default-made expected would hold an Opened full of null pointers
  // and pass for a loaded library.
  std::expected<Opened, std::string> opened = std::unexpected(std::string());  // set once, never let go
};

Loaded& loaded() {
  static Loaded instance;
  // A failed open is kept as well, so later calls get the same error without another try. Threads
  // that arrive meanwhile wait until the first has finished.
  std::call_once(instance.once, [] { instance.opened = open(soname); });
  return instance;
}

// The functions once loaded; none while libcurl cannot be.
const Functions* functions() {
  const Loaded& state = loaded();
  return state.opened ? &state.opened->functions : nullptr;
}

}  // namespace

// Loads on the first call and afterwards only reports the stored outcome; callers use it to learn
// the reason, which the forwarders cannot tell them.
std::expected<void, std::string> load() {
  const Loaded& state = loaded();
  if (!state.opened) return std::unexpected(state.opened.error());
  return {};
}

// Tries a library by the same checks as loading, then closes it again. The shared state is
// untouched, so a good probe does not make the forwarders use that library.
std::expected<void, std::string> probe(const char* name) {
  auto opened = open(name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ::dlclose(opened->handle);
  return {};
}

}  // namespace corvane::http::curl_library

// libcurl's functions, each passed on to the loaded library.
extern "C" {

// For functions that return void the last list entry is empty, which leaves a bare return. The
// member access picks the pointer in the table, so the forwarder does not call itself.
#define CORVANE_CURL_FORWARD(name, result, parameters, arguments, absent) \
  result name parameters {                                               \
    const auto* loaded = corvane::http::curl_library::functions();   \
    if (loaded == nullptr) return absent;                                 \
    return loaded->name arguments;                                        \
  }
CORVANE_CURL_FUNCTIONS(CORVANE_CURL_FORWARD)
#undef CORVANE_CURL_FORWARD

// The option's number says the type of its value, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const auto* loaded = corvane::http::curl_library::functions();
  if (loaded == nullptr) return CURLE_FAILED_INIT;
  std::va_list values;
  va_start(values, option);
  CURLcode code;
  // A variadic call cannot be handed on whole, so the one value is read with its right type and
  // passed again. The ranges start at 0, 10000, 20000, 30000 and 40000: CURLOPT_URL is 10002 and
  // is read as a pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // Callers must pass a real long: nothing converts a variadic argument, and reading an int as a
    // long is undefined.
    code = loaded->curl_easy_setopt(easy, option, va_arg(values, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = loaded->curl_easy_setopt(easy, option, va_arg(values, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = loaded->curl_easy_setopt(easy, option, va_arg(values, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t has 64 bits even where long has 32, so it needs a branch of its own.
    code = loaded->curl_easy_setopt(easy, option, va_arg(values, curl_off_t));
  } else {
    code = loaded->curl_easy_setopt(easy, option, va_arg(values, void*));
  }
  va_end(values);
  return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const auto* loaded = corvane::http::curl_library::functions();
  if (loaded == nullptr) return CURLE_FAILED_INIT;
  std::va_list values;
  va_start(values, info);
  // One read as void* serves whether the caller wants a long, a double or a string, since only the
  // address is passed on.
  const CURLcode code = loaded->curl_easy_getinfo(easy, info, va_arg(values, void*));
  va_end(values);
  return code;
}

}  // extern "C"
