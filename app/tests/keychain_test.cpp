// The keychain against a real Secret Service, and without one. These tests run only in the
// sessions that secret_service.sh makes (it names the kind in CORVANE_TEST_SECRET_SERVICE);
// in any other run they are skipped. Every call has a time limit: a keychain that waits for
// a password prompt must fail a test, not hang it.
#include "corvane/app/keychain.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "../../host-core/tests/host_support.hpp"
#include "refusals.hpp"

namespace corvane::app::bearer {
namespace {

using namespace std::chrono_literals;

std::string secret_service() {
  const char* kind = std::getenv("CORVANE_TEST_SECRET_SERVICE");
  return kind ? kind : "";
}

#define NEEDS_SECRET_SERVICE(kind)                                                    \
  if (secret_service() != (kind)) GTEST_SKIP() << "runs in secret_service.sh " kind; \
  static_assert(true)

const std::string kRouter = "https://router.corvane.test";

// The items as another program sees them: the same schema and attributes.
const SecretSchema* bearer_schema() {
  static const SecretSchema schema = {
      "dev.corvane.Bearer",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// How many items hold a bearer for `router`.
int items_for(const std::string& router) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(bearer_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             Keychain::kService.data(), "account", router.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

TEST(KeychainOnBus, KeepsReadsReplacesAndForgetsOneItemPerRouter) {
  NEEDS_SECRET_SERVICE("unlocked");
  Keychain keychain(10s);
  {
    host_core::testing::CapturedLog log;
    EXPECT_EQ(keychain.read(kRouter), std::nullopt);
    EXPECT_EQ(log.text(), "") << "no item is no failure";
  }
  ASSERT_TRUE(keychain.keep(kRouter, Bearer("bearer-one")));
  EXPECT_EQ(keychain.read(kRouter), Bearer("bearer-one"));
  ASSERT_TRUE(keychain.keep(kRouter, Bearer("bearer-two")));
  EXPECT_EQ(keychain.read(kRouter), Bearer("bearer-two"));
  EXPECT_EQ(items_for(kRouter), 1);

  // Another form of the address is another router.
  EXPECT_EQ(keychain.read(kRouter + "/"), std::nullopt);
  ASSERT_TRUE(keychain.keep("http://127.0.0.1:9", Bearer("bearer-local")));
  EXPECT_EQ(keychain.read(kRouter), Bearer("bearer-two"));

  ASSERT_TRUE(keychain.forget(kRouter));
  EXPECT_EQ(keychain.read(kRouter), std::nullopt);
  EXPECT_EQ(items_for(kRouter), 0);
  EXPECT_TRUE(keychain.forget(kRouter));  // nothing there: still success
  EXPECT_EQ(keychain.read("http://127.0.0.1:9"), Bearer("bearer-local"));
}

// The bytes of a bearer, as another program reading the item sees them; none when there is no item.
std::optional<std::string> stored_bytes(const std::string& router) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(bearer_schema(), nullptr, &error, "service",
                                                          Keychain::kService.data(), "account", router.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  secret_value_unref(value);
  return text;
}

TEST(KeychainOnBus, KeepsEveryByteItIsGivenForTheNextStart) {
  NEEDS_SECRET_SERVICE("unlocked");
  const std::string router = "https://bytes.corvane.test";
  const std::vector<std::string> bearers = {
      "eyJhbGciOi.J9-_~+/=%\tcaf\xc3\xa9\xe2\x9c\x93",
      std::string("TOK\0\r\nX-Evil: 1", 15),
      std::string("\0", 1),
  };
  for (const auto& text : bearers) {
    const std::string name = std::to_string(text.size()) + " bytes";
    ASSERT_TRUE(Keychain(10s).keep(router, Bearer(text))) << name;
    EXPECT_EQ(stored_bytes(router), text) << name;
    // Another keychain, as the program's next start makes, reads what this one kept.
    const auto read = Keychain(10s).read(router);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(read->text(), text) << name;
  }
  EXPECT_EQ(items_for(router), 1);
}

// Keys of its own that cannot be made (no random numbers to draw) are no reason to send the
// bearer in the clear: the call fails, and nothing is kept.
TEST(KeychainOnBus, AnEncryptedSessionItCannotKeySendsNothingInTheClear) {
  NEEDS_SECRET_SERVICE("unlocked");
  NEEDS_REFUSALS();
  const std::string router = "https://unkeyed.corvane.test";
  Keychain keychain(10s);
  {
    testing::RandomnessRefused refused;
    const auto kept = keychain.keep(router, Bearer("bearer-unkeyed"));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().what(), "the keychain refused: the keys of an encrypted session could not be made");
    host_core::testing::CapturedLog log;
    EXPECT_EQ(keychain.read(router), std::nullopt);
    EXPECT_EQ(log.text(),
              "warning the keychain could not be read err=the keys of an encrypted session could not be made\n");
  }
  EXPECT_EQ(items_for(router), 0);
  ASSERT_TRUE(keychain.keep(router, Bearer("bearer-keyed")));
  EXPECT_EQ(keychain.read(router), Bearer("bearer-keyed"));
}

TEST(KeychainOnBus, ASecretThatIsNotTextReadsAsNone) {
  NEEDS_SECRET_SERVICE("unlocked");
  const std::string router = "https://binary.corvane.test";
  SecretValue* value = secret_value_new("\xff\xfe\x00\x80", 4, "application/octet-stream");
  GError* error = nullptr;
  const bool stored = secret_password_store_binary_sync(bearer_schema(), SECRET_COLLECTION_DEFAULT, "not text", value,
                                                        nullptr, &error, "service", Keychain::kService.data(),
                                                        "account", router.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  Keychain keychain(10s);
  EXPECT_EQ(keychain.read(router), std::nullopt);
  EXPECT_EQ(items_for(router), 1);
}

TEST(KeychainOnBus, ReadsTheItemAnotherClientKeptUnderItsAttributes) {
  NEEDS_SECRET_SERVICE("unlocked");
  // As libsecret keeps it for the schema: what the program's earlier builds left.
  const std::string router = "https://kept-before.corvane.test";
  SecretValue* value = secret_value_new("bearer-kept-before", -1, "text/plain");
  GError* error = nullptr;
  const bool stored = secret_password_store_binary_sync(bearer_schema(), SECRET_COLLECTION_DEFAULT, "kept before",
                                                        value, nullptr, &error, "service", Keychain::kService.data(),
                                                        "account", router.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  Keychain keychain(10s);
  EXPECT_EQ(keychain.read(router), Bearer("bearer-kept-before"));
  ASSERT_TRUE(keychain.keep(router, Bearer("bearer-now")));
  EXPECT_EQ(stored_bytes(router), "bearer-now");
  EXPECT_EQ(items_for(router), 1);
}

TEST(KeychainWithoutService, RefusesToKeepWithASentenceAndReadsNothing) {
  const std::string kind = secret_service();
  if (kind != "none" && kind != "nobus") GTEST_SKIP() << "runs in secret_service.sh none and nobus";
  Keychain keychain(10s);
  const auto kept = keychain.keep(kRouter, Bearer("bearer-one"));
  ASSERT_FALSE(kept);
  const std::string said = kept.error().what();
  if (kind == "none") {
    EXPECT_TRUE(said.starts_with("the keychain refused: no Secret Service answers on this session's bus (")) << said;
  } else {
    EXPECT_TRUE(said.starts_with("the keychain refused: there is no session bus to reach a Secret Service on ("))
        << said;
  }
  EXPECT_EQ(said.find("bearer-one"), std::string::npos) << said;
  {
    // A read that fails reads nothing, and says why.
    host_core::testing::CapturedLog log;
    EXPECT_EQ(keychain.read(kRouter), std::nullopt);
    const std::string cause = said.substr(std::string("the keychain refused: ").size());
    EXPECT_EQ(log.text(), "warning the keychain could not be read err=" + cause + "\n");
  }
  EXPECT_FALSE(keychain.forget(kRouter));
  // Nothing was written anywhere instead: the home this session was given holds no file.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// A socket at a path of the session's runtime folder, given as the session bus: one that takes
// connections and never says a word, or (`listening` false) a socket file where nothing listens.
class SilentBus {
 public:
  explicit SilentBus(bool listening = true) : path_(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/silent-bus") {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             (!listening || ::listen(listener_, 16) == 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  }
  ~SilentBus() {
    for (const int taken : taken_) ::close(taken);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool bound() const { return bound_; }
  // Takes the next connection that arrives within five seconds, and says nothing to it either.
  bool take() {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken < 0) return false;
    taken_.push_back(taken);
    return true;
  }

 private:
  std::string path_;
  int listener_ = -1;
  bool bound_ = false;
  std::vector<int> taken_;
};

// Asks GLib for its shared session bus connection, on a main context of its own that is not
// run until the end: until then the ask holds that connection, as anything else of the
// program that asked for it at the same time would.
class SharedBusAsk {
 public:
  SharedBusAsk() {
    g_main_context_push_thread_default(context_);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          if (GDBusConnection* bus = g_bus_get_finish(result, &error)) g_object_unref(bus);
          g_clear_error(&error);
          *static_cast<bool*>(data) = true;
        },
        &answered_);
    g_main_context_pop_thread_default(context_);
  }
  // The silent bus must be gone by now, or the ask waits for it to the end of its bound.
  ~SharedBusAsk() {
    const auto bound = std::chrono::steady_clock::now() + 5s;
    while (!answered_ && std::chrono::steady_clock::now() < bound) g_main_context_iteration(context_, FALSE);
    EXPECT_TRUE(answered_) << "GLib's ask for the session bus was never answered";
    g_main_context_unref(context_);
  }
  SharedBusAsk(const SharedBusAsk&) = delete;
  SharedBusAsk& operator=(const SharedBusAsk&) = delete;

 private:
  GMainContext* context_ = g_main_context_new();
  bool answered_ = false;
};

TEST(KeychainSilent, ACallThatRunsOutOfTimeCountsAsARefusal) {
  NEEDS_SECRET_SERVICE("silent");
  struct Row {
    const char* name;
    // While the keep waits, something else asks GLib for the session bus, and holds on to
    // what it gets past the keep's end.
    bool shared_bus_held;
  };
  for (const Row& row : {Row{"a keep, then a read", false}, Row{"a read while GLib's shared bus is held", true}}) {
    std::optional<SharedBusAsk> ask;
    SilentBus bus;
    ASSERT_TRUE(bus.bound()) << row.name;
    Keychain keychain(300ms);
    std::optional<std::expected<void, BearerError>> kept;
    if (row.shared_bus_held) {
      std::thread keeping([&] { kept = keychain.keep(kRouter, Bearer("bearer-one")); });
      const bool reached = bus.take();
      if (reached) ask.emplace();
      keeping.join();
      ASSERT_TRUE(reached) << row.name << ": the keep never reached the bus";
    } else {
      kept = keychain.keep(kRouter, Bearer("bearer-one"));
    }
    ASSERT_FALSE(*kept) << row.name;
    EXPECT_EQ(kept->error().what(), "the keychain refused: the Secret Service did not answer within 0.3 s")
        << row.name;

    // The read asks again, and waits its own limit for an answer.
    host_core::testing::CapturedLog log;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(keychain.read(kRouter), std::nullopt) << row.name;
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << row.name << ": the read did not ask";
    EXPECT_EQ(log.text(),
              "warning the keychain could not be read err=the Secret Service did not answer within 0.3 s\n")
        << row.name;
  }
}

TEST(KeychainSilent, AnAddressWhereNothingListensIsNoBus) {
  NEEDS_SECRET_SERVICE("silent");
  struct Row {
    const char* name;
    std::optional<bool> listening;  // none: no file at the address at all
  };
  for (const Row& row : {Row{"no file at the address", std::nullopt}, Row{"a socket nobody listens on", false}}) {
    std::optional<SilentBus> bus;
    if (row.listening) {
      bus.emplace(*row.listening);
      ASSERT_TRUE(bus->bound()) << row.name;
    } else {
      const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/no-bus";
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    }
    Keychain keychain(5s);
    const auto kept = keychain.keep(kRouter, Bearer("bearer-one"));
    ASSERT_FALSE(kept) << row.name;
    const std::string said = kept.error().what();
    EXPECT_TRUE(said.starts_with("the keychain refused: there is no session bus to reach a Secret Service on ("))
        << row.name << ": " << said;
    host_core::testing::CapturedLog log;
    EXPECT_EQ(keychain.read(kRouter), std::nullopt) << row.name;
    EXPECT_EQ(log.text(), "warning the keychain could not be read err=" +
                              said.substr(std::string("the keychain refused: ").size()) + "\n")
        << row.name;
  }
}

// The tests' own client of the session bus, apart from the keychain's: a connection of its
// own, whose signals come to a main context of its own. It never has a service started: a
// daemon that ended must not be stood in for by a new one.
class OwnClient {
 public:
  OwnClient() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!bus_) {
      ADD_FAILURE() << "the tests' own connection: " << error->message;
      g_error_free(error);
    }
    g_main_context_pop_thread_default(context_);
  }
  ~OwnClient() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_unref(context_);
  }
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;

  // The answer to a method, within 5 s; none when there is none, with why in `failure`.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply, std::string* failure = nullptr) {
    if (!bus_) return nullptr;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus_, name, path, interface, method, parameters,
                                                   G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                                   nullptr, &error);
    if (!answer) {
      if (failure) *failure = error->message;
      g_error_free(error);
    }
    return answer;
  }
  GVariant* service(const char* path, const char* interface, const char* method, GVariant* parameters,
                    const char* reply, std::string* failure = nullptr) {
    return call("org.freedesktop.secrets", path, interface, method, parameters, reply, failure);
  }

  // The process that owns the Secret Service's name; none while nothing does.
  std::optional<guint32> service_process() {
    GVariant* answer = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)");
    if (!answer) return std::nullopt;
    guint32 process = 0;
    g_variant_get(answer, "(u)", &process);
    g_variant_unref(answer);
    return process;
  }

  // The collection the Secret Service keeps new items in; empty, with why in `failure`,
  // where it names none.
  std::string default_collection(std::string& failure) {
    GVariant* answer = service("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)", &failure);
    if (!answer) return "";
    const gchar* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(answer);
    return collection;
  }

  // Locks `collection`, as a person's session does when it locks the screen; true once it is.
  bool lock(const std::string& collection) {
    const gchar* paths[] = {collection.c_str()};
    GVariant* answer = service("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    if (answer) g_variant_unref(answer);
    return locked(collection) == true;
  }

  std::optional<bool> locked(const std::string& collection) {
    GVariant* answer = service(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!answer) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const bool is_locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(answer);
    return is_locked;
  }

  // Whether the Secret Service's name changes hands (its daemon ends, say) within `bound`.
  bool service_changes_hands_within(std::chrono::milliseconds bound) {
    if (!bus_) return false;
    bool changed = false;
    bool over = false;
    g_main_context_push_thread_default(context_);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          *static_cast<bool*>(data) = true;
        },
        &changed, nullptr);
    g_main_context_pop_thread_default(context_);
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    g_source_attach(timer, context_);
    while (!changed && !over) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    return changed;
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
};

// Types the keyring's password into its unlock dialog, as the person at the screen would.
bool answer_the_unlock_dialog() {
  return std::system("timeout 20 sh -c '"
                     "dialog=$(xdotool search --sync --onlyvisible --name \"^Unlock Login Keyring$\" | head -n 1) &&"
                     " xdotool windowfocus --sync \"$dialog\" type --delay 10 \"$CORVANE_TEST_KEYRING_PASSWORD\" &&"
                     " xdotool key Return'") == 0;
}

// A locked keyring asks the person for its password: the call waits a person's time for the
// answer, not a machine's, and when it stops waiting it leaves the keyring's daemon as it
// was (the same process, still answering) and its dialog to the person, whose password
// then unlocks the keyring.
TEST(KeychainLocked, AnUnansweredPromptIsGivenUpAndTheKeyringLivesOn) {
  NEEDS_SECRET_SERVICE("locked");
  const std::string router = "https://locked.corvane.test";
  ASSERT_TRUE(Keychain(10s).keep(router, Bearer("kept-while-unlocked")));
  OwnClient client;
  std::string failure;
  const std::string collection = client.default_collection(failure);
  ASSERT_FALSE(collection.empty() || collection == "/") << "no default collection: " << failure;
  const auto daemon = client.service_process();
  ASSERT_TRUE(daemon);

  struct Row {
    const char* name;
    std::function<std::string(Keychain&)> call;  // what the call said of its failure
  };
  const std::vector<Row> rows = {
      {"a keep",
       [&](Keychain& keychain) {
         const auto kept = keychain.keep(router, Bearer("kept-while-locked"));
         return kept ? std::string("kept") : kept.error().what();
       }},
      {"a read",
       [&](Keychain& keychain) {
         host_core::testing::CapturedLog log;
         const auto read = keychain.read(router);
         return read ? "read " + read->text() : log.text();
       }},
  };
  const std::string unanswered = "the keychain's prompt was not answered within 3 s";
  for (const Row& row : rows) {
    ASSERT_TRUE(client.lock(collection)) << row.name;
    // Its prompt waits longer than the service's answers may take.
    Keychain keychain(2s, 3s);
    const auto began = std::chrono::steady_clock::now();
    const std::string said = row.call(keychain);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s) << row.name << ": the prompt was not waited for";
    EXPECT_TRUE(said == "the keychain refused: " + unanswered ||
                said == "warning the keychain could not be read err=" + unanswered + "\n")
        << row.name << ": " << said;

    EXPECT_FALSE(client.service_changes_hands_within(1s)) << row.name << ": the keyring's daemon ended";
    EXPECT_EQ(client.service_process(), daemon) << row.name;
    ASSERT_EQ(client.locked(collection), true) << row.name << ": the daemon does not answer";

    ASSERT_TRUE(answer_the_unlock_dialog()) << row.name << ": no unlock dialog to answer";
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (client.locked(collection) != false && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client.locked(collection), false) << row.name << ": the dialog did not unlock the keyring";
    EXPECT_EQ(client.service_process(), daemon) << row.name;
    EXPECT_EQ(Keychain(10s).read(router), Bearer("kept-while-unlocked")) << row.name;
  }
}

TEST(ThreadsRefused, EveryKeychainCallWithoutAThreadIsARefusalWithItsSentence) {
  NEEDS_REFUSALS();
  testing::KeychainWithoutThreads keychain;
  const auto kept = keychain.keep(kRouter, Bearer("bearer-one"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().what(), "the keychain refused: " + testing::no_thread());
  {
    host_core::testing::CapturedLog log;
    EXPECT_EQ(keychain.read(kRouter), std::nullopt);
    EXPECT_EQ(log.text(), "warning the keychain could not be read err=" + testing::no_thread() + "\n");
  }
  const auto forgotten = keychain.forget(kRouter);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().what(), "the keychain refused: " + testing::no_thread());
}

}  // namespace
}  // namespace corvane::app::bearer
