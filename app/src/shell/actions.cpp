// What the tray menu's items do, and the three windows.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "corvane/app/account.hpp"
#include "corvane/app/lending.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

// The labels by which the platform finds a window again: the one a window is opened with must be
// the one later asked for.
const std::string kMain = "main";
const std::string kSignIn = "sign-in";
const std::string kSetup = "setup";

// Unset, empty and not valid UTF-8 all give none, so callers have one case to handle. The value is
// copied because a later change to the environment may invalidate what `getenv` points to.
std::optional<std::string> present(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !file::unicode_text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The address as a URL, or `context` with the reason.
std::expected<void, Failure> parses(const std::string& address, const std::string& context) {
  // `parse_uri` wants a scheme, so a bare path such as `/p/abc` is refused. Only the check
  // matters; the parsed form is dropped.
  if (auto parsed = boost::urls::parse_uri(address); !parsed) {
    return std::unexpected(Failure{context, {parsed.error().message()}});
  }
  return {};
}

platform::WindowSpec main_window(std::string address) {
  return platform::WindowSpec{.label = kMain,
                              .address = std::move(address),
                              .own_scheme = false,
                              .title = std::string(kProduct),
                              .inner = {1280, 860},
                              .min_inner = platform::Size{640, 480},
                              .resizable = true};
}

std::expected<void, Failure> built(platform::Result<> result) {
  if (!result) return std::unexpected(Failure{result.error().message, {}});
  return {};
}

// Launch at login the other way round from what the platform says it is
// (on when it cannot tell), then the menu follows the real state.
void toggle_start_at_login(App& app) {
  const auto now = app.platform.start_at_login();
  const bool on = now && *now;
  if (auto changed = app.platform.set_start_at_login(!on); !changed) {
    logger().warn("start at login could not be changed err={}", changed.error().message);
  }
  refresh(app);
}

void confirm_lending(App& app, std::string_view key) {
  std::vector<lending::Match> offers;
  {
    // Copied under the lock, so that neither the search nor the dialog holds up whoever needs the
    // menu next.
    std::lock_guard lock(app.menu_lock);
    offers = app.menu.offers;
  }
  const auto offer = std::ranges::find_if(offers, [&](const auto& match) { return match.cloud.text() == key; });
  // The offers may have changed since the pressed item was drawn; an offer no longer there ends
  // the matter without a dialog.
  if (offer == offers.end()) return;
  const auto cloud_address = cloud();
  if (!cloud_address) return;
  const platform::Dialog dialog{
      .title = "Lend a folder",
      .message = "Lend this folder to " + offer->cloud_name + "?\n\n" + offer->folder.string() +
                 "\n\nIt matches that project's repository:\n" + offer->remote +
                 "\n\n             While it is lent, this machine answers that project's reads of the folder and "
                 "brings its agents to it. You can stop at any time.",
      .accept = "Lend",
      .decline = "Not now"};
  // A dialog may stand past the program's end: it holds no claim on the app
  // state, nor on the hub through it.
  app.platform.ask(dialog, [held = app.weak_from_this(), offer = *offer, address = *cloud_address](bool accepted) {
    // The answer may come long after the question, so the app is looked up again and then held
    // until this callback returns.
    const auto app = held.lock();
    if (!app || !accepted || !app->session) return;
    const auto& hub = app->running.hub;
    std::vector<std::shared_ptr<protocol::Bridge>> offered;
    // Without a bearer the list stays empty, and the folder is still lent.
    if (auto bearer = app->session->bearer()) offered = lent_bridges(hub->config, address, *bearer);
    auto lent =
        app->session->lend(address, offer.folder, offer.cloud, hub->config.data_dir, std::move(offered), hub->before_start());
    if (!lent) {
      logger().warn("the folder could not be lent err={}", lent.error().what());
      return;
    }
    logger().info("the folder is lent folder={}", json::lossy_utf8(offer.folder.native()));
    refresh(*app);
    // Has the watcher read the cloud's projects again now, without waiting for its slow timer.
    want_cloud(*app);
  });
}

void pick_a_folder(App& app) {
  app.platform.pick_folder("Add a folder", [held = app.weak_from_this()](std::optional<std::filesystem::path> chosen) {
    if (const auto app = held.lock(); app && chosen) add(*app, *chosen);
  });
}

}  // namespace

// An id is either a fixed word or a prefix with a value: `folder:abc` opens `/p/abc`, and
// `lend:k1` looks for the offer whose cloud text is `k1`. An id that matches nothing is ignored.
void pressed(App& app, std::string_view id) {
  const std::string item(id);
  const auto opened = [](std::expected<void, Failure> result) {
    if (!result) logger().error("the window could not be opened err={}", result.error().message);
  };
  if (item == "open" || item == "settings") {
    opened(open(app, std::nullopt));
  } else if (item == "sign-in") {
    start_signing_in(app);
  } else if (item == "add-folder") {
    pick_a_folder(app);
  } else if (item == "start-at-login") {
    toggle_start_at_login(app);
  } else if (item == "check-for-updates") {
    check_for_updates(app);
  } else if (item.starts_with("lend:")) {
    confirm_lending(app, std::string_view(item).substr(5));
  } else if (item.starts_with("folder:")) {
    opened(open(app, "/p/" + item.substr(7)));
  }
}

// Opens the main window, or brings the open one forward, at `path` when there is one. A failure
// means that the address did not parse or the window could not be opened; the results of the other
// platform calls are dropped.
std::expected<void, Failure> open(App& app, std::optional<std::string> path) {
  app.platform.set_policy(platform::Policy::regular);
  // Read by `host_has_stopped`, which puts its help page only over a window marked as the host's.
  app.main_on_host = true;
  if (app.host_stopped) {
    // Where the host's page would only fail to load.
    if (!app.platform.has_window(kMain)) {
      // `show_page` needs a window to fill, so an empty one is opened first.
      if (auto opened = built(app.platform.open_window(main_window("about:blank"))); !opened) return opened;
    }
    (void)app.platform.show_page(kMain, help_pages::host_stopped(quitting(app)));
    (void)app.platform.unminimise(kMain);
    bring_forward(app, kMain);
    return {};
  }
  // Leading slashes are taken off and none is put back, so `url()` has to end in one: `/p/abc` is
  // added as `p/abc`. Without a path nothing is added.
  std::string_view rest = path ? std::string_view(*path) : std::string_view("/");
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto address = app.running.url() + std::string(rest);
  if (!app.platform.has_window(kMain)) {
    if (auto ok = parses(address, "the host's address"); !ok) return ok;
    return built(app.platform.open_window(main_window(address)));
  }
  // With no path, a window that is already open keeps the page it is on.
  if (path) {
    if (auto ok = parses(address, "the host's address"); !ok) return ok;
    (void)app.platform.navigate(kMain, address);
  }
  (void)app.platform.unminimise(kMain);
  bring_forward(app, kMain);
  return {};
}

std::expected<void, Failure> open_cloud(App& app, std::string_view cloud, std::string_view bearer,
                                        const setup::Claimed& claimed) {
  while (cloud.ends_with('/')) cloud.remove_suffix(1);
  // Project `p1` and canvas `c1` give an address ending in `/p/p1/c1#token=` and the bearer. The
  // trailing slashes of `cloud` are gone by now, so none is doubled. The token stands in the
  // fragment, which a browser does not send with its request for the page.
  const auto address =
      std::string(cloud) + "/p/" + claimed.project + "/" + claimed.canvas + "#token=" + std::string(bearer);
  // The failure carries this context and the parser's reason but not the address, which would take
  // the bearer into whatever logs it.
  if (auto ok = parses(address, "the canvas's address"); !ok) return ok;
  app.platform.set_policy(platform::Policy::regular);
  app.main_on_host = false;
  // The address holds the bearer: the view that shows it keeps nothing on
  // disk, neither the address in its cache nor what the canvas stores.
  if (!app.platform.has_window(kMain)) {
    auto spec = main_window(address);
    spec.keeping = platform::Keeping::nothing;
    return built(app.platform.open_window(spec));
  }
  // Unlike in `open`, a failed navigation is returned, so the caller learns that the canvas is not
  // showing; the window is then not brought forward.
  if (auto navigated = built(app.platform.navigate(kMain, address, platform::Keeping::nothing)); !navigated) {
    return navigated;
  }
  bring_forward(app, kMain);
  return {};
}

std::expected<void, Failure> open_the_code(App& app) {
  app.platform.set_policy(platform::Policy::regular);
  const auto address = std::string(kSignInScheme) + "://code";
  if (auto ok = parses(address, "the sign-in page's address"); !ok) return ok;
  if (!app.platform.has_window(kSignIn)) {
    return built(app.platform.open_window(platform::WindowSpec{.label = kSignIn,
                                                               .address = address,
                                                               .own_scheme = true,
                                                               .title = "Sign in",
                                                               .inner = {420, 340},
                                                               .min_inner = std::nullopt,
                                                               .resizable = false}));
  }
  (void)app.platform.navigate(kSignIn, address);
  // The window was sent to its address again just before, so the page is asked for anew and does
  // not keep what it showed for an earlier sign-in.
  bring_forward(app, kSignIn);
  return {};
}

std::expected<void, Failure> open_setup_window(App& app) {
  app.platform.set_policy(platform::Policy::regular);
  // An open setup window is only brought forward. Loading its address again would disturb the page
  // of a setup under way.
  if (app.platform.has_window(kSetup)) {
    bring_forward(app, kSetup);
    return {};
  }
  const auto address = std::string(kSetupScheme) + "://localhost/setup";
  if (auto ok = parses(address, "the setup page's address"); !ok) return ok;
  return built(app.platform.open_window(platform::WindowSpec{.label = kSetup,
                                                             .address = address,
                                                             .own_scheme = true,
                                                             .title = std::string(kProduct),
                                                             .inner = {480, 600},
                                                             .min_inner = platform::Size{400, 480},
                                                             .resizable = true}));
}

void host_has_stopped(App& app) {
  // The exchange lets only the first call through, so the warning comes once. It also sets the
  // flag before any page is shown, and from then on `open` shows the help page too.
  if (app.host_stopped.exchange(true)) return;
  logger().warn("the host has stopped; the program runs on without it until it is quit");
  if (app.main_on_host && app.platform.has_window(kMain)) {
    (void)app.platform.show_page(kMain, help_pages::host_stopped(quitting(app)));
  }
}

help_pages::Quitting quitting(const App& app) {
  return help_pages::Quitting{.tray_shows = app.platform.tray_shows(), .pid = static_cast<long>(::getpid())};
}

// Both results are dropped: callers count the window as opened even when it could not be shown or
// focused.
void bring_forward(App& app, const std::string& label) {
  (void)app.platform.show(label);
  (void)app.platform.focus(label);
}

// Without this address no folder is offered for lending, and `confirm_lending` ends before its
// dialog.
std::optional<std::string> cloud() { return present("CORVANE_CLOUD_URL"); }

std::optional<device_flow::Router> router() {
  auto address = present("CORVANE_ROUTER_URL");
  if (!address) return std::nullopt;
  return device_flow::Router::at(*address);
}

}  // namespace corvane::app::shell
