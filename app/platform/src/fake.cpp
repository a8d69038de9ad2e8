/*
 * Stands in for a desktop by keeping windows, trays, open dialogs and queued jobs in plain
 * containers and writing a line of text to `calls_` for most requests. Requests are recorded
 * before they are refused or looked up, so a failed one still appears in the record. The test then
 * plays the person and the event loop: it takes out a stored callback and runs it. Callbacks run
 * with `mutex_` released, because they may call back into the platform and the mutex is not
 * recursive.
 */
#include "corvane/app/platform/fake.hpp"

#include <utility>

namespace corvane::app::platform {

namespace {

const char* policy_name(Policy policy) { return policy == Policy::regular ? "regular" : "accessory"; }

}  // namespace

FakePlatform::FakePlatform() : main_(std::this_thread::get_id()) {}

FakePlatform::~FakePlatform() = default;

// Takes `mutex_` itself, so callers must call it before their own lock; noting under the lock
// would lock the same mutex twice on one thread.
void FakePlatform::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

Result<Platform::Ran> FakePlatform::run(Handlers handlers, std::vector<std::string> links) {
  // Stored before `ready` runs and kept after `run` returns, since `destroy` still reads the
  // destroyed handler from here.
  handlers_ = std::move(handlers);
  note("run");
  if (handlers_.ready) {
    // There is no loop to wait in: `run` returns as soon as the ready handler does, with its
    // failure or with `here`.
    if (auto ready = handlers_.ready(std::move(links)); !ready) return std::unexpected(std::move(ready.error()));
  }
  return Ran::here;
}

void FakePlatform::quit() {
  note("quit");
  std::lock_guard lock(mutex_);
  quit_ = true;
}

bool FakePlatform::quit_asked() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

void FakePlatform::on_main(std::function<void()> job) {
  // A job from the main thread runs before this call returns, ahead of jobs still queued. No lock
  // is held yet, so the job may use the platform freely.
  if (std::this_thread::get_id() == main_) {
    job();
    return;
  }
  std::lock_guard lock(mutex_);
  handed_over_.push_back(std::move(job));
}

int FakePlatform::run_handed_over() {
  int ran = 0;
  while (true) {
    // One job is taken per turn and the lock dropped before it runs, so other threads can queue
    // more meanwhile. Those run in the same call: with two jobs waiting and a third queued while
    // the first runs, the answer is 3.
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (handed_over_.empty()) return ran;
      job = std::move(handed_over_.front());
      handed_over_.pop_front();
    }
    job();
    ++ran;
  }
}

std::optional<std::filesystem::path> FakePlatform::resource_dir() const { return resources; }

bool FakePlatform::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<> FakePlatform::open_window(const WindowSpec& spec) {
  note("open " + spec.label + " " + spec.address);
  if (refuse_windows) return std::unexpected(Error{"the window could not be made"});
  std::lock_guard lock(mutex_);
  // Opening a label that already exists replaces its record, so `navigations`, `shown` and the
  // other counters start again at 0.
  windows_[spec.label] = Window{.spec = spec, .address = spec.address, .keeping = spec.keeping};
  return {};
}

Result<> FakePlatform::navigate(const std::string& label, const std::string& address, Keeping keeping) {
  note("navigate " + label + " " + address + (keeping == Keeping::nothing ? " keeping nothing" : ""));
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(Error{"there is no window " + label});
  found->second.address = address;
  // A window shows either an address or a page given whole, so the HTML left by `show_page` is
  // dropped here.
  found->second.page.clear();
  found->second.keeping = keeping;
  ++found->second.navigations;
  return {};
}

Result<> FakePlatform::show_page(const std::string& label, const std::string& html) {
  note("page " + label);
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(Error{"there is no window " + label});
  found->second.address = "page:";
  found->second.page = html;
  return {};
}

// `counter` picks which field of `Window` goes up: `show("main")` notes "show main" and adds one
// to `shown`. An unknown label is noted but counted nowhere.
Result<> FakePlatform::count(const std::string& call, const std::string& label, int Window::*counter) {
  note(call + " " + label);
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(Error{"there is no window " + label});
  ++(found->second.*counter);
  return {};
}

Result<> FakePlatform::unminimise(const std::string& label) { return count("unminimise", label, &Window::unminimised); }

Result<> FakePlatform::show(const std::string& label) { return count("show", label, &Window::shown); }

Result<> FakePlatform::focus(const std::string& label) { return count("focus", label, &Window::focused); }

Result<> FakePlatform::close(const std::string& label) {
  note("close " + label);
  if (!has_window(label)) return std::unexpected(Error{"there is no window " + label});
  // `destroy` takes the lock and runs the handler itself, so none may be held here. The record
  // then reads "close main", "destroyed main".
  destroy(label);
  return {};
}

Result<> FakePlatform::open_address(const std::string& address) {
  note("open address " + address);
  if (refuse_addresses) return std::unexpected(Error{"nothing opens that address"});
  return {};
}

void FakePlatform::set_policy(Policy policy) {
  note(std::string("policy ") + policy_name(policy));
  std::lock_guard lock(mutex_);
  policies_.push_back(policy);
}

Result<> FakePlatform::create_tray(const std::string& id, const std::filesystem::path& icon, const Menu& menu,
                                   std::function<void(const std::string& item)> pressed) {
  note("tray " + id);
  std::lock_guard lock(mutex_);
  // An existing tray of the same id is replaced. The menu given here is not counted in
  // `menus_given`.
  trays_[id] = Tray{.icon = icon, .menu = menu, .menus_given = 0, .pressed = std::move(pressed)};
  return {};
}

bool FakePlatform::has_tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

Result<> FakePlatform::set_tray_menu(const std::string& id, const Menu& menu) {
  note("tray menu " + id);
  // A refusal comes before the lookup and leaves the old menu and its count as they were.
  if (refuse_tray_menu) return std::unexpected(Error{"the tray refused the menu"});
  std::lock_guard lock(mutex_);
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::unexpected(Error{"there is no tray " + id});
  found->second.menu = menu;
  ++found->second.menus_given;
  return {};
}

void FakePlatform::pick_folder(const std::string& title,
                               std::function<void(std::optional<std::filesystem::path>)> answer) {
  note("pick " + title);
  std::lock_guard lock(mutex_);
  choosers_.emplace_back(title, std::move(answer));
}

void FakePlatform::ask(const Dialog& dialog, std::function<void(bool accepted)> answer) {
  note("ask " + dialog.title);
  std::lock_guard lock(mutex_);
  dialogs_.emplace_back(dialog, std::move(answer));
}

bool FakePlatform::choose_folder(std::optional<std::filesystem::path> folder) {
  std::function<void(std::optional<std::filesystem::path>)> answer;
  {
    std::lock_guard lock(mutex_);
    if (choosers_.empty()) return false;
    answer = std::move(choosers_.front().second);
    choosers_.pop_front();
  }
  // The new thread is not the main one, so an `on_main` inside the answer is queued until
  // `run_handed_over`. The answer must not wait for such a job, as the caller is held in the join.
  // The join also keeps the captured locals alive.
  std::thread([&] { answer(std::move(folder)); }).join();
  return true;
}

bool FakePlatform::answer_dialog(bool accepted) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    if (dialogs_.empty()) return false;
    answer = std::move(dialogs_.front().second);
    dialogs_.pop_front();
  }
  std::thread([&] { answer(accepted); }).join();
  return true;
}

void FakePlatform::destroy(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // An unknown label, or a second destroy of the same window, leaves no record and runs no
    // handler.
    if (windows_.erase(label) == 0) return;
    // Written directly because `note` would lock again; the removal and its record thus happen
    // under one lock.
    calls_.push_back("destroyed " + label);
  }
  if (handlers_.destroyed) handlers_.destroyed(label);
}

void FakePlatform::press(const std::string& tray, const std::string& item) {
  std::function<void(const std::string&)> pressed;
  {
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(tray);
    if (found == trays_.end()) return;
    // Copied, not moved, so the item can be pressed again, and the copy stays valid if the handler
    // replaces the tray. The item is not checked against the menu.
    pressed = found->second.pressed;
  }
  if (pressed) pressed(item);
}

Result<bool> FakePlatform::start_at_login() const {
  std::lock_guard lock(mutex_);
  if (!login) return std::unexpected(Error{"whether the program starts at login cannot be told"});
  return *login;
}

Result<> FakePlatform::set_start_at_login(bool on) {
  note(on ? "start at login on" : "start at login off");
  if (refuse_login_change) return std::unexpected(Error{"the autostart entry could not be written"});
  std::lock_guard lock(mutex_);
  // Also turns a `login` of none into a known state, so `start_at_login` answers from then on.
  login = on;
  return {};
}

Result<> FakePlatform::install_bundle(const std::filesystem::path& staged, const std::filesystem::path& bundle) {
  note("install bundle " + bundle.string());
  // Unlike the other requests this one acts on the real file system, so a test needs two actual
  // folders.
  return exchange_bundles(staged, bundle);
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<FakePlatform::Window> FakePlatform::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  // A copy as of now: later changes to the window do not show in it, and it outlives the window.
  return found->second;
}

std::optional<FakePlatform::Tray> FakePlatform::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  return found->second;
}

std::vector<Policy> FakePlatform::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

std::vector<std::string> FakePlatform::folder_choosers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> titles;
  // Oldest first, the order in which `choose_folder` answers them.
  for (const auto& [title, answer] : choosers_) titles.push_back(title);
  return titles;
}

std::vector<Dialog> FakePlatform::dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<Dialog> open;
  for (const auto& [dialog, answer] : dialogs_) open.push_back(dialog);
  return open;
}

}  // namespace corvane::app::platform
