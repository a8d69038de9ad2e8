#include "corvane/app/keychain.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"

namespace corvane::app::bearer {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";
constexpr const char* kPrompt = "org.freedesktop.Secret.Prompt";
// The schema name every item of ours carries as its "xdg:schema" attribute, as the items
// kept by earlier builds (through libsecret) do.
constexpr const char* kSchema = "dev.corvane.Bearer";
constexpr const char* kEncrypted = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// Where a call stopped: finding the bus's address, connecting to it, or talking to the
// Secret Service on it.
enum class Step { address, bus, service };

// Why a call failed. A cancelled error is the call's own limit: nothing else cancels it.
struct Fault {
  Step step;
  GQuark domain;
  int code;
  std::string message;
  std::string remote = {};  // the D-Bus name of an error the service answered with
};

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

Fault fault_of(Step step, GError* raw) {
  const Error error(raw);
  std::string remote;
  if (gchar* name = g_dbus_error_get_remote_error(error.get())) {
    remote = name;
    g_free(name);
    g_dbus_error_strip_remote_error(error.get());
  }
  return Fault{step, error->domain, error->code, error->message, remote};
}

Fault failed(const std::string& message) { return Fault{Step::service, G_IO_ERROR, G_IO_ERROR_FAILED, message}; }

template <typename T>
using Or = std::expected<T, Fault>;

// Bytes that are wiped when they go.
struct Secret {
  std::vector<unsigned char> bytes;
  Secret() = default;
  explicit Secret(std::vector<unsigned char> from) : bytes(std::move(from)) {}
  Secret(Secret&&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

GVariant* byte_array(const unsigned char* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

std::vector<unsigned char> bytes_of(GVariant* array) {
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(array, &size, 1));
  return std::vector<unsigned char>(data, data + size);
}

// The session's transport of secrets: the key agreed with the service, or none where the
// service speaks only in the clear.
class Transport {
 public:
  static Transport plain() { return Transport(); }
  static Transport keyed(Secret key) {
    Transport transport;
    transport.key_ = std::move(key);
    return transport;
  }

  bool encrypted() const { return !key_.bytes.empty(); }

  // (parameters, value) for a secret sent to the service.
  Or<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> seal(const std::string& text) const {
    if (!encrypted()) return std::pair{std::vector<unsigned char>(), std::vector<unsigned char>(text.begin(), text.end())};
    std::vector<unsigned char> iv(16);
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return std::unexpected(failed("no random bytes"));
    std::vector<unsigned char> sealed(text.size() + 16);
    int written = 0;
    int last = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                    &EVP_CIPHER_CTX_free);
    const bool done = context &&
                      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.bytes.data(), iv.data()) == 1 &&
                      EVP_EncryptUpdate(context.get(), sealed.data(), &written,
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size())) == 1 &&
                      EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &last) == 1;
    if (!done) return std::unexpected(failed("the secret could not be sealed for the Secret Service"));
    sealed.resize(static_cast<std::size_t>(written + last));
    return std::pair{std::move(iv), std::move(sealed)};
  }

  // The text of a secret the service sent.
  Or<std::string> open(const std::vector<unsigned char>& parameters, const std::vector<unsigned char>& value) const {
    if (!encrypted()) return std::string(value.begin(), value.end());
    if (parameters.size() != 16 || value.empty() || value.size() % 16 != 0) {
      return std::unexpected(failed("the Secret Service sent a secret that does not read"));
    }
    Secret opened(std::vector<unsigned char>(value.size()));
    int written = 0;
    int last = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                    &EVP_CIPHER_CTX_free);
    const bool done =
        context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.bytes.data(), parameters.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), opened.bytes.data(), &written, value.data(), static_cast<int>(value.size())) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), opened.bytes.data() + written, &last) == 1;
    if (!done) return std::unexpected(failed("the Secret Service sent a secret that does not read"));
    return std::string(opened.bytes.begin(), opened.bytes.begin() + written + last);
  }

 private:
  Secret key_;
};

// The keys of the encrypted transport: a Diffie-Hellman pair in the 1024-bit group of RFC
// 2409, whose shared secret (as many bytes as the prime) gives the AES-128 key by HKDF with
// SHA-256, without salt or info.
class Agreement {
 public:
  Agreement() {
    const bool made = prime_ && mine_ && context_ && ours_ && BN_set_word(generator_.get(), 2) == 1 &&
                      BN_priv_rand_range(mine_.get(), prime_.get()) == 1 &&
                      BN_mod_exp(ours_.get(), generator_.get(), mine_.get(), prime_.get(), context_.get()) == 1;
    made_ = made && !BN_is_zero(mine_.get());
  }

  bool made() const { return made_; }
  std::vector<unsigned char> ours() const {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(ours_.get())));
    BN_bn2bin(ours_.get(), bytes.data());
    return bytes;
  }

  std::optional<Secret> key_with(const std::vector<unsigned char>& theirs) {
    const Number other(BN_bin2bn(theirs.data(), static_cast<int>(theirs.size()), nullptr), &BN_clear_free);
    const Number top(BN_dup(prime_.get()), &BN_clear_free);
    const Number shared(BN_new(), &BN_clear_free);
    if (!other || !top || !shared || BN_sub_word(top.get(), 1) != 1) return std::nullopt;
    // Their key must lie strictly between 1 and the prime less one.
    if (BN_cmp(other.get(), BN_value_one()) <= 0 || BN_cmp(other.get(), top.get()) >= 0) return std::nullopt;
    if (BN_mod_exp(shared.get(), other.get(), mine_.get(), prime_.get(), context_.get()) != 1) return std::nullopt;
    Secret input(std::vector<unsigned char>(static_cast<std::size_t>(BN_num_bytes(prime_.get()))));
    if (BN_bn2binpad(shared.get(), input.bytes.data(), static_cast<int>(input.bytes.size())) < 0) return std::nullopt;
    const unsigned char zeros[32] = {};
    Secret pseudo(std::vector<unsigned char>(32));
    unsigned int length = 32;
    if (!HMAC(EVP_sha256(), zeros, sizeof zeros, input.bytes.data(), input.bytes.size(), pseudo.bytes.data(),
              &length)) {
      return std::nullopt;
    }
    const unsigned char first = 1;
    Secret expanded(std::vector<unsigned char>(32));
    if (!HMAC(EVP_sha256(), pseudo.bytes.data(), static_cast<int>(pseudo.bytes.size()), &first, 1,
              expanded.bytes.data(), &length)) {
      return std::nullopt;
    }
    return Secret(std::vector<unsigned char>(expanded.bytes.begin(), expanded.bytes.begin() + 16));
  }

 private:
  using Number = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  Number prime_{BN_get_rfc2409_prime_1024(nullptr), &BN_clear_free};
  Number generator_{BN_new(), &BN_clear_free};
  Number mine_{BN_secure_new(), &BN_clear_free};
  Number ours_{BN_new(), &BN_clear_free};
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context_{BN_CTX_new(), &BN_CTX_free};
  bool made_ = false;
};

// One call's talk with the Secret Service, on a connection to the session bus of its own and
// a main context of its own (for the signals of prompts). Neither GLib's shared connection
// nor anything another call left is used: a call asks the bus afresh each time. Every step
// runs under `cancellable`, which the call's limit cancels.
class Talk {
 public:
  // `prompting` is told when a prompt of the service shows (true) and when the call stops
  // waiting for it (false): a person's answer is waited for longer than a machine's.
  Talk(GCancellable* cancellable, std::function<void(bool)> prompting)
      : cancellable_(cancellable), prompting_(std::move(prompting)) {
    g_main_context_push_thread_default(context_);
  }
  ~Talk() {
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Talk(const Talk&) = delete;
  Talk& operator=(const Talk&) = delete;

  Or<void> connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
    if (!address) return std::unexpected(fault_of(Step::address, error));
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable_, &error);
    g_free(address);
    if (!bus_) return std::unexpected(fault_of(Step::bus, error));
    return {};
  }

  // A session for secrets: encrypted, or in the clear only where the service says it has no
  // encrypted one. Keys of our own that could not be made are a failure, never a reason to
  // send the secret in the clear.
  Or<void> open_session() {
    Agreement agreement;
    if (!agreement.made()) return std::unexpected(failed("the keys of an encrypted session could not be made"));
    const auto ours = agreement.ours();
    auto keyed = call(kServicePath, kService, "OpenSession",
                      g_variant_new("(sv)", kEncrypted, byte_array(ours.data(), ours.size())), "(vo)");
    if (keyed) {
      GVariant* output = nullptr;
      const gchar* path = nullptr;
      g_variant_get(keyed->get(), "(v&o)", &output, &path);
      const Variant theirs(output);
      session_ = path;
      auto key = g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)
                     ? agreement.key_with(bytes_of(theirs.get()))
                     : std::nullopt;
      if (!key) return std::unexpected(failed("the Secret Service's session key does not read"));
      transport_ = Transport::keyed(std::move(*key));
      return {};
    }
    if (!(keyed.error().domain == G_DBUS_ERROR && keyed.error().code == G_DBUS_ERROR_NOT_SUPPORTED)) {
      return std::unexpected(keyed.error());
    }
    auto answer = call(kServicePath, kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                       "(vo)");
    if (!answer) return std::unexpected(answer.error());
    GVariant* output = nullptr;
    const gchar* path = nullptr;
    g_variant_get(answer->get(), "(v&o)", &output, &path);
    g_variant_unref(output);
    session_ = path;
    transport_ = Transport::plain();
    return {};
  }

  // The items whose attributes hold all of `attributes`, unlocked first; locked ones are
  // unlocked (through a prompt where the service asks for one).
  Or<std::vector<std::string>> search(GVariant* attributes) {
    auto answer = call(kServicePath, kService, "SearchItems", g_variant_new("(@a{ss})", attributes), "(aoao)");
    if (!answer) return std::unexpected(answer.error());
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(answer->get(), "(@ao@ao)", &unlocked, &locked);
    const Variant open(unlocked);
    const Variant shut(locked);
    auto items = paths_of(open.get());
    if (g_variant_n_children(shut.get()) > 0) {
      auto opened = unlock(shut.get());
      if (!opened) return std::unexpected(opened.error());
      items.insert(items.end(), opened->begin(), opened->end());
    }
    return items;
  }

  Or<std::string> secret_of(const std::string& item) {
    auto answer = call(item.c_str(), kItem, "GetSecret", g_variant_new("(o)", session_.c_str()), "((oayays))");
    if (!answer) return std::unexpected(answer.error());
    GVariant* parameters = nullptr;
    GVariant* value = nullptr;
    g_variant_get(answer->get(), "((&o@ay@ays))", nullptr, &parameters, &value, nullptr);
    const Variant held_parameters(parameters);
    const Variant held_value(value);
    const Secret sealed(bytes_of(held_value.get()));
    return transport_.open(bytes_of(held_parameters.get()), sealed.bytes);
  }

  // The default collection, made (through a prompt where the service asks for one) where
  // there is none yet.
  Or<std::string> default_collection() {
    auto answer = call(kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!answer) return std::unexpected(answer.error());
    const gchar* path = nullptr;
    g_variant_get(answer->get(), "(&o)", &path);
    if (std::string(path) != "/") return std::string(path);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    auto made = call(kServicePath, kService, "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"),
                     "(oo)");
    if (!made) return std::unexpected(made.error());
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(made->get(), "(&o&o)", &collection, &prompt);
    if (std::string(collection) != "/") return std::string(collection);
    auto result = prompted(prompt);
    if (!result) return std::unexpected(result.error());
    if (!g_variant_is_of_type(result->get(), G_VARIANT_TYPE_OBJECT_PATH)) {
      return std::unexpected(failed("the Secret Service made no collection"));
    }
    return std::string(g_variant_get_string(result->get(), nullptr));
  }

  // Stores `text` in `collection` under `attributes`, replacing the item those attributes
  // already name. A locked collection is unlocked and asked once more.
  Or<void> create_item(const std::string& collection, GVariant* floating_attributes, const std::string& label,
                       const std::string& text) {
    const Variant held(g_variant_ref_sink(floating_attributes));
    GVariant* attributes = held.get();
    auto sealed = transport_.seal(text);
    if (!sealed) return std::unexpected(sealed.error());
    for (int asked = 0;; ++asked) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                            g_variant_new_string(label.c_str()));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes);
      GVariant* secret = g_variant_new("(o@ay@ays)", session_.c_str(),
                                       byte_array(sealed->first.data(), sealed->first.size()),
                                       byte_array(sealed->second.data(), sealed->second.size()), "text/plain");
      auto answer = call(collection.c_str(), kCollection, "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE), "(oo)");
      if (!answer) {
        if (asked == 0 && answer.error().remote == "org.freedesktop.Secret.Error.IsLocked") {
          GVariant* paths = g_variant_ref_sink(g_variant_new_objv(std::array{collection.c_str()}.data(), 1));
          auto opened = unlock(paths);
          g_variant_unref(paths);
          if (!opened) return std::unexpected(opened.error());
          continue;
        }
        return std::unexpected(answer.error());
      }
      const gchar* item = nullptr;
      const gchar* prompt = nullptr;
      g_variant_get(answer->get(), "(&o&o)", &item, &prompt);
      if (std::string(item) == "/" && std::string(prompt) != "/") {
        auto result = prompted(prompt);
        if (!result) return std::unexpected(result.error());
      }
      return {};
    }
  }

  Or<void> remove(const std::string& item) {
    auto answer = call(item.c_str(), kItem, "Delete", nullptr, "(o)");
    if (!answer) return std::unexpected(answer.error());
    const gchar* prompt = nullptr;
    g_variant_get(answer->get(), "(&o)", &prompt);
    if (std::string(prompt) == "/") return {};
    auto result = prompted(prompt);
    if (!result) return std::unexpected(result.error());
    return {};
  }

 private:
  static std::vector<std::string> paths_of(GVariant* array) {
    std::vector<std::string> paths;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    return paths;
  }

  // `parameters` is taken over (a floating reference, or none).
  Or<Variant> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                   const char* reply) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus_, kName, path, interface, method, parameters,
                                                   G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                                                   cancellable_, &error);
    if (!answer) return std::unexpected(fault_of(Step::service, error));
    return Variant(answer);
  }

  // Unlocks `paths` (object paths, not taken over); the paths it unlocked.
  Or<std::vector<std::string>> unlock(GVariant* paths) {
    auto answer = call(kServicePath, kService, "Unlock", g_variant_new("(@ao)", paths), "(aoo)");
    if (!answer) return std::unexpected(answer.error());
    GVariant* unlocked = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(answer->get(), "(@ao&o)", &unlocked, &prompt);
    const Variant open(unlocked);
    auto opened = paths_of(open.get());
    if (std::string(prompt) == "/") return opened;
    auto result = prompted(prompt);
    if (!result) return std::unexpected(result.error());
    if (g_variant_is_of_type(result->get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
      auto more = paths_of(result->get());
      opened.insert(opened.end(), more.begin(), more.end());
    }
    return opened;
  }

  // Shows the prompt at `path` and waits for its answer. A prompt still open when the
  // call's limit cancels it is left to the person, never dismissed (a dismissal in the
  // middle of an unlock ends gnome-keyring 42): the call closes its connection instead,
  // which ends its interest, and the dialog then only unlocks the keyring.
  Or<Variant> prompted(const char* path) {
    struct Completion {
      bool done = false;
      bool dismissed = false;
      Variant result;
    } completion;
    // Only the service's own answer counts: the bus passes on the signal
    // only from the owner of the service's name.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kName, kPrompt, "Completed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
          auto* completion = static_cast<Completion*>(data);
          gboolean dismissed = FALSE;
          GVariant* result = nullptr;
          g_variant_get(parameters, "(bv)", &dismissed, &result);
          completion->done = true;
          completion->dismissed = dismissed;
          completion->result.reset(result);
        },
        &completion, nullptr);
    auto shown = call(path, kPrompt, "Prompt", g_variant_new("(s)", ""), "()");
    if (shown) {
      prompting_(true);
      GSource* cancelled = g_cancellable_source_new(cancellable_);
      g_source_set_callback(cancelled, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(cancelled, context_);
      while (!completion.done && !g_cancellable_is_cancelled(cancellable_)) g_main_context_iteration(context_, TRUE);
      g_source_destroy(cancelled);
      g_source_unref(cancelled);
      prompting_(false);
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (!shown) return std::unexpected(shown.error());
    if (!completion.done) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      return std::unexpected(Fault{Step::service, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"});
    }
    if (completion.dismissed) return std::unexpected(failed("the keychain's prompt was dismissed"));
    return std::move(completion.result);
  }

  GCancellable* cancellable_;
  std::function<void(bool)> prompting_;
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  std::string session_ = "/";
  Transport transport_ = Transport::plain();
};

// The attributes of our item for `router`, as a floating a{ss}.
GVariant* attributes_of(std::string_view router) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", std::string(Keychain::kService).c_str());
  g_variant_builder_add(&builder, "{ss}", "account", std::string(router).c_str());
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchema);
  return g_variant_builder_end(&builder);
}

// What a call gives back: a read's text (none for no item), nothing for the others.
using Answer = Or<std::optional<std::string>>;
using Conversation = std::function<Answer(Talk&)>;

std::string duration(std::chrono::milliseconds limit) {
  if (limit.count() > 0 && limit.count() % 60000 == 0) return std::to_string(limit.count() / 60000) + " min";
  const auto whole = limit.count() / 1000;
  const auto tenths = (limit.count() % 1000) / 100;
  return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : std::string()) + " s";
}

// How long a call waits: `call` for the service's answers, `prompt` for a person's answer
// to a prompt the service shows.
struct Limits {
  std::chrono::milliseconds call;
  std::chrono::milliseconds prompt;
};

// Runs `conversation` on a thread of its own, to its answer or to its limit: the call limit,
// counted afresh once a prompt has been answered, and the prompt limit while a prompt shows.
// Past it, the call is cancelled, and its cancelled answer gets a second more; without an
// answer by then, the thread is let go, and what it touches stays alive with it.
Answer talk_within(Conversation conversation, Limits limits) {
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    // Guarded by mutex:
    std::optional<Answer> answer;
    Clock::time_point deadline;
    bool prompting = false;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  shared->deadline = Clock::now() + limits.call;
  const auto prompting = [shared, limits](bool shows) {
    const std::lock_guard lock(shared->mutex);
    shared->prompting = shows;
    shared->deadline = Clock::now() + (shows ? limits.prompt : limits.call);
    shared->answered.notify_all();
  };
  try {
    std::thread([shared, prompting, conversation = std::move(conversation)] {
      Answer answer = [&] {
        Talk talk(shared->cancellable, prompting);
        return conversation(talk);
      }();
      const std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
      shared->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(failed(std::string("no thread could be started: ") + e.what()));
  }
  std::unique_lock lock(shared->mutex);
  while (!shared->answer) {
    const auto deadline = shared->deadline;
    const bool moved = shared->answered.wait_until(
        lock, deadline, [&] { return shared->answer.has_value() || shared->deadline != deadline; });
    if (!moved) break;
  }
  if (shared->answer) return std::move(*shared->answer);
  const std::string unanswered = shared->prompting
                                     ? "the keychain's prompt was not answered within " + duration(limits.prompt)
                                     : "the Secret Service did not answer within " + duration(limits.call);
  lock.unlock();
  g_cancellable_cancel(shared->cancellable);
  lock.lock();
  shared->answered.wait_for(lock, std::chrono::seconds(1), [&] { return shared->answer.has_value(); });
  // What the service did just as the limit ran out stands; a failure then
  // came of the cancel, or past the limit either way.
  if (shared->answer && *shared->answer) return std::move(*shared->answer);
  return std::unexpected(failed(unanswered));
}

// What to say of a failed call.
std::string explanation(const Fault& fault) {
  const std::string because = " (" + fault.message + ")";
  switch (fault.step) {
    case Step::address:
      return "there is no session bus to reach a Secret Service on" + because;
    case Step::bus:
      // Nothing at the address, or nothing listening there.
      if (fault.domain == G_IO_ERROR && (fault.code == G_IO_ERROR_NOT_FOUND ||
                                         fault.code == G_IO_ERROR_CONNECTION_REFUSED)) {
        return "there is no session bus to reach a Secret Service on" + because;
      }
      return "the session bus would not take a connection" + because;
    case Step::service:
      break;
  }
  const bool no_service = fault.domain == G_DBUS_ERROR && (fault.code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                           fault.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                                           fault.code == G_DBUS_ERROR_SPAWN_EXEC_FAILED);
  if (no_service) return "no Secret Service answers on this session's bus" + because;
  return fault.message;
}

// A read that failed counts as no bearer, and is said as a failure.
void unread(const std::string& why) {
  log::target("corvane_app::keychain").warn("the keychain could not be read err={}", why);
}

}  // namespace

std::expected<void, BearerError> Keychain::keep(std::string_view router, const Bearer& bearer) {
  const std::string account(router);
  const std::string label = "Corvane sign-in for " + account;
  // The bearer's bytes with their length: as a C string, it would end at a NUL.
  const std::string text = bearer.text();
  const auto answer = talk_within(
      [account, label, text](Talk& talk) -> Answer {
        if (auto ready = talk.connect(); !ready) return std::unexpected(ready.error());
        if (auto ready = talk.open_session(); !ready) return std::unexpected(ready.error());
        auto collection = talk.default_collection();
        if (!collection) return std::unexpected(collection.error());
        auto made = talk.create_item(*collection, attributes_of(account), label, text);
        if (!made) return std::unexpected(made.error());
        return std::nullopt;
      },
      Limits{limit_, prompt_limit_});
  if (answer) return {};
  return std::unexpected(BearerError{explanation(answer.error())});
}

std::optional<Bearer> Keychain::read(std::string_view router) {
  const std::string account(router);
  const auto answer = talk_within(
      [account](Talk& talk) -> Answer {
        if (auto ready = talk.connect(); !ready) return std::unexpected(ready.error());
        if (auto ready = talk.open_session(); !ready) return std::unexpected(ready.error());
        auto items = talk.search(attributes_of(account));
        if (!items) return std::unexpected(items.error());
        // No item is no failure.
        if (items->empty()) return std::nullopt;
        auto text = talk.secret_of(items->front());
        if (!text) return std::unexpected(text.error());
        return std::move(*text);
      },
      Limits{limit_, prompt_limit_});
  if (!answer) {
    unread(explanation(answer.error()));
    return std::nullopt;
  }
  if (!*answer) return std::nullopt;
  std::string text = std::move(**answer);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return Bearer(std::move(text));
}

std::expected<void, BearerError> Keychain::forget(std::string_view router) {
  const std::string account(router);
  const auto answer = talk_within(
      [account](Talk& talk) -> Answer {
        if (auto ready = talk.connect(); !ready) return std::unexpected(ready.error());
        auto items = talk.search(attributes_of(account));
        if (!items) return std::unexpected(items.error());
        for (const auto& item : *items) {
          if (auto gone = talk.remove(item); !gone) return std::unexpected(gone.error());
        }
        return std::nullopt;
      },
      Limits{limit_, prompt_limit_});
  if (answer) return {};
  return std::unexpected(BearerError{explanation(answer.error())});
}

}  // namespace corvane::app::bearer
