// The keychain against a real Secret Service, and without one. These tests run only in the
// sessions that secret_service.sh makes (it names the kind in CORVANE_TEST_SECRET_SERVICE);
// in any other run they are skipped. Every call has a time limit: a keychain that waits for
// a password prompt must fail a test, not hang it.
#include "corvane/app/keychain.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "../../host-core/tests/host_support.hpp"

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

TEST(KeychainSilent, ACallThatRunsOutOfTimeCountsAsARefusal) {
  NEEDS_SECRET_SERVICE("silent");
  // A socket that takes connections and never says a word, given as the session bus.
  const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  Keychain keychain(300ms);
  const auto kept = keychain.keep(kRouter, Bearer("bearer-one"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().what(), "the keychain refused: the Secret Service did not answer within 0.3 s");
  host_core::testing::CapturedLog log;
  EXPECT_EQ(keychain.read(kRouter), std::nullopt);
  EXPECT_EQ(log.text(), "warning the keychain could not be read err=the Secret Service did not answer within 0.3 s\n");
  ::close(listener);
}

}  // namespace
}  // namespace corvane::app::bearer
