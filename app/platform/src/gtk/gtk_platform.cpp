// The platform over GTK 3, WebKitGTK and an application indicator.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/app/platform/autostart.hpp"
#include "corvane/app/platform/gtk.hpp"
#include "corvane/log/log.hpp"

namespace corvane::app::platform {

namespace {

spdlog::logger& logger() { return log::target("corvane_app::platform"); }

// Runs the program's code from a callback that C code made (a signal, a
// source, a thread's start): nothing it throws may unwind through that code.
// What it throws is logged, and only that one call is lost.
// False when it threw.
template <class Call>
bool guarded(const char* what, Call&& call) noexcept {
  try {
    std::forward<Call>(call)();
    return true;
  } catch (const std::exception& e) {
    logger().error("{} failed err={}", what, e.what());
  } catch (...) {
    logger().error("{} failed", what);
  }
  return false;
}

// An opened address as the URL standard writes it in this respect: its
// scheme in lower case, the rest as it came.
std::string normalized(std::string link) {
  const auto colon = link.find(':');
  if (colon == std::string::npos || colon == 0) return link;
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (!std::all_of(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) return link;
  for (std::size_t i = 0; i < colon; ++i) {
    if (link[i] >= 'A' && link[i] <= 'Z') link[i] = static_cast<char>(link[i] - 'A' + 'a');
  }
  return link;
}

// GLib's errors, freed when done.
struct GError_ {
  GError* error = nullptr;
  ~GError_() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "no reason given"; }
};

// A string GLib allocated.
struct GText {
  gchar* text = nullptr;
  ~GText() { g_free(text); }
};

// Threads of the dialog service: each dialog's answer runs on one of its own,
// and all are waited for when the platform goes.
class DialogThreads {
 public:
  DialogThreads() = default;
  DialogThreads(const DialogThreads&) = delete;
  DialogThreads& operator=(const DialogThreads&) = delete;
  ~DialogThreads() { join(); }

  // Waits for every answer given so far.
  void join() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    for (auto& thread : running) thread.join();
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    try {
      threads_.emplace_back([job = std::move(job)] { guarded("a dialog's answer", job); });
    } catch (const std::system_error& e) {
      logger().error("a dialog's answer failed err=no thread could be started: {}", e.what());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// Why the toolkit found no display: none named, or the one named not there.
std::string without_a_display() {
  const auto named = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(name) + "=" + value;
  };
  const auto x11 = named("DISPLAY");
  const auto wayland = named("WAYLAND_DISPLAY");
  if (!x11 && !wayland) return "corvane-app needs a graphical session, and neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "corvane-app needs a graphical session, and the display " +
         (wayland && x11 ? *wayland + " or " + *x11 : wayland ? *wayland : *x11) + " could not be opened";
}

class GtkPlatform;

// What a window's and a menu item's signals need to find their way back.
struct WindowEntry {
  GtkPlatform* platform = nullptr;
  std::string label;
  // The program's own scheme the window was opened on; empty for a window of
  // ordinary web addresses.
  std::string scheme;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Keeping keeping = Keeping::pages_data;
};

// What a scheme's request callback needs: which of the program's schemes.
struct SchemeEntry {
  GtkPlatform* platform = nullptr;
  std::size_t index = 0;
};

// The scheme of an address, in lower case as WebKit compares it; empty when
// it has none.
std::string scheme_of(const char* address) {
  const char* scheme = address != nullptr ? g_uri_peek_scheme(address) : nullptr;
  return scheme != nullptr ? scheme : "";
}

// A request's body, at most `limit` bytes of it; whether there was more.
std::pair<std::string, bool> read_body(GInputStream* stream, std::size_t limit) {
  std::string body(limit + 1, '\0');
  gsize got = 0;
  if (!g_input_stream_read_all(stream, body.data(), body.size(), &got, nullptr, nullptr)) got = 0;
  body.resize(std::min<std::size_t>(got, limit));
  return {std::move(body), got > limit};
}

struct ItemEntry {
  GtkPlatform* platform = nullptr;
  std::string tray;
  MenuEntry spec;
};

struct TrayEntry {
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> pressed;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(GtkSettings settings)
      : settings_(std::move(settings)),
        autostart_(settings_.application_id, settings_.executable, settings_.name) {}

  ~GtkPlatform() override {
    dialogs_.join();
    for (auto& [label, entry] : windows_) {
      g_signal_handlers_disconnect_matched(entry->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, entry.get());
      gtk_widget_destroy(entry->window);
    }
    windows_.clear();
    for (auto& [id, tray] : trays_) g_object_unref(tray.indicator);
    trays_.clear();
    if (signal_source_ != 0) g_source_remove(signal_source_);
    if (app_ != nullptr) g_object_unref(app_);
  }

  Result<Ran> run(Handlers handlers, std::vector<std::string> links) override {
    handlers_ = std::move(handlers);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{without_a_display()});
    app_ = gtk_application_new(settings_.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    GError_ failed;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &failed.error)) {
      return std::unexpected(Error{"the program could not register on the session bus: " + failed.text()});
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      hand_over_to_the_first(links);
      // Only a run lets the application go from the bus as it should: one
      // that ends before it would start anything.
      g_signal_connect(app_, "handle-local-options",
                       G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer) -> gint { return 0; }), nullptr);
      g_application_run(G_APPLICATION(app_), 0, nullptr);
      return Ran::elsewhere;
    }
    for (auto& link : links) start_links_.push_back(normalized(std::move(link)));
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* platform = static_cast<GtkPlatform*>(self);
                       // A start that broke off ends the loop, as a failed one does.
                       const bool starting = !platform->ready_ran_;
                       if (!guarded("the start", [platform] { platform->activated(); }) && starting &&
                           !platform->failure_) {
                         platform->failure_ = Error{"the program's start broke off"};
                         g_application_quit(G_APPLICATION(platform->app_));
                       }
                     }),
                     this);
    g_signal_connect(app_, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer self) {
                       std::vector<std::string> uris;
                       for (gint i = 0; i < count; ++i) {
                         GText uri{g_file_get_uri(files[i])};
                         if (uri.text != nullptr) uris.push_back(normalized(uri.text));
                       }
                       guarded("the links handed over", [&] { static_cast<GtkPlatform*>(self)->opened(std::move(uris)); });
                     }),
                     this);
    signal_source_ = g_unix_signal_add(SIGTERM, +[](gpointer self) -> gboolean {
      auto* platform = static_cast<GtkPlatform*>(self);
      if (platform->handlers_.terminated) guarded("the end on the termination signal", platform->handlers_.terminated);
      return G_SOURCE_CONTINUE;
    }, this);
    // Closing the last window leaves the program running.
    g_application_hold(G_APPLICATION(app_));
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    drop_handed_over();
    if (failure_) return std::unexpected(std::move(*failure_));
    return Ran::here;
  }

  void quit() override {
    on_main([this] {
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
  }

  // Jobs from other threads wait in a queue of our own until the loop runs
  // them; once the loop has ended they are dropped, never run on the thread
  // that handed them over (GLib would, with no loop that owns its context).
  void on_main(std::function<void()> job) override {
    {
      std::lock_guard lock(handing_over_);
      if (loop_ended_) {
        logger().debug("a job for the main thread came after its loop ended and is dropped");
        return;
      }
      if (std::this_thread::get_id() != main_thread_) {
        handed_over_.push_back(std::move(job));
        if (handed_over_source_ == 0) {
          handed_over_source_ = g_idle_add_full(
              G_PRIORITY_DEFAULT,
              +[](gpointer self) -> gboolean {
                static_cast<GtkPlatform*>(self)->run_handed_over();
                return G_SOURCE_REMOVE;
              },
              this, nullptr);
        }
        return;
      }
    }
    guarded("a job on the main thread", job);
  }

  // The folder of the running program as the program found it; none when it
  // could not, and only a name to look up stands there.
  std::optional<std::filesystem::path> resource_dir() const override {
    if (!settings_.executable.is_absolute()) return std::nullopt;
    return settings_.executable.parent_path();
  }

  // Where WebKit puts the default context's website data when it is given
  // no folder: the user's data folder, then the program's name.
  std::optional<std::filesystem::path> page_storage_dir() const override {
    const gchar* name = g_get_prgname();
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(g_get_user_data_dir()) / name;
  }

  // And its cache: the user's cache folder, then the program's name.
  std::optional<std::filesystem::path> page_cache_dir() const override {
    const gchar* name = g_get_prgname();
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(g_get_user_cache_dir()) / name;
  }

  bool has_window(const std::string& label) const override { return windows_.contains(label); }

  Result<> open_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return std::unexpected(Error{"a window " + spec.label + " is open already"});
    auto entry = std::make_unique<WindowEntry>();
    entry->platform = this;
    entry->label = spec.label;
    if (spec.own_scheme) entry->scheme = scheme_of(spec.address.c_str());
    entry->window = gtk_application_window_new(app_);
    auto* window = GTK_WINDOW(entry->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.inner.width, spec.inner.height);
    gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
    if (spec.min_inner) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_inner->width;
      geometry.min_height = spec.min_inner->height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    put_view(*entry, spec.keeping);
    g_signal_connect(entry->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* entry = static_cast<WindowEntry*>(data);
                       guarded("a window's end", [entry] { entry->platform->destroyed(entry->label); });
                     }),
                     entry.get());
    webkit_web_view_load_uri(entry->view, spec.address.c_str());
    gtk_widget_show_all(entry->window);
    windows_.emplace(spec.label, std::move(entry));
    return {};
  }

  Result<> navigate(const std::string& label, const std::string& address, Keeping keeping) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    if (keeping_of(*entry, keeping) != entry->keeping) put_view(*entry, keeping);
    webkit_web_view_load_uri(entry->view, address.c_str());
    return {};
  }

  Result<> show_page(const std::string& label, const std::string& html) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    webkit_web_view_load_html(entry->view, html.c_str(), nullptr);
    return {};
  }

  Result<> unminimise(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    gtk_window_deiconify(GTK_WINDOW(entry->window));
    return {};
  }

  Result<> show(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    gtk_widget_show(entry->window);
    return {};
  }

  Result<> focus(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    gtk_window_present(GTK_WINDOW(entry->window));
    return {};
  }

  Result<> close(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return std::unexpected(Error{"there is no window " + label});
    gtk_window_close(GTK_WINDOW(entry->window));
    return {};
  }

  Result<> open_address(const std::string& address) override {
    GError_ failed;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failed.error)) {
      return std::unexpected(Error{"the address could not be opened: " + failed.text()});
    }
    return {};
  }

  void set_policy(Policy policy) override {
    logger().debug("the activation policy is now {}", policy == Policy::regular ? "regular" : "accessory");
  }

  Result<> create_tray(const std::string& id, const std::filesystem::path& icon, const Menu& menu,
                       std::function<void(const std::string& item)> pressed) override {
    if (trays_.contains(id)) return std::unexpected(Error{"a tray icon " + id + " exists already"});
    GError_ unreadable;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), &unreadable.error);
    if (image == nullptr) {
      return std::unexpected(Error{"the tray icon " + icon.string() + " could not be read: " + unreadable.text()});
    }
    g_object_unref(image);
    // The indicator finds its image by name in the directory it is given.
    auto* indicator = app_indicator_new_with_path(settings_.application_id.c_str(), icon.stem().c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon.parent_path().c_str());
    app_indicator_set_title(indicator, settings_.name.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_.emplace(id, TrayEntry{indicator, std::move(pressed)});
    app_indicator_set_menu(indicator, GTK_MENU(build_menu(id, menu)));
    say_when_the_tray_cannot_show();
    return {};
  }

  bool has_tray(const std::string& id) const override { return trays_.contains(id); }
  bool tray_shows() const override { return tray_shows_; }

  Result<> set_tray_menu(const std::string& id, const Menu& menu) override {
    const auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(Error{"there is no tray icon " + id});
    app_indicator_set_menu(found->second.indicator, GTK_MENU(build_menu(id, menu)));
    return {};
  }

  void pick_folder(const std::string& title,
                   std::function<void(std::optional<std::filesystem::path>)> answer) override {
    auto* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                nullptr, nullptr);
    struct Asked {
      GtkPlatform* platform;
      std::function<void(std::optional<std::filesystem::path>)> answer;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* asked = static_cast<Asked*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GText file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))};
            if (file.text != nullptr) chosen = std::filesystem::path(file.text);
          }
          asked->platform->dialogs_.run([answer = std::move(asked->answer), chosen]() mutable { answer(chosen); });
          gtk_native_dialog_destroy(dialog);
          g_object_unref(dialog);
        }),
        new Asked{this, std::move(answer)}, +[](gpointer data, GClosure*) { delete static_cast<Asked*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void ask(const Dialog& dialog, std::function<void(bool accepted)> answer) override {
    auto* shown = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                         dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(shown), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(shown), dialog.decline.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(shown), dialog.accept.c_str(), GTK_RESPONSE_OK);
    struct Asked {
      GtkPlatform* platform;
      std::function<void(bool)> answer;
    };
    g_signal_connect_data(
        shown, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          auto* asked = static_cast<Asked*>(data);
          const bool accepted = response == GTK_RESPONSE_OK;
          asked->platform->dialogs_.run([answer = std::move(asked->answer), accepted] { answer(accepted); });
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        new Asked{this, std::move(answer)}, +[](gpointer data, GClosure*) { delete static_cast<Asked*>(data); },
        GConnectFlags{});
    gtk_widget_show_all(shown);
  }

  Result<bool> start_at_login() const override { return autostart_.enabled(); }

  Result<> set_start_at_login(bool on) override { return on ? autostart_.enable() : autostart_.disable(); }

  // Nothing of the toolkit is touched: any thread may swap the bundles.
  Result<> install_bundle(const std::filesystem::path& staged, const std::filesystem::path& bundle) override {
    return exchange_bundles(staged, bundle);
  }

 private:
  WindowEntry* find(const std::string& label) {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  // On the main thread: the jobs handed over so far, in order.
  void run_handed_over() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(handing_over_);
      handed_over_source_ = 0;
      jobs.swap(handed_over_);
    }
    for (auto& job : jobs) guarded("a job on the main thread", job);
  }

  // Once the loop has ended: what waits is dropped, and so is what comes.
  void drop_handed_over() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(handing_over_);
      loop_ended_ = true;
      dropped.swap(handed_over_);
      if (handed_over_source_ != 0) g_source_remove(handed_over_source_);
      handed_over_source_ = 0;
    }
    if (!dropped.empty()) {
      logger().debug("jobs for the main thread were dropped as its loop ended count={}", dropped.size());
    }
  }

  // The program's schemes on the web context every view shares, each secure
  // and open to requests across origins, so that the Origin of a request
  // tells whose page made it.
  // The web context every view shares, made with the first view: until a
  // window opens no WebKit object and no web process exists, and the start
  // may change what the views left on disk. Before the first web process
  // starts, pages are confined.
  void prepare_web() {
    if (web_prepared_) return;
    web_prepared_ = true;
    register_schemes();
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  }

  void register_schemes() {
    auto* context = webkit_web_context_get_default();
    auto* security = webkit_web_context_get_security_manager(context);
    for (std::size_t i = 0; i < handlers_.schemes.size(); ++i) {
      const auto& name = handlers_.schemes[i].name;
      schemes_.push_back(std::make_unique<SchemeEntry>(SchemeEntry{this, i}));
      webkit_web_context_register_uri_scheme(
          context, name.c_str(), +[](WebKitURISchemeRequest* request, gpointer data) {
            const auto* entry = static_cast<SchemeEntry*>(data);
            guarded("a page's request", [&] { entry->platform->answer(request, entry->index); });
          },
          schemes_.back().get(), nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
  }

  // What a window's view keeps: nothing for the program's own pages.
  static Keeping keeping_of(const WindowEntry& entry, Keeping asked) {
    return entry.scheme.empty() ? asked : Keeping::nothing;
  }

  // The window's view, made anew: WebKit fixes what a view keeps when it
  // makes it.
  void put_view(WindowEntry& entry, Keeping asked) {
    prepare_web();
    if (entry.view != nullptr) gtk_widget_destroy(GTK_WIDGET(entry.view));
    entry.keeping = keeping_of(entry, asked);
    entry.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", entry.keeping == Keeping::nothing ? TRUE : FALSE, nullptr));
    gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
    take_dropped_files(entry);
    keep_own_pages_to_their_windows(entry);
    g_signal_connect(entry.view, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       const auto* entry = static_cast<WindowEntry*>(data);
                       const gchar* title = webkit_web_view_get_title(entry->view);
                       logger().debug("the page's title changed window={} title={}", entry->label,
                                      title != nullptr ? title : "");
                     }),
                     &entry);
    gtk_widget_show(GTK_WIDGET(entry.view));
  }

  bool is_own_scheme(const std::string& scheme) const {
    return std::ranges::any_of(handlers_.schemes, [&](const Scheme& own) { return own.name == scheme; });
  }

  const WindowEntry* window_of(const WebKitWebView* view) const {
    for (const auto& [label, entry] : windows_) {
      if (entry->view == view) return entry.get();
    }
    return nullptr;
  }

  void answer(WebKitURISchemeRequest* request, std::size_t index) {
    const auto& scheme = handlers_.schemes[index];
    SchemeRequest asked;
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    asked.method = method != nullptr ? method : "GET";
    asked.address = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* origin = soup_message_headers_get_one(headers, "Origin")) asked.origin = origin;
      if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) asked.referrer = referrer;
    }
    const auto* window = window_of(webkit_uri_scheme_request_get_web_view(request));
    // Its window's view counts only while its page is one of the scheme's.
    asked.from_its_window = window != nullptr && window->scheme == scheme.name &&
                            scheme_of(webkit_web_view_get_uri(window->view)) == scheme.name;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::tie(asked.body, asked.body_cut) = read_body(body, kSchemeBodyLimit);
      g_object_unref(body);
    }
    // A request is always finished: one whose answer failed gets a bare 500.
    SchemeResponse answered{.status = 500, .headers = {{"cache-control", "no-store"}}, .body = {}};
    guarded("a page's answer", [&] { answered = scheme.answer(asked); });

    GBytes* bytes = g_bytes_new(answered.body.data(), answered.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answered.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answered.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answered.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // A view goes to one of the program's schemes only when its window was
  // opened on it: another page cannot take a view there, and no page opens
  // one in a new window. Nor does a page of another scheme come into a
  // window of the program's own pages, neither as its page nor in a frame
  // (WebKit asks for every frame's loads): such a page could post to the
  // scheme as if it were the window's page, with no Origin to tell.
  // ("about:" pages take the origin of the page that made them.)
  void keep_own_pages_to_their_windows(WindowEntry& entry) {
    g_signal_connect(entry.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                           type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         return FALSE;
                       }
                       const auto* entry = static_cast<WindowEntry*>(data);
                       auto* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const auto scheme =
                           scheme_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !entry->scheme.empty() &&
                           scheme != entry->scheme && scheme != "about") {
                         logger().warn("a page of another scheme was kept out of the program's own window={} scheme={}",
                                       entry->label, scheme);
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                       if (!entry->platform->is_own_scheme(scheme)) return FALSE;
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && scheme == entry->scheme) {
                         return FALSE;
                       }
                       logger().warn("a page was kept from the program's own pages window={} scheme={}",
                                     entry->label, scheme);
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     &entry);
  }

  void activated() {
    // A later launch without links comes here too: the program is running already.
    if (ready_ran_) {
      if (handlers_.reopened) handlers_.reopened();
      return;
    }
    ready_ran_ = true;
    if (!handlers_.ready) return;
    if (auto ready = handlers_.ready(std::move(start_links_)); !ready) {
      failure_ = std::move(ready.error());
      g_application_quit(G_APPLICATION(app_));
    }
  }

  // A tray icon shows only where a tray host (a status-notifier host) runs
  // on the session bus; without one, or without a bus, the program would run
  // on unseen with nothing but the toolkit's own complaints. Said once, at
  // the first icon.
  void say_when_the_tray_cannot_show() {
    if (std::exchange(tray_checked_, true)) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus == nullptr) {
      tray_shows_ = false;
      logger().warn(
          "there is no session bus, so the tray icon cannot show and a later launch cannot reach this program; "
          "start corvane-app inside a desktop session, whose bus DBUS_SESSION_BUS_ADDRESS names");
      return;
    }
    GError_ failed;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &failed.error);
    bool hosted = false;
    if (answer != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(answer, "(v)", &value);
      hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(answer);
    }
    tray_shows_ = hosted;
    if (!hosted) {
      logger().warn(
          "no tray host runs on this desktop, so the tray icon does not show; add one (on GNOME, an "
          "AppIndicator extension), or launch corvane-app again to open its window, as \"Open Corvane\" does");
    }
  }

  void opened(std::vector<std::string> links) {
    if (!ready_ran_) activated();
    if (handlers_.opened) handlers_.opened(std::move(links));
  }

  void destroyed(const std::string& label) {
    const auto found = windows_.find(label);
    if (found == windows_.end()) return;
    // The entry outlives this call: the signal that brought it here still runs.
    retired_.push_back(std::move(found->second));
    windows_.erase(found);
    if (handlers_.destroyed) handlers_.destroyed(label);
    if (windows_.empty() && handlers_.exit_requested && handlers_.exit_requested(std::nullopt)) quit();
  }

  void hand_over_to_the_first(const std::vector<std::string>& links) {
    if (links.empty()) {
      g_application_activate(G_APPLICATION(app_));
    } else {
      std::vector<GFile*> files;
      for (const auto& link : links) files.push_back(g_file_new_for_uri(link.c_str()));
      g_application_open(G_APPLICATION(app_), files.data(), static_cast<gint>(files.size()), "");
      for (auto* file : files) g_object_unref(file);
    }
    if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }

  // Files dragged in from another program and dropped on the window are the
  // program's, as paths; drags that begin in the page stay the page's.
  void take_dropped_files(WindowEntry& entry) {
    const auto from_outside = [](GdkDragContext* context) {
      if (gtk_drag_get_source_widget(context) != nullptr) return false;
      for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
        GText name{gdk_atom_name(GDK_POINTER_TO_ATOM(target->data))};
        if (name.text != nullptr && std::string_view(name.text) == "text/uri-list") return true;
      }
      return false;
    };
    static bool (*outside)(GdkDragContext*) = +from_outside;
    g_signal_connect(entry.view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                       if (!outside(context)) return FALSE;
                       gdk_drag_status(context, GDK_ACTION_COPY, time);
                       g_signal_stop_emission_by_name(view, "drag-motion");
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(entry.view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                       if (!outside(context)) return FALSE;
                       gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
                       g_signal_stop_emission_by_name(view, "drag-drop");
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(entry.view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
                       if (!outside(context)) return;
                       std::vector<std::filesystem::path> paths;
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** uri = uris; *uri != nullptr; ++uri) {
                           GText path{g_filename_from_uri(*uri, nullptr, nullptr)};
                           if (path.text != nullptr) paths.emplace_back(path.text);
                         }
                         g_strfreev(uris);
                       }
                       gtk_drag_finish(context, !paths.empty(), FALSE, time);
                       g_signal_stop_emission_by_name(view, "drag-data-received");
                       auto* entry = static_cast<WindowEntry*>(self);
                       if (!paths.empty() && entry->platform->handlers_.dropped) {
                         guarded("the files dropped",
                                 [&] { entry->platform->handlers_.dropped(entry->label, std::move(paths)); });
                       }
                     }),
                     &entry);
  }

  GtkWidget* build_menu(const std::string& tray, const Menu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& spec : menu) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_entry(tray, spec));
    gtk_widget_show_all(shell);
    return shell;
  }

  GtkWidget* build_entry(const std::string& tray, const MenuEntry& spec) {
    using Kind = MenuEntry::Kind;
    GtkWidget* item = nullptr;
    switch (spec.kind) {
      case Kind::separator:
        return gtk_separator_menu_item_new();
      case Kind::submenu: {
        item = gtk_menu_item_new_with_label(spec.label.c_str());
        GtkWidget* inner = gtk_menu_new();
        for (const auto& entry : spec.entries) gtk_menu_shell_append(GTK_MENU_SHELL(inner), build_entry(tray, entry));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), inner);
        gtk_widget_set_sensitive(item, spec.enabled ? TRUE : FALSE);
        return item;
      }
      case Kind::quit:
        item = gtk_menu_item_new_with_label("Quit");
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                           auto* platform = static_cast<GtkPlatform*>(self);
                           guarded("the quit item", [platform] {
                             if (!platform->handlers_.exit_requested || platform->handlers_.exit_requested(0)) {
                               platform->quit();
                             }
                           });
                         }),
                         this);
        return item;
      case Kind::check:
        item = gtk_check_menu_item_new_with_label(spec.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked ? TRUE : FALSE);
        break;
      case Kind::item:
        item = gtk_menu_item_new_with_label(spec.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, spec.enabled ? TRUE : FALSE);
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
          const auto* entry = static_cast<ItemEntry*>(data);
          // A check item shows what the program says, not the press: the
          // program rebuilds the menu once it knows the new state. Setting
          // it back activates the item again, which is no second press.
          if (GTK_IS_CHECK_MENU_ITEM(item)) {
            g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry->spec.checked ? TRUE : FALSE);
            g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
          }
          guarded("the tray's handler", [entry] { entry->platform->pressed(entry->tray, entry->spec.id); });
        }),
        new ItemEntry{this, tray, spec}, +[](gpointer data, GClosure*) { delete static_cast<ItemEntry*>(data); },
        GConnectFlags{});
    return item;
  }

  void pressed(const std::string& tray, const std::string& id) {
    const auto found = trays_.find(tray);
    if (found == trays_.end() || !found->second.pressed) return;
    // The handler may replace this very menu: it runs on a copy.
    auto handler = found->second.pressed;
    handler(id);
  }

  GtkSettings settings_;
  Autostart autostart_;
  // The thread that made the platform, which runs its loop.
  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex handing_over_;
  // Guarded by handing_over_:
  std::deque<std::function<void()>> handed_over_;
  guint handed_over_source_ = 0;
  bool loop_ended_ = false;
  Handlers handlers_;
  GtkApplication* app_ = nullptr;
  guint signal_source_ = 0;
  std::vector<std::string> start_links_;
  bool ready_ran_ = false;
  bool tray_checked_ = false;
  bool tray_shows_ = true;
  std::optional<Error> failure_;
  std::vector<std::unique_ptr<SchemeEntry>> schemes_;
  bool web_prepared_ = false;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::vector<std::unique_ptr<WindowEntry>> retired_;
  std::map<std::string, TrayEntry> trays_;
  // Last, so that its threads end before the rest goes.
  DialogThreads dialogs_;
};

}  // namespace

std::unique_ptr<Platform> gtk_platform(GtkSettings settings) {
  return std::make_unique<GtkPlatform>(std::move(settings));
}

}  // namespace corvane::app::platform
