// Fuzz target: a request to the program's own URL schemes, as the platform
// hands it over (method, address, Origin, body, whether the view that asked
// is the scheme's own window), answered by the setup page over a small web
// directory or by the sign-in page, with or without a setup and a code
// held. Every answer has one of its scheme's statuses and no header that
// opens it to other origins; a refused request (any but the own page's) is a
// 403 with "cache-control: no-store" and never an act; an act comes only
// with a 204 to a POST of /api/act; a file comes only from the web
// directory; the same request is answered the same again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/app/own_pages.hpp"
#include "round_trip.hpp"
#include "run_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace own_pages = corvane::app::own_pages;
namespace setup = corvane::app::setup;
using corvane::app::platform::SchemeRequest;
using corvane::fuzz::report;

constexpr std::string_view kOutside = "a file beside the web directory";

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
}

// A web directory of a few files, with a file beside it that no answer may give.
const fs::path& web_dir() {
  static const corvane::fuzz::RunFolder folder("corvane-fuzz-pages-");
  static const fs::path web = [] {
    const fs::path& root = folder.path();
    write(root / "web" / "index.html", "<!doctype html>index");
    write(root / "web" / "assets" / "app.js", "export {}");
    write(root / "web" / "a.b" / "c.css", "body{}");
    fs::create_directories(root / "web" / "folder.d");
    write(root / "outside.txt", kOutside);
    write(root / "web.txt", kOutside);
    return root / "web";
  }();
  return web;
}

std::string text(FuzzedDataProvider& bytes, std::initializer_list<std::string_view> known) {
  const auto pick = bytes.ConsumeIntegralInRange<std::size_t>(0, known.size());
  if (pick < known.size()) return std::string(known.begin()[pick]);
  return bytes.ConsumeRandomLengthString(256);
}

std::string answered(const SchemeRequest& request, const own_pages::Answer& answer) {
  std::string said = request.method + " " + request.address + " origin=" + request.origin.value_or("none") +
                     " own=" + std::to_string(request.from_its_window) + " body=" + request.body +
                     "\n=> " + std::to_string(answer.response.status);
  for (const auto& [name, value] : answer.response.headers) said += "\n" + name + ": " + value;
  return said + "\n" + answer.response.body;
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider bytes(data, size);
  const bool setup_scheme = bytes.ConsumeBool();
  const std::string_view own_origin = setup_scheme ? own_pages::kSetupOrigin : own_pages::kSignInOrigin;
  SchemeRequest request;
  request.from_its_window = bytes.ConsumeBool();
  request.body_cut = bytes.ConsumeBool();
  request.method = text(bytes, {"GET", "POST", "HEAD", "PUT", "get"});
  if (bytes.ConsumeBool()) {
    request.origin = text(bytes, {own_pages::kSetupOrigin, own_pages::kSignInOrigin, "null", "http://127.0.0.1:4517"});
  }
  const std::string base = setup_scheme ? "corvanesetup://localhost" : "corvanesignin://code";
  request.address = bytes.ConsumeBool() ? base + text(bytes, {"/", "/api/act", "/api/state", "/assets/app.js"})
                                        : bytes.ConsumeRandomLengthString(256);
  request.body = text(bytes, {R"({"act":"later"})", R"({"act":"continue"})", R"({"act":"retry"})"});

  own_pages::Answer answer;
  own_pages::Answer again;
  if (setup_scheme) {
    own_pages::SetupPage page;
    if (bytes.ConsumeBool()) page.web_dir = web_dir();
    if (bytes.ConsumeBool()) {
      page.attempt = "att_8Kq2";
      page.view = setup::View{setup::screen::Failed{
          .runtime = std::nullopt, .step = setup::Step::account, .message = bytes.ConsumeRandomLengthString(64)}};
    }
    answer = own_pages::setup(page, request);
    again = own_pages::setup(page, request);
  } else {
    std::optional<corvane::app::device_flow::DeviceCode> code;
    const std::string secret = "dev-secret";
    if (bytes.ConsumeBool()) {
      code = corvane::app::device_flow::DeviceCode{.device_code = secret,
                                                   .user_code = bytes.ConsumeRandomLengthString(32),
                                                   .verification_uri = bytes.ConsumeRandomLengthString(64),
                                                   .verification_uri_complete = std::nullopt,
                                                   .expires_in = std::nullopt,
                                                   .interval = std::nullopt};
    }
    answer = own_pages::signin(code, request);
    again = own_pages::signin(code, request);
    // The device code stays off the page (unless the page's own texts spell it).
    if (code && code->user_code.find("secret") == std::string::npos &&
        code->verification_uri.find("secret") == std::string::npos &&
        answer.response.body.find(secret) != std::string::npos) {
      report("own_pages", "the device code is on the page", answered(request, answer), "", "");
    }
  }
  const std::string said = answered(request, answer);
  const auto& response = answer.response;

  if (again.response != response || again.act != answer.act || again.refused != answer.refused) {
    report("own_pages", "the same request is answered otherwise the second time", said, answered(request, again), "");
  }
  const bool own_page = request.from_its_window && (!request.origin || *request.origin == own_origin);
  if (answer.refused == own_page) report("own_pages", "a request is refused or taken against its page", said, "", "");
  if (answer.refused != (response.status == 403)) report("own_pages", "a refusal is not a 403", said, "", "");
  if (answer.refused && answer.act) report("own_pages", "a refused request reaches an act", said, "", "");
  for (const auto& [name, value] : response.headers) {
    if (lower_equal(name, "access-control-allow-origin")) {
      report("own_pages", "an answer opens itself to other origins", said, "", "");
    }
  }
  const bool no_store = std::ranges::count(response.headers, std::pair<std::string, std::string>{
                                                                 "cache-control", "no-store"}) == 1;
  if (response.status == 403 && (!no_store || !response.body.empty())) {
    report("own_pages", "a refusal may be kept or says something", said, "", "");
  }
  if (!setup_scheme) {
    if (response.status != 200 && response.status != 403) report("own_pages", "a sign-in status of its own", said, "", "");
    if (answer.act) report("own_pages", "the sign-in page takes an act", said, "", "");
    return 0;
  }
  switch (response.status) {
    case 200: case 204: case 400: case 403: case 404: case 405: break;
    default: report("own_pages", "a setup status of its own", said, "", "");
  }
  if (response.headers.size() != 2 || response.headers[0].first != "content-type" || !no_store) {
    report("own_pages", "a setup answer without exactly its two headers", said, "", "");
  }
  if ((response.status == 204) != answer.act.has_value()) report("own_pages", "a 204 without an act", said, "", "");
  if (answer.act && (request.method != "POST" || own_pages::request_path(request.address) != "/api/act" ||
                     request.body_cut)) {
    report("own_pages", "an act from another request than a whole POST of /api/act", said, "", "");
  }
  if (response.status == 200 && response.body == kOutside) {
    report("own_pages", "a file outside the web directory is answered", said, "", "");
  }
  return 0;
}
