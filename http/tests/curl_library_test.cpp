/*
 * Probes libraries by name, expecting a real libcurl to be accepted and two others refused with
 * exact messages, then makes libcurl calls once load() has succeeded. No transfer is performed:
 * the second test only sets options on one easy handle and reads a value back, so nothing has to
 * listen at its address.
 */
#include "corvane/http/curl_library.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/http/address.hpp"

namespace corvane::http::curl_library {
namespace {

TEST(CurlLibrary, OnlyAUsableLibcurlServes) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;  // none: it serves
  };
  // The two refusals differ in stage: the absent library cannot be opened at all, while libz opens
  // but lacks a libcurl function.
  const std::vector<Case> cases{
      {soname, std::nullopt},
      {"libcorvane-absent.so.0",
       "libcurl could not be loaded (libcorvane-absent.so.0: cannot open shared object file: No such file or "
       "directory)"},
      {"libz.so.1", "libz.so.1 is not a libcurl the host can use: it has no curl_global_init"},
  };
  for (const Case& c : cases) {
    const auto probed = probe(c.name);
    if (c.failure) {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error();
    }
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

// The functions the kit calls reach the library once it is loaded,
// variable arguments of every kind among them.
TEST(CurlLibrary, CallsReachTheLoadedLibrary) {
  ASSERT_TRUE(load());
  const auto origin = http::origin_of("HTTPS://Example.ORG/a?b");
  ASSERT_TRUE(origin);
  // Scheme and host come back lower-cased, path and query are dropped, and the absent port becomes
  // 443 for https.
  EXPECT_EQ(*origin, (http::Origin{"https", "example.org", "443"}));

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_TRUE(easy);
  const std::string address = "http://127.0.0.1:9/";
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str()), CURLE_OK);  // a pointer
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 500L), CURLE_OK);      // a long
  // The cast comes before the shift because 1 << 40 would overflow a 32-bit int.
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40),
            CURLE_OK);  // an offset
  // The unary plus turns the lambda into a plain function pointer; a closure object cannot stand
  // in for one in variable arguments.
  const auto discard = +[](char*, std::size_t size, std::size_t count, void*) { return size * count; };
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard), CURLE_OK);  // a function
  // Starts at -1 so that the 0 expected below, meaning no response yet, shows that the call wrote
  // it.
  long status = -1;
  EXPECT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(curl_easy_setopt(easy.get(), static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L),
            CURLE_UNKNOWN_OPTION);
}

}  // namespace
}  // namespace corvane::http::curl_library
