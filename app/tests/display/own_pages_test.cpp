// The program's own pages in real WebKit windows, under an X server and a
// session bus with an unlocked keyring (run_display_tests.sh): the setup page
// served through "corvanesetup" from a fixture web client reads the state and
// posts an act; a page of another origin in another window gets nothing from
// the scheme and cannot take its view there; and "Sign in…" against a router
// of our own shows the code on the sign-in page, keeps the bearer in the
// keychain and turns the tray's line into "Signed in". Every request the
// schemes answer is recorded, with the Origin WebKit gave it. Screenshots go
// to CORVANE_ARTIFACTS.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../http/tests/loopback_server.hpp"
#include "../scripted_router.hpp"
#include "../support.hpp"
#include "corvane/app/keychain.hpp"
#include "corvane/app/platform/gtk.hpp"
#include "corvane/process/process.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApplicationId = "dev.corvane.OwnPagesTest";
const fs::path kHere = fs::path(CORVANE_SOURCE_DIR) / "app" / "tests" / "display";

// One request a scheme answered.
struct Answered {
  std::string scheme;
  platform::SchemeRequest request;
  platform::SchemeResponse response;
  std::string path() const { return shell::request_path(request.address); }
};

std::string describe(const Answered& a) {
  return a.scheme + " " + a.request.method + " " + a.path() + " origin=" + a.request.origin.value_or("none") +
         " from_its_window=" + (a.request.from_its_window ? "yes" : "no") + " -> " +
         std::to_string(a.response.status);
}

// A host's hub with the fixture web client, the GTK platform with the
// shell's schemes (every answer recorded), the shell's runtime and a real
// clock; the app state is made once the loop runs.
class World {
 public:
  explicit World(std::shared_ptr<account::Session> session = nullptr) : session_(std::move(session)) {
    corvane::host::HostConfig config;
    config.bind = {.address = "127.0.0.1", .port = 4517, .v6 = false};
    config.host_url = "http://127.0.0.1:4517";
    config.data_dir = dir_.path() / "data";
    config.home = dir_.path() / "home";
    config.spawn_root = dir_.path() / "canvases";
    config.module_registry = "https://modules.invalid";
    config.web_dir = kHere / "web";
    fs::create_directories(config.data_dir);
    log::configure("info,corvane_app=debug");
    hub_ = corvane::host::Hub::with_bridges(config, {}, {});
    platform_ = platform::gtk_platform(
        {.application_id = kApplicationId, .name = "Corvane", .executable = "/bin/true"});
  }
  ~World() {
    if (app) app->jobs.stop(shell::kEndBound);
    tasks_.stop();
    app.reset();
  }

  // Runs the event loop; `drive` runs on a thread of its own once the app
  // state is made, and the loop ends when it returns.
  void run(const std::function<void()>& drive) {
    std::thread driver;
    platform::Handlers handlers;
    handlers.schemes = recorded(shell::schemes([this] { return app; }));
    handlers.ready = [&](std::vector<std::string>) -> platform::Result<> {
      app = std::make_shared<shell::App>(
          shell::App::Parts{.platform = *platform_,
                            .running = host::Running{.hub = hub_,
                                                     .runtime = std::make_shared<host::Runtime>(host_loop_.executor()),
                                                     .address = hub_->config.bind},
                            .session = session_,
                            .tasks = tasks_,
                            .clock = clock_});
      driver = std::thread([&] {
        drive();
        platform_->quit();
      });
      return {};
    };
    handlers.destroyed = [this](const std::string& label) { shell::destroyed(*app, label); };
    handlers.exit_requested = shell::exit_requested;
    auto ran = platform_->run(std::move(handlers), {});
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(ran) << ran.error().message;
  }

  // Runs `job` on the main thread and waits for its answer.
  template <class F>
  auto on_main(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto answer = task.get_future();
    platform_->on_main([&task] { task(); });
    return answer.get();
  }

  // Waits until a line of the log matches `pattern`.
  bool logged(const std::string& pattern, std::chrono::milliseconds within = 20s) {
    const std::regex wanted(pattern);
    return testing::eventually([&] { return std::regex_search(log_.text(), wanted); }, within);
  }
  std::string log() { return log_.text(); }

  std::vector<Answered> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  // The whole screen, for a person to look at.
  void screenshot(const std::string& name) {
    const char* artifacts = std::getenv("CORVANE_ARTIFACTS");
    if (artifacts == nullptr) return;
    fs::create_directories(artifacts);
    auto taken = process::run({.program = "import", .args = {"-window", "root", (fs::path(artifacts) / name).string()}},
                              {.time = 30s});
    EXPECT_TRUE(taken && taken->exit.success()) << "the screenshot " << name;
  }

  platform::Platform& platform() { return *platform_; }
  const fs::path& scratch() const { return dir_.path(); }

  std::shared_ptr<shell::App> app;

 private:
  std::vector<platform::Scheme> recorded(std::vector<platform::Scheme> schemes) {
    for (auto& scheme : schemes) {
      scheme.answer = [this, name = scheme.name, answer = std::move(scheme.answer)](
                          const platform::SchemeRequest& request) {
        auto response = answer(request);
        std::lock_guard lock(mutex_);
        answered_.push_back({name, request, response});
        return response;
      };
    }
    return schemes;
  }

  host_core::testing::ScratchDir dir_;
  testing::CapturedLog log_;
  std::shared_ptr<corvane::host::Hub> hub_;
  testing::LoopThread host_loop_;
  std::unique_ptr<platform::Platform> platform_;
  shell::Tasks tasks_;
  std::shared_ptr<async::SteadyClock> clock_ = std::make_shared<async::SteadyClock>();
  std::shared_ptr<account::Session> session_;
  mutable std::mutex mutex_;
  std::vector<Answered> answered_;  // guarded by mutex_
};

// The lines of the tray's menu as a tray host reads them over the session
// bus ("Sign in… (disabled)"); none while it cannot be read.
std::vector<std::string> tray_lines() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return {};
  }
  std::string path = "/org/ayatana/NotificationItem/" + kApplicationId + "/Menu";
  std::ranges::replace(path, '.', '_');
  GVariant* reply = g_dbus_connection_call_sync(bus, kApplicationId.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(iias)", 0, -1, nullptr),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return {};
  }
  std::vector<std::string> lines;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &enabled);
    std::string line = type != nullptr && std::string_view(type) == "separator" ? "----" : (label ? label : "");
    if (!enabled) line += " (disabled)";
    lines.push_back(line);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return lines;
}

const Answered* find(const std::vector<Answered>& answered, const std::string& scheme, const std::string& method,
                     const std::string& path, bool from_its_window) {
  for (const auto& each : answered) {
    if (each.scheme == scheme && each.request.method == method && each.path() == path &&
        each.request.from_its_window == from_its_window) {
      return &each;
    }
  }
  return nullptr;
}

TEST(OwnPages, TheSetupPageReadsTheStateAndPostsAnActAndNoOtherPageReachesIt) {
  World world;
  http::testing::LoopbackServer foreign([](const http::testing::Seen&, http::testing::LoopbackServer::Connection& c) {
    std::ifstream in(kHere / "foreign.html");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    c.send(http::testing::answer(200, page, {{"content-type", "text/html; charset=utf-8"}}));
  });
  auto made = setup::make_acts();
  auto acts = std::move(made.second);
  world.run([&] {
    world.on_main([&] {
      std::lock_guard lock(world.app->setup_lock);
      world.app->setup.attempt = "att_display";
      world.app->setup.view = setup::View{setup::screen::Failed{
          .runtime = "claude", .step = setup::Step::install, .message = "The download stopped."}};
      world.app->setup.act = std::move(made.first);
      return true;
    });
    EXPECT_TRUE(world.on_main([&] { return shell::open_setup_window(*world.app).has_value(); }));
    EXPECT_TRUE(world.logged("title changed window=setup title=setup att_display failed act=204")) << world.log();
    world.screenshot("own-pages-setup.png");

    // Another origin in a window of ordinary addresses.
    EXPECT_TRUE(world.on_main([&] {
      return world.platform()
          .open_window({.label = "main",
                        .address = foreign.base() + "/foreign.html",
                        .own_scheme = false,
                        .title = "Corvane",
                        .inner = {640, 480}})
          .has_value();
    }));
    EXPECT_TRUE(world.logged("title changed window=main title=foreign posted opaque, read failed")) << world.log();
    EXPECT_TRUE(world.logged("a page was kept from the program's own pages window=main scheme=corvanesetup"))
        << world.log();
    world.screenshot("own-pages-another-origin.png");
    world.on_main([&] {
      std::lock_guard lock(world.app->setup_lock);
      world.app->setup = {};
      return true;
    });
  });

  const auto answered = world.answered();
  for (const auto& each : answered) std::cout << "answered: " << describe(each) << "\n";
  // The setup window's page: its navigation, its module script (the only
  // request of it that carries an Origin: the page's own), the state and the act.
  const auto* page = find(answered, "corvanesetup", "GET", "/setup", true);
  const auto* script = find(answered, "corvanesetup", "GET", "/assets/setup.mjs", true);
  const auto* state = find(answered, "corvanesetup", "GET", "/api/state", true);
  const auto* act = find(answered, "corvanesetup", "POST", "/api/act", true);
  ASSERT_TRUE(page && script && state && act);
  EXPECT_EQ(page->request.origin, std::nullopt);
  EXPECT_EQ(script->request.origin, std::string(shell::kSetupOrigin));
  EXPECT_EQ(state->request.origin, std::nullopt);
  EXPECT_EQ(act->request.origin, std::nullopt);
  EXPECT_EQ(act->request.body, R"({"act":"continue"})");
  for (const auto* each : {page, script, state}) EXPECT_EQ(each->response.status, 200) << describe(*each);
  EXPECT_EQ(act->response.status, 204);
  EXPECT_EQ(state->response.body,
            R"({"attempt":"att_display","view":{"screen":"failed","runtime":"claude","step":"install",)"
            R"("message":"The download stopped."}})");

  // The other page's post reached the scheme with its body and no Origin;
  // its read carried its Origin; its image none. All were refused, and its
  // navigation to the scheme never became a request.
  const auto* posted = find(answered, "corvanesetup", "POST", "/api/act", false);
  ASSERT_TRUE(posted) << "WebKit gives the scheme another page's post";
  EXPECT_EQ(posted->request.origin, std::nullopt);
  EXPECT_EQ(posted->request.body, R"({"act":"later"})");
  const auto* read = find(answered, "corvanesetup", "GET", "/api/state", false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->request.origin, foreign.base());
  for (const auto& each : answered) {
    if (each.request.from_its_window) continue;
    EXPECT_EQ(each.response.status, 403) << describe(each);
    EXPECT_EQ(each.response.headers,
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"},
                                                                {"cache-control", "no-store"}}));
    EXPECT_NE(each.path(), "/setup") << "a navigation of another view to the scheme";
  }
  EXPECT_EQ(acts.receive(), setup::Act::continue_);
  EXPECT_EQ(acts.receive(), std::nullopt) << "the other page's act reached nothing";
}

// Makes the system's handler of web addresses a recorder: what the browser
// is asked to open lands in `into`.
void record_the_browser(const fs::path& into) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(data && config) << "the session's XDG folders";
  fs::create_directories(fs::path(data) / "applications");
  fs::create_directories(config);
  std::ofstream(fs::path(data) / "applications" / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\n"
      << "Exec=sh -c 'echo \"$1\" >> " << into.string() << "' sh %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
      << "x-scheme-handler/https=recording-browser.desktop\n";
}

TEST(OwnPages, SignInFromTheMenuKeepsTheBearerInTheKeychain) {
  testing::ScriptedRouter router;
  router.script("POST", "/device/code",
                {{200, R"({"device_code":"dev-secret","user_code":"WDJB-MJHT","verification_uri":)"
                       R"("https://router.test/device","verification_uri_complete":)"
                       R"("https://router.test/device?code=WDJB-MJHT","interval":1})"}});
  router.script("POST", "/device/token", {{400, R"({"error":"authorization_pending"})"}});
  const auto keychain = std::make_shared<bearer::Keychain>();
  std::thread([&] { ASSERT_TRUE(keychain->forget(router.base())); }).join();
  auto session_clock = std::make_shared<async::SteadyClock>();
  World world(shell::resume_session(device_flow::Router::at(router.base()), keychain, session_clock));
  const fs::path browser = world.scratch() / "browser.txt";
  record_the_browser(browser);

  world.run([&] {
    EXPECT_TRUE(world.on_main([&] {
      auto state = world.app->read().value_or(menu::State{});
      auto menu = shell::build(*world.app, state);
      {
        std::lock_guard lock(world.app->menu_lock);
        world.app->menu = state;
      }
      return world.platform()
          .create_tray(std::string(shell::kTray), fs::path(CORVANE_SOURCE_DIR) / "app" / "resources" / "corvane-tray.png",
                       menu, [app = world.app](const std::string& id) { shell::pressed(*app, id); })
          .has_value();
    }));
    ASSERT_TRUE(testing::eventually([] { return tray_lines().size() == 9; })) << "the tray's menu on the bus";
    EXPECT_EQ(tray_lines()[1], "Sign in…");

    world.on_main([&] {
      shell::pressed(*world.app, "sign-in");
      return true;
    });
    EXPECT_TRUE(world.logged("title changed window=sign-in title=Sign in")) << world.log();
    world.screenshot("own-pages-sign-in.png");
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(browser); }, 20s)) << world.log();

    router.script("POST", "/device/token", {{200, R"({"access_token":"bearer-issued","token_type":"Bearer"})"}});
    EXPECT_TRUE(world.logged("info signed in")) << world.log();
    EXPECT_TRUE(testing::eventually([] { return tray_lines().size() > 1 && tray_lines()[1] == "Signed in (disabled)"; }))
        << "the account line after the rebuild";
    EXPECT_FALSE(world.on_main([&] { return world.platform().has_window("sign-in"); }))
        << "the sign-in window was asked to close";
  });

  std::optional<bearer::Bearer> kept;
  std::thread([&] { kept = keychain->read(router.base()); }).join();
  ASSERT_TRUE(kept) << "the bearer in the keychain";
  EXPECT_EQ(kept->text(), "bearer-issued");
  std::thread([&] { EXPECT_TRUE(keychain->forget(router.base())); }).join();

  std::ifstream opened(browser);
  std::string first;
  std::getline(opened, first);
  EXPECT_EQ(first, "https://router.test/device?code=WDJB-MJHT");
  const auto answered = world.answered();
  const auto* page = find(answered, "corvanesignin", "GET", "/", true);
  ASSERT_TRUE(page) << "the sign-in window's page";
  EXPECT_NE(page->response.body.find(">WDJB-MJHT<"), std::string::npos);
  EXPECT_EQ(world.log().find("bearer-issued"), std::string::npos) << "the bearer is never logged";
}

}  // namespace
}  // namespace corvane::app
