// libcurl, loaded when one of the host's clients first needs it rather than
// when a program starts. The clients (the module registry's, the far host's,
// the toolchain's download) call libcurl's functions as <curl/curl.h>
// declares them; the host core defines those functions itself, each passing
// the call on to the same function of libcurl.so.4, which the first call
// loads (along with the libraries it needs: TLS, Kerberos, LDAP ...). Every
// other process, the hook callbacks and the tool servers among them, never
// loads it.
//
// Only the functions the clients use are defined here; a client that calls
// another one adds it to the list in curl_library.cpp. While libcurl cannot
// be loaded, every such function fails as libcurl does when it is out of
// memory (null handles, CURLE_FAILED_INIT); a client asks `load()` first to
// tell why. Safe on any thread.
#pragma once

#include <expected>
#include <string>

namespace corvane::host_core::curl_library {

// The library the clients use.
inline constexpr const char* soname = "libcurl.so.4";

// Loads libcurl once per process. Fails with a sentence when it is missing,
// lacks a function the clients call, or is older than the version the host
// was built with (whose options the clients rely on, such as the allowed
// protocols).
std::expected<void, std::string> load();

// Whether the library `name` would serve as libcurl, with the sentence
// `load()` would give; it is opened and let go again.
std::expected<void, std::string> probe(const char* name);

}  // namespace corvane::host_core::curl_library
