// The menu sign-in: the device flow on a thread of its own, the code shown
// in the "sign-in" window and the browser opened on the main thread, and the
// bearer kept in the account session.
#include <utility>

#include "corvane/app/account.hpp"
#include "corvane/app/device_flow.hpp"
#include "corvane/app/shell.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

const std::string kSignInWindow = "sign-in";

// The closing work, on the main thread: the code goes, the window is asked
// to close, and after a bearer was kept (or refused) the menu is read again.
void signed_in_or_not(App& app, bool rebuild) {
  {
    std::lock_guard lock(app.code_lock);
    app.code.reset();
  }
  if (app.platform.has_window(kSignInWindow)) (void)app.platform.close(kSignInWindow);
  if (rebuild) refresh(app);
}

void sign_in(const std::shared_ptr<App>& app, const device_flow::Router& router, const async::Stop& stop) {
  Shown shown(app);
  // The flow never stops on its own account: only the program's end cuts a
  // pause, or a request in flight, short and ends it.
  auto bearer = device_flow::sign_in(router, shown, stop, *app->clock);
  if (bearer) {
    // Kept here, off the main thread: the keychain may take as long as its
    // limit to answer.
    if (auto kept = app->session->keep(std::move(*bearer)); kept) {
      logger().info("signed in");
    } else {
      logger().error("the sign-in could not be kept err={}", kept.error().what());
    }
  } else {
    logger().warn("the sign-in did not finish err={}", bearer.error().what());
  }
  app->platform.on_main([app, rebuild = bearer.has_value()] { signed_in_or_not(*app, rebuild); });
}

}  // namespace

void start_signing_in(App& app) {
  if (!app.session) return;
  auto started = app.jobs.start([app = app.shared_from_this(), router = app.session->router()](const async::Stop& stop) {
    sign_in(app, router, stop);
  });
  // A sign-in the system gives no thread fails alone: the menu still offers it.
  if (!started && started.error().kind == async::NotStarted::Kind::no_thread) {
    logger().error("the sign-in could not be started err={}", started.error().message);
  }
}

void Shown::show(const device_flow::DeviceCode& code) {
  {
    std::lock_guard lock(app_->code_lock);
    app_->code = code;
  }
  app_->platform.on_main([app = app_] {
    if (auto shown = open_the_code(*app); !shown) logger().error("the code could not be shown err={}", shown.error().message);
  });
}

void Shown::open_browser(const std::string& address) {
  app_->platform.on_main([app = app_, address] {
    if (auto opened = app->platform.open_address(address); !opened) {
      logger().error("the browser could not be opened err={}", opened.error().message);
    }
  });
}

}  // namespace corvane::app::shell
