/*
 * Asks an endpoint for a newer version of the program's bundle, fetches and verifies the archive,
 * unpacks it beside the running bundle and has the platform's swap exchange the two.
 * Updater::build tests the settings once, and check and install rely on those tests. check_once
 * runs build, check and install in turn and turns their errors into log lines. Checks runs
 * check_once on threads of its own and keeps, under a lock, the highest version installed so far,
 * which the next check starts from.
 */
#include "corvane/app/updates.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/app/update_signature.hpp"
#include "corvane/archive/archive.hpp"
#include "corvane/file/lock.hpp"
#include "corvane/file/tree.hpp"
#include "corvane/http/address.hpp"
#include "corvane/http/client.hpp"
#include "corvane/log/log.hpp"

namespace corvane::app::updates {

namespace {

namespace fs = std::filesystem;

spdlog::logger& updates_log() { return log::target("corvane_app::updates"); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// The staging folders beside the bundle `name`: each install's own
// (".Corvane.update.XXXXXX"), and the one name earlier builds staged every
// install in (".Corvane.update"). Not the lock file (".Corvane.update-lock").
bool is_staging(std::string_view entry, const std::string& name) {
  // With the name "Corvane" this matches ".Corvane.update" and ".Corvane.update.a1B2c3".
  // ".Corvane.update-lock" matches neither test, since a hyphen and not a dot follows the prefix;
  // without that dot the lock file would be removed while it is held.
  const std::string prefix = "." + name + ".update";
  return entry == prefix || entry.starts_with(prefix + ".");
}

void cannot_remove(const std::string& why) { updates_log().warn("a staging folder could not be removed err={}", why); }

// Removes what earlier installs staged beside the bundle in `parent`, as far
// as it can be: what stays is logged, and stands in no later install's way,
// since each stages in a folder of its own.
void clear_earlier(const fs::path& parent, const std::string& name) {
  // The names are gathered first and removed afterwards, so the folder is not changed while it is
  // being walked. A folder that cannot be listed gives an empty or shorter list and no failure.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (is_staging(it->path().filename().string(), name)) found.push_back(it->path());
  }
  for (const fs::path& left : found) {
    if (auto removed = file::remove_tree(left); !removed) cannot_remove(removed.error());
  }
}

// This install's staging folder beside the bundle, made afresh; removed
// however the install ends (after a swap it holds the old bundle), whatever
// its depth. A removal that fails is logged, and the next install removes
// what it left.
class Staging {
 public:
  static std::expected<Staging, std::string> make(const fs::path& parent, const std::string& name) {
    std::string pattern = (parent / ("." + name + ".update.XXXXXX")).string();
    // mkdtemp writes the chosen letters over the six X's in place, so the pattern must be a
    // writable string, and it holds the real path afterwards. It makes the folder for this user
    // alone and does not reuse an existing one.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("the staging folder could not be made: " + errno_text(errno));
    }
    return Staging(pattern);
  }
  // The moved-from object is left with an empty path, which its destructor takes as nothing to
  // remove. Without this, returning from make could delete the folder just made.
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    if (auto removed = file::remove_tree(path_); !removed) cannot_remove(removed.error());
  }

  const fs::path& path() const { return path_; }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The base64 text of a signature file; blanks and line ends around and
// inside it are passed over.
std::optional<std::string> signature_file(std::string_view base64) {
  // Decoded bytes are fewer than their base64 characters, four of which make three bytes, so a
  // buffer of the text's own length has room enough.
  std::string text(base64.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // As the end pointer is given, a foreign character only stops the decoder; the comparison with
  // the text's end is what refuses it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(), base64.size(),
                        " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

// Fetches `address` into `file`, at most `cap` bytes.
std::expected<void, std::string> fetch(const std::string& address, const fs::path& file, const Limits& limits,
                                       const std::atomic<bool>& stop) {
  std::FILE* out = std::fopen(file.c_str(), "wbe");
  if (out == nullptr) return std::unexpected("the archive could not be written: " + errno_text(errno));
  // Closes the file on the early returns. The last step takes the pointer back out, so that it is
  // not closed twice.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closing(out, std::fclose);
  std::uint64_t written = 0;
  const http::Sink into_file = [&](std::string_view bytes) -> std::expected<void, std::string> {
    // Counted before writing, so the piece that would pass the cap is not written: with a cap of
    // 100 bytes and 90 written, a piece of 20 ends the fetch with 90 on disk. The sink's error is
    // what ends the stream.
    written += bytes.size();
    if (written > limits.archive_bytes) {
      return std::unexpected("the archive is longer than " + std::to_string(limits.archive_bytes) + " bytes");
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      return std::unexpected("the archive could not be written: " + errno_text(errno != 0 ? errno : EIO));
    }
    return {};
  };
  // No bound is set on the whole transfer, unlike in Updater::check; the connect, stall and
  // slowest-rate limits are passed on, and `stop` can end it from outside.
  const http::Client client(http::Settings{
      .limits = {.connect = limits.connect,
                 .stall = limits.stall,
                 .slowest_bytes = limits.slowest_bytes,
                 .whole = std::nullopt},
      .plain_http_on_loopback = true,
      .follow = http::Follow::https,
  });
  auto answer = client.stream(http::Request{.address = address, .stop = &stop}, into_file);
  if (!answer) return std::unexpected("the archive could not be fetched: " + answer.error().text);
  // An answer with an error status is still an answer to the client, and its body may have gone
  // into the file, so the status is tested apart from the transport.
  if (!answer->success()) {
    return std::unexpected("the archive could not be fetched: the server answered " + std::to_string(answer->status));
  }
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here; the
  // result has to be tested before the file counts as written.
  if (std::fclose(closing.release()) != 0) return std::unexpected("the archive could not be written: " + errno_text(errno));
  return {};
}

// The one folder at the top of what the archive unpacked: the new bundle.
std::expected<fs::path, std::string> the_bundle_in(const fs::path& unpacked) {
  std::error_code error;
  std::optional<fs::path> found;
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    // A second entry of whatever kind, or a first one that is not a folder, ends the search. The
    // link itself is looked at, not its target, so a symbolic link to a folder does not pass as
    // the bundle.
    if (found || !fs::is_directory(entry.symlink_status(error))) {
      return std::unexpected("the archive does not hold one folder, the bundle");
    }
    found = entry.path();
  }
  if (error) return std::unexpected("the unpacked archive could not be read: " + error.message());
  if (!found) return std::unexpected("the archive does not hold one folder, the bundle");
  return *found;
}

// What the unpacked files hold reaches the disk before the swap makes them
// the program, so that a crash after it cannot leave a bundle of empty files.
std::expected<void, std::string> flush(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("the new bundle could not be written: " + errno_text(errno));
  // syncfs writes out the whole filesystem that holds the folder, which covers the files below it
  // without opening each one.
  const int synced = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected("the new bundle could not be written: " + errno_text(error));
  return {};
}

}  // namespace

std::string_view this_target() {
#if defined(__x86_64__)
  // The name is fixed when compiling and picks the manifest's entry for this machine. On another
  // processor the text is empty, and Updater::build refuses it.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "";
#endif
}

Updater::Updater(Settings settings, PublicKey key) : settings_(std::move(settings)), key_(key) {}

// The one place where settings are tested; the first fault found ends it. A missing endpoint comes
// first and has a kind of its own, because check_once logs it as ordinary information and the
// other faults as warnings.
std::expected<Updater, BuildError> Updater::build(Settings settings) {
  const auto other = [](std::string text) { return std::unexpected(BuildError{BuildError::Kind::other, std::move(text)}); };
  if (settings.endpoint.empty()) {
    return std::unexpected(BuildError{BuildError::Kind::no_endpoint, "no update endpoint is configured"});
  }
  const auto origin = http::origin_of(settings.endpoint);
  // https passes for whatever host, while http passes only when is_loopback accepts the host.
  // Other schemes, and an address without a readable origin, are refused.
  if (!origin || !(origin->scheme == "https" || (origin->scheme == "http" && http::is_loopback(origin->host)))) {
    return other("the update endpoint must be an https address, or plain http to this computer");
  }
  if (settings.pubkey.empty()) return other("this build has no public key to check updates with");
  auto key = PublicKey::read(settings.pubkey);
  if (!key) return other(key.error());
  if (!Version::read(settings.version)) {
    return other("the running version " + settings.version + " is not numbers parted by dots");
  }
  if (settings.target.empty()) return other("this computer has no update target");
  if (settings.bundle.empty()) return other("the program's bundle could not be found");
  std::error_code error;
  // canonical follows links and needs the path to exist. install takes the parent and the last
  // name from the result, so they belong to the real folder; the root is refused because it has no
  // folder beside it to stage in.
  const fs::path bundle = fs::canonical(settings.bundle, error);
  if (error || !fs::is_directory(bundle, error) || bundle == bundle.root_path()) {
    return other("the program's bundle " + settings.bundle.string() + " is not a folder");
  }
  settings.bundle = bundle;
  if (!settings.swap) return other("the platform has no install step");
  return Updater(std::move(settings), *key);
}

// Three results: an error, an empty optional when no newer version is offered, or the update to
// install. The answer's size and its whole time are both bounded, as the manifest is held in
// memory.
std::expected<std::optional<Update>, std::string> Updater::check(const std::atomic<bool>& stop) const {
  const Limits& limits = settings_.limits;
  const http::Client client(http::Settings{
      .limits = {.connect = limits.connect,
                 .stall = limits.stall,
                 .slowest_bytes = limits.slowest_bytes,
                 .whole = limits.manifest,
                 .answer_bytes = limits.manifest_bytes},
      .plain_http_on_loopback = true,
      .follow = http::Follow::https,
  });
  auto answer = client.exchange(
      http::Request{.address = settings_.endpoint, .headers = {{"accept", "application/json"}}, .stop = &stop});
  if (!answer) return std::unexpected("the update manifest could not be fetched: " + answer.error().text);
  if (!answer->success()) return std::unexpected("the update service answered " + std::to_string(answer->status));
  // The version can be dereferenced untested because build has refused one that does not read.
  return read_manifest(answer->body, settings_.target, *Version::read(settings_.version));
}

// Each step depends on those before it: the lock before earlier folders are cleared, the signature
// before the unpacking, the layout tests and the flush before the swap. Until the swap is called
// the running bundle is not touched, so an earlier failure leaves it as it was.
std::expected<void, std::string> Updater::install(const Update& update, const std::atomic<bool>& stop) const {
  // The signature first: an archive it cannot vouch for is not worth
  // fetching.
  const auto text = signature_file(update.signature);
  if (!text) return std::unexpected("the archive's signature is not base64");
  auto signature = Signature::read(*text);
  if (!signature) return std::unexpected(signature.error());
  if (auto usable = checkable(key_, *signature); !usable) return usable;

  const fs::path& bundle = settings_.bundle;
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  // The lock file beside the bundle, held while this install runs.
  auto lock = file::Lock::open(parent / ("." + name + ".update-lock"));
  if (!lock) return std::unexpected("the install lock could not be opened: " + lock.error().message());
  // An error means the lock could not be tried at all; false means that somebody else holds it,
  // which gets its own sentence.
  const auto taken = lock->try_take();
  if (!taken) return std::unexpected("the install lock could not be taken: " + taken.error().message());
  if (!*taken) return std::unexpected("another update is being installed");

  // Must come after the lock is taken: otherwise it could delete the folder another running
  // install is still filling.
  clear_earlier(parent, name);
  // Declared after the lock and so destroyed before it: the staging folder is gone, or its removal
  // has failed and been logged, before another install can start.
  const auto staging = Staging::make(parent, name);
  if (!staging) return std::unexpected(staging.error());

  std::error_code error;
  const fs::path download = staging->path() / "archive.tar.gz";
  if (auto fetched = fetch(update.url, download, settings_.limits, stop); !fetched) return fetched;
  // verify hashes the file as it lies on disk, after the fetch has closed it, so what is checked
  // is what unpack_archive reads next.
  if (auto verified = updates::verify(key_, *signature, download); !verified) return verified;
  // One pass of one reader weighs each entry and writes it: nothing is
  // unpacked that the weighing did not see.
  const fs::path unpacked = staging->path() / "unpacked";
  fs::create_directory(unpacked, error);
  if (error) return std::unexpected("the staging folder could not be made: " + error.message());
  const archive::ArchiveBounds bounds{.entries = settings_.limits.unpacked_entries,
                                      .bytes = settings_.limits.unpacked_bytes,
                                      .time = settings_.limits.unpack};
  if (auto unpack = archive::unpack_archive(download, unpacked, bounds); !unpack) {
    return std::unexpected("the archive would not unpack: " + unpack.error());
  }
  auto fresh = the_bundle_in(unpacked);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto stray = file::stray_entry(*fresh)) return std::unexpected("the archive would not unpack: " + *stray);
  // symlink_status does not follow a link in the last place, so a link under the program's name is
  // refused even when it leads to a regular file.
  if (!fs::is_regular_file(fs::symlink_status(*fresh / settings_.program, error))) {
    return std::unexpected("the archive's bundle holds no " + settings_.program.string());
  }
  // The archive is no longer needed, and removing it before the flush spares writing it out. A
  // failure is passed over, as the staging folder is removed at the end anyway.
  fs::remove(download, error);
  if (auto flushed = flush(*fresh); !flushed) return flushed;
  if (auto swapped = settings_.swap(*fresh, bundle); !swapped) {
    return std::unexpected("the bundle could not be swapped: " + swapped.error());
  }
  return {};
}

// Gives a version only when it was installed just now. No endpoint, a failure and nothing newer
// all give none; they differ only in the log.
std::optional<std::string> check_once(const Settings& settings, const std::atomic<bool>& stop) {
  auto& log = updates_log();
  auto updater = Updater::build(settings);
  if (!updater) {
    if (updater.error().kind == BuildError::Kind::no_endpoint) {
      log.info("this build has no update endpoint; nothing to check");
    } else {
      log.warn("the updater could not be built err={}", updater.error().text);
    }
    return std::nullopt;
  }
  auto offered = updater->check(stop);
  if (!offered) {
    log.warn("the update check failed err={}", offered.error());
    return std::nullopt;
  }
  if (!*offered) {
    log.info("this is the newest build");
    return std::nullopt;
  }
  const Update& update = **offered;
  log.info("installing an update version={}", update.version);
  if (auto installed = updater->install(update, stop); !installed) {
    log.warn("the update could not be installed err={}", installed.error());
    return std::nullopt;
  }
  return update.version;
}

// threads_ is given the member clock_, since the parameter of that type has been moved from by
// then. This needs clock_ to be declared before threads_, because members are built in the order
// of their declaration.
Checks::Checks(Settings settings, std::shared_ptr<async::Clock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)), threads_(clock_) {}

Checks::~Checks() = default;

void Checks::start() {
  Settings settings = settings_;
  {
    std::lock_guard lock(installed_->lock);
    // After a swap this process still runs the old program, so the version it was built with would
    // make it install the same update again. Built as 1.2.0 with 1.3.0 installed, the next check
    // compares the manifest with 1.3.0.
    if (installed_->version) settings.version = *installed_->version;
  }
  // The thread works on its own settings and on the shared record, not on `this`, so it touches no
  // member of Checks while it runs.
  auto started = threads_.start([settings = std::move(settings), installed = installed_](const async::Stop& stop) {
    if (auto version = check_once(settings, stop.flag())) {
      std::lock_guard lock(installed->lock);
      const auto have = installed->version ? Version::read(*installed->version) : std::nullopt;
      // The version recorded meanwhile may be higher than this one: 1.3.0 arriving after 1.4.0
      // leaves 1.4.0 in place.
      if (!have || *have < *Version::read(*version)) installed->version = std::move(version);
    }
  });
  // Only the lack of a thread is logged; other reasons for not starting pass in silence.
  if (!started && started.error().kind == async::NotStarted::Kind::no_thread) {
    updates_log().warn("the update check failed err={}", started.error().message);
  }
}

boost::asio::awaitable<void> Checks::daily(std::shared_ptr<Checks> checks) {
  while (true) {
    // The pause comes first, so this loop makes its first check one period after it begins; an
    // earlier one needs its own call of start. The shared pointer, held by value in the coroutine,
    // keeps the object alive through the pauses.
    co_await checks->clock_->sleep(kDaily);
    checks->start();
  }
}

bool Checks::stop(std::chrono::milliseconds bound) { return threads_.stop(bound); }

std::size_t Checks::started() const { return threads_.started(); }

void Checks::wait() { threads_.wait(); }

}  // namespace corvane::app::updates
