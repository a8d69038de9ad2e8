#include "corvane/app/own_pages.hpp"

#include <array>
#include <utility>

#include "corvane/app/signin_page.hpp"
#include "corvane/file/read.hpp"
#include "corvane/json/json.hpp"

namespace corvane::app::own_pages {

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

}  // namespace corvane::app::own_pages

template <>
struct corvane::json::Record<corvane::app::own_pages::SetupPageState> {
  using T = corvane::app::own_pages::SetupPageState;
  static constexpr std::string_view name = "SetupPageState";
  static constexpr auto members = Table{nullable("attempt", &T::attempt), nullable("view", &T::view)};
};

template <>
struct corvane::json::Record<corvane::app::own_pages::ActBody> {
  using T = corvane::app::own_pages::ActBody;
  static constexpr std::string_view name = "ActBody";
  static constexpr auto members = Table{required("act", &T::act)};
};

namespace corvane::app::own_pages {

namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

constexpr std::string_view kPlain = "text/plain";
// A web client's largest file (a bundle of its code, a font, a module of
// WebAssembly) is a few MiB; an answer is held whole in memory.
constexpr std::uint64_t kLongestFile = 64 << 20;

// A setup answer: its two headers, nothing else.
Answer setup_answer(int status, std::string_view type, std::string body = {}) {
  return Answer{.response = SchemeResponse{.status = status,
                                           .headers = {{"content-type", std::string(type)},
                                                       {"cache-control", "no-store"}},
                                           .body = std::move(body)}};
}

// The origin of an address: its scheme and host, without the path.
std::string_view origin_of(std::string_view address) {
  const auto authority = address.find("://");
  if (authority == std::string_view::npos) return address;
  return address.substr(0, address.find_first_of("/?#", authority + 3));
}

// Only the page of the scheme's own window is answered: a request of that
// window's view that carries the page's own Origin, or none, and that names
// a page of that origin as its Referer, or none. A page of any other origin
// can send requests here (a form, a fetch that need not read its answer) and
// WebKit gives its body to the scheme; such a request carries its page's
// Origin, or none from another view, and none from a frame inside the
// window, whose address it names as its Referer instead.
bool from_own_page(const SchemeRequest& request, std::string_view origin) {
  return request.from_its_window && (!request.origin || *request.origin == origin) &&
         (!request.referrer || origin_of(*request.referrer) == origin);
}

Answer refused() { return Answer{.response = refusal(), .refused = true}; }

Answer act_answer(const SchemeRequest& request) {
  auto body = request.body_cut ? std::nullopt : std::optional(json::from_text<ActBody>(request.body));
  if (!body || !*body) return setup_answer(400, kPlain, "an act, by name");
  Answer answer = setup_answer(204, kPlain);
  answer.act = (*body)->act;
  return answer;
}

Answer file_answer(const SetupPage& page, std::string_view path) {
  if (!page.web_dir) {
    std::string said = "this build carries no client";
    if (!page.without_client.empty()) said += "\n\n" + page.without_client;
    return setup_answer(404, kPlain, std::move(said));
  }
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
  auto bytes = file::read_regular_file(*page.web_dir / name, kLongestFile);
  if (!bytes || !*bytes) return setup_answer(404, kPlain);
  return setup_answer(200, content_type(name), std::move(**bytes));
}

}  // namespace

SchemeResponse refusal() { return setup_answer(403, kPlain).response; }

Answer setup(const SetupPage& page, const SchemeRequest& request) {
  if (!from_own_page(request, kSetupOrigin)) return refused();
  const std::string path = request_path(request.address);
  if (request.method == "POST" && path == "/api/act") return act_answer(request);
  if (request.method != "GET") return setup_answer(405, kPlain);
  if (path == "/api/state") {
    return setup_answer(200, "application/json", json::to_text(SetupPageState{page.attempt, page.view}));
  }
  return file_answer(page, path);
}

Answer signin(const std::optional<device_flow::DeviceCode>& code, const SchemeRequest& request) {
  if (!from_own_page(request, kSignInOrigin)) return refused();
  return Answer{.response = SchemeResponse{.status = 200,
                                           .headers = {{"content-type", "text/html; charset=utf-8"}},
                                           .body = signin_page::for_held(code)}};
}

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

}  // namespace corvane::app::own_pages
