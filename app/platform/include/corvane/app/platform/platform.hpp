// `Platform`: what the desktop program needs of the desktop it runs on, behind
// one small interface: the event loop and the hand-over to its thread,
// webview windows known by label, the program's own URL schemes, the tray
// icon and its menu, the folder picker and a message dialog, the system's
// handler of addresses (the browser), launch at login, the activation policy,
// the links another launch of the program hands over, and the updater's
// install step.
//
// `gtk.hpp` gives the implementation over GTK 3 and WebKitGTK; `fake.hpp` one
// that records what it is asked, for the tests that need no display. Neither
// header names a toolkit type.
//
// Threads: `run` runs the event loop on the calling thread, the main thread,
// and every handler runs there. `on_main`, `quit` and `install_bundle` may be
// called from any thread; every other call only from the main thread. Dialog
// answers arrive on a thread of the dialog service, never the main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::app::platform {

// A refusal of the platform, as a lower-case sentence.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Logical points, width × height.
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What a window's view keeps on disk of the pages it loads: what web pages
// keep (the cache, their storage, their cookies), or nothing at all, for a
// page whose address or content is a secret. A view of one of the program's
// own schemes keeps nothing, whatever it is asked.
enum class Keeping { pages_data, nothing };

// A webview window. A label names at most one window.
struct WindowSpec {
  std::string label;
  std::string address;
  // The address is one of the program's own schemes, not an ordinary web address.
  bool own_scheme = false;
  std::string title;
  Size inner;
  std::optional<Size> min_inner;
  bool resizable = true;
  Keeping keeping = Keeping::pages_data;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// One entry of a tray menu. Items and check items carry the id their press
// reports; a submenu carries its entries; the quit entry is the platform's
// own, with its own label, and ends the program when pressed.
struct MenuEntry {
  enum class Kind { item, check, separator, submenu, quit };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> entries;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
using Menu = std::vector<MenuEntry>;

// A message dialog with an accepting and a declining button.
struct Dialog {
  std::string title;
  std::string message;
  std::string accept;
  std::string decline;
  friend bool operator==(const Dialog&, const Dialog&) = default;
};

// A request to one of the program's own URL schemes, as a webview made it.
struct SchemeRequest {
  std::string method;
  // The whole address, as received.
  std::string address;
  // The request's "Origin" header; none when it carried none.
  std::optional<std::string> origin;
  // The request's "Referer" header: the address of the page or frame that
  // made it (a frame's post carries no Origin, but this); none when it
  // carried none.
  std::optional<std::string> referrer;
  // Whether the view that asked belongs to a window the program opened on an
  // address of this very scheme (false for every other view, and for a
  // request of no view).
  bool from_its_window = false;
  // The body's bytes, at most `kSchemeBodyLimit` of them; `body_cut` when the
  // body was longer and the rest was not read.
  std::string body;
  bool body_cut = false;
  friend bool operator==(const SchemeRequest&, const SchemeRequest&) = default;
};

// The longest body of a scheme request that is read.
inline constexpr std::size_t kSchemeBodyLimit = 64 * 1024;

// The answer: a status, the headers in order, the body's bytes. A
// "content-type" among the headers is the page's type.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const SchemeResponse&, const SchemeResponse&) = default;
};

// One of the program's own URL schemes ("corvanesetup"), registered before
// any page loads: its pages count as secure and may share their answers
// across origins the way web pages do, so that a page's own Origin names the
// scheme. Each request is answered on the main thread, at once. A navigation
// of a view to the scheme is refused unless the view's window was opened on
// it.
struct Scheme {
  std::string name;
  std::function<SchemeResponse(const SchemeRequest&)> answer;
};

// Accessory: no dock icon and no application menu; regular: both. This
// desktop has no such thing: the calls are recorded and logged, so that their
// order can be seen.
enum class Policy { accessory, regular };

// What the platform tells the program, each on the main thread.
struct Handlers {
  // The program's own URL schemes, registered before the loop starts.
  std::vector<Scheme> schemes;
  // Once, when the event loop is ready, with the links the program was
  // started with. A failure ends the loop, and `run` answers it.
  std::function<Result<>(std::vector<std::string> links)> ready;
  // A window was destroyed (closed by the person, or by the program).
  std::function<void(const std::string& label)> destroyed;
  // Files were dropped on a window: their paths, in the dropped order.
  std::function<void(const std::string& label, std::vector<std::filesystem::path> paths)> dropped;
  // The program was asked to end: with a code by the quit entry, without one
  // when the last window closed. Answers whether it may end.
  std::function<bool(std::optional<int> code)> exit_requested;
  // Links that a later launch of the program handed over.
  std::function<void(std::vector<std::string> links)> opened;
  // A later launch of the program came without links.
  std::function<void()> reopened;
  // The termination signal arrived.
  std::function<void()> terminated;
};

class Platform {
 public:
  // Where the event loop ran: here, or, when the program already runs in
  // this session, in that program, to which the links were handed.
  enum class Ran { here, elsewhere };

  virtual ~Platform() = default;

  // Runs the event loop on the calling thread until `quit`, or until the
  // ready handler fails (that failure is the answer).
  virtual Result<Ran> run(Handlers handlers, std::vector<std::string> links) = 0;
  // Ends the event loop. Any thread.
  virtual void quit() = 0;
  // Runs `job` on the main thread: at once when called there, otherwise
  // queued, waking the loop. Once the loop has ended (`run` answered), the
  // job is dropped unrun, and so are the jobs still queued. Any thread.
  virtual void on_main(std::function<void()> job) = 0;

  // The directory the program's resources ship in (its bundle); none when it
  // cannot be told.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The folder where the views keep the pages' storage on disk (their local
  // storage and databases); none when they keep none. Once the loop runs.
  virtual std::optional<std::filesystem::path> page_storage_dir() const = 0;
  // The folder where they keep their cache (the HTTP cache, the Cache API's
  // stores); none when they keep none. No view and no web process exists
  // before the first window opens, so that what lies in either folder can be
  // changed until then.
  virtual std::optional<std::filesystem::path> page_cache_dir() const = 0;

  virtual bool has_window(const std::string& label) const = 0;
  // Builds the window, shows it and loads its address.
  virtual Result<> open_window(const WindowSpec& spec) = 0;
  // Loads the address in the window; a view that keeps other than
  // `keeping` is first replaced by one that keeps that.
  virtual Result<> navigate(const std::string& label, const std::string& address,
                            Keeping keeping = Keeping::pages_data) = 0;
  // Shows a page of the program's own, given whole as HTML, in the window,
  // in place of what it showed.
  virtual Result<> show_page(const std::string& label, const std::string& html) = 0;
  virtual Result<> unminimise(const std::string& label) = 0;
  virtual Result<> show(const std::string& label) = 0;
  virtual Result<> focus(const std::string& label) = 0;
  // Asks the window to close, as the person closing it would: it is then
  // destroyed, and the destroyed handler runs.
  virtual Result<> close(const std::string& label) = 0;

  virtual void set_policy(Policy policy) = 0;

  // The tray icon `id` with its image (a PNG file), its menu, and the handler
  // of its items' presses (given the item's id).
  virtual Result<> create_tray(const std::string& id, const std::filesystem::path& icon, const Menu& menu,
                               std::function<void(const std::string& item)> pressed) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  // Whether a tray host shows the tray icons, as the platform found when it
  // made the first one; true until then.
  virtual bool tray_shows() const = 0;
  virtual Result<> set_tray_menu(const std::string& id, const Menu& menu) = 0;

  // The folder chooser, shown at once: the chosen folder, or none when the
  // person cancelled.
  virtual void pick_folder(const std::string& title,
                           std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
  // The message dialog, shown at once: whether the person accepted.
  virtual void ask(const Dialog& dialog, std::function<void(bool accepted)> answer) = 0;

  // Opens an address with the system's handler for it (the browser).
  virtual Result<> open_address(const std::string& address) = 0;

  // Whether the program starts when the person logs in.
  virtual Result<bool> start_at_login() const = 0;
  virtual Result<> set_start_at_login(bool on) = 0;

  // The updater's install step: exchanges the folder `staged` (a new bundle
  // beside the running one) with the running `bundle` in one step, so that
  // `staged` then holds the old bundle. Any thread.
  virtual Result<> install_bundle(const std::filesystem::path& staged, const std::filesystem::path& bundle) = 0;
};

// The install step as every platform here takes it: the two folders
// exchanged by the file system in one step.
Result<> exchange_bundles(const std::filesystem::path& staged, const std::filesystem::path& bundle);

}  // namespace corvane::app::platform
