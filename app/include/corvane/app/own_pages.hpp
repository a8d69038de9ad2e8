// The answers of the program's own URL schemes, as pure functions of a
// request and what they read of the app state: the setup page
// ("corvanesetup": the web client's files, the setup's state and the
// person's acts) and the sign-in code page ("corvanesignin"). Each answers
// only the page of the window opened on its scheme. An act the setup page
// takes is returned for the caller to hand to the running setup; nothing
// here touches the app state. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/device_code.hpp"
#include "corvane/app/platform/platform.hpp"
#include "corvane/app/setup_types.hpp"

namespace corvane::app::own_pages {

// The origins of the program's own pages, as a request's Origin names them.
inline constexpr std::string_view kSignInOrigin = "corvanesignin://code";
inline constexpr std::string_view kSetupOrigin = "corvanesetup://localhost";

// What the setup page's answers read: the host's web directory (none when
// the build carries no client), the attempt being set up and the last view
// its run showed. A copy, taken under the app state's locks.
struct SetupPage {
  std::optional<std::filesystem::path> web_dir;
  // What the answer without a web directory says after its sentence, on a
  // paragraph of its own: what to do.
  std::string without_client;
  std::optional<std::string> attempt;
  std::optional<setup::View> view;
};

struct Answer {
  platform::SchemeResponse response;
  // The act to hand the running setup; only ever with a 204.
  std::optional<setup::Act> act;
  // Whether the request was refused as one no page of the program made.
  bool refused = false;
};

// "corvanesetup": the web client's files from the web directory by the path
// as received ("/", "/setup" and any name without a "." give index.html; an
// empty or ".." part, a missing file or a folder 404; without a web
// directory, 404 "this build carries no client" and what to do), "GET /api/state" the
// attempt and the view, "POST /api/act" an act by name (204, else 400 "an
// act, by name"), every other method 405; each answer with exactly the
// headers "content-type" and "cache-control: no-store". A request of another
// view, or one whose Origin is not `kSetupOrigin`, is refused with 403.
Answer setup(const SetupPage& page, const platform::SchemeRequest& request);

// "corvanesignin": the sign-in page for the held code whatever the path, or
// an empty page when none is held; refused as the setup page's requests are,
// against `kSignInOrigin`.
Answer signin(const std::optional<device_flow::DeviceCode>& code, const platform::SchemeRequest& request);

// The refusal both schemes give: 403, an empty body, "cache-control: no-store".
platform::SchemeResponse refusal();

// The path of a request's address as received: without its query or
// fragment, not percent-decoded, "/" when it has none.
std::string request_path(std::string_view address);
// A file's content type by its name's extension, compared exactly.
std::string_view content_type(const std::filesystem::path& name);

}  // namespace corvane::app::own_pages
