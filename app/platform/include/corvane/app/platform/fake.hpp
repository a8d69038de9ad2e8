// `FakePlatform`: a platform with no display, for tests. It runs no event
// loop: the thread that made it is its main thread, jobs handed over from
// other threads wait until the test runs them (`run_handed_over`), and dialogs
// wait until the test answers them (their answers then run on a thread of
// their own, as a dialog service's would). Everything it is asked is kept
// where a test can look, and `calls` keeps the order of the asking.
//
// Safe on any thread: one mutex guards the records.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app/platform/platform.hpp"

namespace corvane::app::platform {

class FakePlatform final : public Platform {
 public:
  struct Window {
    WindowSpec spec;
    std::string address;  // what it shows now
    std::string page;     // the page of the program's own it shows, given whole
    Keeping keeping = Keeping::pages_data;  // what its view keeps now
    int navigations = 0;
    int shown = 0;
    int focused = 0;
    int unminimised = 0;
  };
  struct Tray {
    std::filesystem::path icon;
    Menu menu;
    int menus_given = 0;  // set_tray_menu calls that took
    std::function<void(const std::string&)> pressed;
  };

  FakePlatform();
  ~FakePlatform() override;

  Result<Ran> run(Handlers handlers, std::vector<std::string> links) override;
  void quit() override;
  void on_main(std::function<void()> job) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> page_storage_dir() const override { return page_storage; }
  std::optional<std::filesystem::path> page_cache_dir() const override { return page_cache; }

  bool has_window(const std::string& label) const override;
  Result<> open_window(const WindowSpec& spec) override;
  // Noted with " keeping nothing" when its view keeps nothing.
  Result<> navigate(const std::string& label, const std::string& address,
                    Keeping keeping = Keeping::pages_data) override;
  // Noted as "page" and the label; the window then shows "page:" and its title.
  Result<> show_page(const std::string& label, const std::string& html) override;
  Result<> unminimise(const std::string& label) override;
  Result<> show(const std::string& label) override;
  Result<> focus(const std::string& label) override;
  // Destroys the window as `destroy` does.
  Result<> close(const std::string& label) override;
  void set_policy(Policy policy) override;

  Result<> create_tray(const std::string& id, const std::filesystem::path& icon, const Menu& menu,
                       std::function<void(const std::string& item)> pressed) override;
  bool has_tray(const std::string& id) const override;
  bool tray_shows() const override { return tray_hosted; }
  Result<> set_tray_menu(const std::string& id, const Menu& menu) override;

  void pick_folder(const std::string& title,
                   std::function<void(std::optional<std::filesystem::path>)> answer) override;
  void ask(const Dialog& dialog, std::function<void(bool accepted)> answer) override;

  Result<> open_address(const std::string& address) override;

  Result<bool> start_at_login() const override;
  Result<> set_start_at_login(bool on) override;
  // Exchanges the two folders as the real platform does.
  Result<> install_bundle(const std::filesystem::path& staged, const std::filesystem::path& bundle) override;

  // ---- For the test ----

  // Runs the jobs handed over from other threads, in order, on this thread;
  // how many ran.
  int run_handed_over();
  // The person destroys the window: it goes, and the destroyed handler runs.
  void destroy(const std::string& label);
  // Answers the oldest open folder chooser or message dialog, on a thread of
  // its own, and waits until the answer's handler has returned. False when
  // none is open.
  bool choose_folder(std::optional<std::filesystem::path> folder);
  bool answer_dialog(bool accepted);
  // Presses the tray's item as the person would.
  void press(const std::string& tray, const std::string& item);

  std::vector<std::string> calls() const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<Tray> tray(const std::string& id) const;
  std::vector<Policy> policies() const;
  std::vector<std::string> folder_choosers() const;  // titles of the open ones
  std::vector<Dialog> dialogs() const;                // the open ones
  const Handlers& handlers() const { return handlers_; }
  bool quit_asked() const;

  // What the platform answers.
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> page_storage;
  std::optional<std::filesystem::path> page_cache;
  // Launch at login: on or off, or none when it cannot be told.
  std::optional<bool> login = false;
  bool refuse_login_change = false;
  bool refuse_tray_menu = false;
  bool refuse_windows = false;
  bool refuse_addresses = false;
  // Whether a tray host shows the tray icon.
  bool tray_hosted = true;

 private:
  void note(std::string call);
  // Notes the call and counts it in the window's `counter`.
  Result<> count(const std::string& call, const std::string& label, int Window::*counter);

  const std::thread::id main_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<std::string> calls_;
  std::map<std::string, Window> windows_;
  std::map<std::string, Tray> trays_;
  std::vector<Policy> policies_;
  std::deque<std::function<void()>> handed_over_;
  std::deque<std::pair<std::string, std::function<void(std::optional<std::filesystem::path>)>>> choosers_;
  std::deque<std::pair<Dialog, std::function<void(bool)>>> dialogs_;
  bool quit_ = false;
};

}  // namespace corvane::app::platform
