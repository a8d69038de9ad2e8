// The program's own URL schemes over the app state: what an answer reads is
// copied under the app state's locks for the shortest span, the answer is
// made from the copy (own_pages.hpp), and an act it takes goes to the
// running setup.
#include <utility>

#include "corvane/app/help_pages.hpp"
#include "corvane/app/own_pages.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/host/hub.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

SchemeResponse answered(std::string_view scheme, const SchemeRequest& request, own_pages::Answer answer) {
  if (answer.refused) {
    logger().debug("a request that no page of the program made was refused scheme={} origin={} from_its_window={}",
                   scheme, request.origin.value_or("none"), request.from_its_window);
  }
  return std::move(answer.response);
}

}  // namespace

SchemeResponse setup_protocol(App& app, const SchemeRequest& request) {
  own_pages::SetupPage page{.web_dir = app.running.hub->config.web_dir};
  if (!page.web_dir) page.without_client = help_pages::no_client_for_setup(quitting(app));
  {
    std::lock_guard lock(app.setup_lock);
    page.attempt = app.setup.attempt;
    page.view = app.setup.view;
  }
  auto answer = own_pages::setup(page, request);
  if (answer.act) pressed_in_setup(app, *answer.act);
  return answered(kSetupScheme, request, std::move(answer));
}

SchemeResponse signin_protocol(const App& app, const SchemeRequest& request) {
  std::optional<device_flow::DeviceCode> code;
  {
    std::lock_guard lock(app.code_lock);
    code = app.code;
  }
  return answered(kSignInScheme, request, own_pages::signin(code, request));
}

std::string request_path(std::string_view address) { return own_pages::request_path(address); }

std::string_view content_type(const std::filesystem::path& name) { return own_pages::content_type(name); }

std::vector<platform::Scheme> schemes(std::function<std::shared_ptr<App>()> app) {
  // Before the app state is made no window is open, so nothing asks: an
  // answer then is a refusal.
  return {
      platform::Scheme{.name = std::string(kSignInScheme),
                       .answer = [app](const SchemeRequest& request) {
                         auto state = app();
                         return state ? signin_protocol(*state, request) : own_pages::refusal();
                       }},
      platform::Scheme{.name = std::string(kSetupScheme),
                       .answer = [app](const SchemeRequest& request) {
                         auto state = app();
                         return state ? setup_protocol(*state, request) : own_pages::refusal();
                       }},
  };
}

}  // namespace corvane::app::shell
