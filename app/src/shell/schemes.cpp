// The program's own URL schemes: the setup page with its state and acts
// ("corvanesetup"), and the sign-in code page ("corvanesignin"). Each answer
// is made at once from the app state, under its locks for the shortest span.
#include <array>
#include <utility>

#include "corvane/app/signin_page.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/file/read.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/json/json.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

// What "/api/state" answers.
struct SetupPageState {
  std::optional<std::string> attempt;
  std::optional<setup::View> view;
};

// What "/api/act" takes: the act by name; other members are ignored.
struct ActBody {
  setup::Act act = setup::Act::retry;
};

}  // namespace

}  // namespace corvane::app::shell

template <>
struct corvane::json::Record<corvane::app::shell::SetupPageState> {
  using T = corvane::app::shell::SetupPageState;
  static constexpr std::string_view name = "SetupPageState";
  static constexpr auto members = Table{nullable("attempt", &T::attempt), nullable("view", &T::view)};
};

template <>
struct corvane::json::Record<corvane::app::shell::ActBody> {
  using T = corvane::app::shell::ActBody;
  static constexpr std::string_view name = "ActBody";
  static constexpr auto members = Table{required("act", &T::act)};
};

namespace corvane::app::shell {

namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

constexpr std::string_view kPlain = "text/plain";

// A setup answer: its two headers, nothing else.
SchemeResponse setup_answer(int status, std::string_view type, std::string body = {}) {
  return SchemeResponse{.status = status,
                        .headers = {{"content-type", std::string(type)}, {"cache-control", "no-store"}},
                        .body = std::move(body)};
}

// The refusal of a request that no page of ours made.
SchemeResponse refused(std::string_view scheme, const SchemeRequest& request) {
  logger().debug("a request that no page of the program made was refused scheme={} origin={} from_its_window={}",
                 scheme, request.origin.value_or("none"), request.from_its_window);
  return setup_answer(403, kPlain);
}

// Only the page of the scheme's own window is answered: a request of that
// window's view that carries the page's own Origin, or none. A page of any
// other origin can send requests here (a form, a fetch that need not read its
// answer) and WebKit gives its body to the scheme; such a request carries its
// page's Origin, or none from another view.
bool from_own_page(const SchemeRequest& request, std::string_view origin) {
  return request.from_its_window && (!request.origin || *request.origin == origin);
}

SchemeResponse state_answer(const App& app) {
  SetupPageState state;
  {
    std::lock_guard lock(app.setup_lock);
    state = SetupPageState{app.setup.attempt, app.setup.view};
  }
  return setup_answer(200, "application/json", json::to_text(state));
}

SchemeResponse act_answer(App& app, const SchemeRequest& request) {
  auto body = request.body_cut ? std::nullopt : std::optional(json::from_text<ActBody>(request.body));
  if (!body || !*body) return setup_answer(400, kPlain, "an act, by name");
  pressed_in_setup(app, (*body)->act);
  return setup_answer(204, kPlain);
}

SchemeResponse file_answer(const App& app, std::string_view path) {
  const auto& web_dir = app.running.hub->config.web_dir;
  if (!web_dir) return setup_answer(404, kPlain, "this build carries no client");
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string name = "index.html";
  if (path.find('.') != std::string_view::npos) {
    // Every part of the name must be a name: no empty part, none that climbs.
    for (std::size_t start = 0;;) {
      const auto end = path.find('/', start);
      const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (part.empty() || part == "..") return setup_answer(404, kPlain);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    name = std::string(path);
  }
  auto bytes = file::regular_file_text(*web_dir / name);
  if (!bytes) return setup_answer(404, kPlain);
  return setup_answer(200, content_type(name), std::move(*bytes));
}

}  // namespace

std::string request_path(std::string_view address) {
  const auto authority = address.find("://");
  std::string_view rest = authority == std::string_view::npos ? address : address.substr(authority + 3);
  const auto path = rest.find_first_of("/?#");
  if (path == std::string_view::npos || rest[path] != '/') return "/";
  rest.remove_prefix(path);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string_view content_type(const std::filesystem::path& name) {
  const std::string extension = name.extension().string();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"woff2", "font/woff2"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (extension.size() > 1 && std::string_view(extension).substr(1) == known) return type;
  }
  return "application/octet-stream";
}

SchemeResponse setup_protocol(App& app, const SchemeRequest& request) {
  if (!from_own_page(request, kSetupOrigin)) return refused(kSetupScheme, request);
  const std::string path = request_path(request.address);
  if (request.method == "POST" && path == "/api/act") return act_answer(app, request);
  if (request.method != "GET") return setup_answer(405, kPlain);
  if (path == "/api/state") return state_answer(app);
  return file_answer(app, path);
}

SchemeResponse signin_protocol(const App& app, const SchemeRequest& request) {
  if (!from_own_page(request, kSignInOrigin)) return refused(kSignInScheme, request);
  std::string page;
  {
    std::lock_guard lock(app.code_lock);
    page = signin_page::for_held(app.code);
  }
  return SchemeResponse{.status = 200, .headers = {{"content-type", "text/html; charset=utf-8"}}, .body = std::move(page)};
}

std::vector<platform::Scheme> schemes(std::function<std::shared_ptr<App>()> app) {
  // Before the app state is made no window is open, so nothing asks: an
  // answer then is a refusal.
  return {
      platform::Scheme{.name = std::string(kSignInScheme),
                       .answer = [app](const SchemeRequest& request) {
                         auto state = app();
                         return state ? signin_protocol(*state, request) : setup_answer(403, kPlain);
                       }},
      platform::Scheme{.name = std::string(kSetupScheme),
                       .answer = [app](const SchemeRequest& request) {
                         auto state = app();
                         return state ? setup_protocol(*state, request) : setup_answer(403, kPlain);
                       }},
  };
}

}  // namespace corvane::app::shell
