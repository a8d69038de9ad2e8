// libcurl, loaded when the first exchange needs it rather than when a program
// starts. The kit calls libcurl's functions as <curl/curl.h> declares them;
// it defines those functions itself, each passing the call on to the same
// function of libcurl.so.4, which the first call loads (along with the
// libraries it needs: TLS, Kerberos, LDAP ...). A process that makes no
// exchange, such as a hook callback or a tool server, never loads it.
//
// Only the functions the kit uses are defined; code that calls another one
// adds it to the list in curl_library.cpp. While libcurl cannot be loaded,
// every such function fails as libcurl does when it is out of memory (null
// handles, CURLE_FAILED_INIT); the kit asks `load()` first to tell why.
// Safe on any thread.
#pragma once

#include <expected>
#include <string>

namespace corvane::http::curl_library {

// The library the kit uses.
inline constexpr const char* soname = "libcurl.so.4";

// Loads libcurl once per process. Fails with a sentence when it is missing,
// lacks a function the kit calls, or is older than the version the kit was
// built with (whose options it relies on, such as the allowed protocols).
std::expected<void, std::string> load();

// Whether the library `name` would serve as libcurl, with the sentence
// `load()` would give; it is opened and let go again.
std::expected<void, std::string> probe(const char* name);

}  // namespace corvane::http::curl_library
