/*
 * Checks how a host configuration is put together from arguments, CORVANE_ variables and defaults,
 * and what error text a refused value gives. The fixture clears the variables and points HOME at a
 * scratch directory, so a test sets just what it needs and then calls HostConfig::resolve. The
 * environment belongs to the whole process and resolve reads it at the call, so the order of
 * setenv and resolve within a test matters. The results are read as fields or through link,
 * accepts and bound_to. The last tests check same_secret on its own, without the fixture.
 */
#include "corvane/host/config.hpp"

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// Every test starts from an environment without CORVANE_ variables and with a
// home directory of its own.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown does not unset what a test has set, so clearing happens here. A variable missing
    // from this list could leak from one test into the next, or in from the shell that runs the
    // tests.
    for (const char* name : {"CORVANE_BIND", "CORVANE_HOST_URL", "CORVANE_DATA_DIR", "CORVANE_TOKEN",
                             "CORVANE_CLOUD_URL", "CORVANE_CLOUD_TOKEN", "CORVANE_WEB_DIR", "CORVANE_SPAWN_ROOT",
                             "CORVANE_HOME_DIR", "CORVANE_MODULE_REGISTRY", "CORVANE_SPAWN_COMMAND", "CORVANE_HTTP_TIMEOUTS"}) {
      unsetenv(name);
    }
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the path one after the other, as TearDown removes the directory each time.
    home_ = fs::temp_directory_path() / ("corvane-config-" + std::to_string(getpid()));
    // This makes home_ on the way to web, so both exist afterwards. The web directory is the one
    // valid target for the web directory tests.
    fs::create_directories(home_ / "web");
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
};

TEST_F(ConfigTest, DefaultsFromAnEmptyEnvironment) {
  auto config = HostConfig::resolve();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->bind.text(), "127.0.0.1:4517");
  EXPECT_EQ(config->host_url, "http://127.0.0.1:4517");
  EXPECT_EQ(config->data_dir, home_ / ".corvane");
  EXPECT_EQ(config->spawn_root, home_ / ".corvane" / "canvases");
  EXPECT_EQ(config->home, home_);
  EXPECT_FALSE(config->token);
  EXPECT_FALSE(config->cloud_url);
  EXPECT_FALSE(config->cloud_token);
  EXPECT_FALSE(config->web_dir);
  EXPECT_EQ(config->module_registry, kDefaultModuleRegistry);
  // The link adds the slash that host_url lacks, and has no fragment because there is no token.
  EXPECT_EQ(config->link(), "http://127.0.0.1:4517/");
}

TEST_F(ConfigTest, BindAddresses) {
  struct Case {
    std::string text;
    std::string written;  // empty: refused
    bool loopback = false;
    bool port_beyond = false;  // refused for a port past 65535
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4517", "127.0.0.1:4517", true},
      {"127.8.9.10:1", "127.8.9.10:1", true},
      {"[::1]:9000", "[::1]:9000", true},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", true},
      {"0.0.0.0:4517", "0.0.0.0:4517", false},
      {"[::]:4517", "[::]:4517", false},
      {"192.168.1.2:80", "192.168.1.2:80", false},
      {"localhost:4517", "127.0.0.1:4517", true},
      {"LocalHost:1", "127.0.0.1:1", true},
      {"127.0.0.1", ""},
      {"localhost", ""},
      {"localhost.example:4517", ""},
      {"::1:4517", ""},
      {"[::1]", ""},
      {"127.0.0.1:65536", "", false, true},
      {"[::1]:99999", "", false, true},
      {"localhost:000070000", "", false, true},
      {"127.0.0.1:", ""},
      {"127.0.0.1:-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::parse(c.text);
    // A refused text is tried three ways: parsed directly, through the variable, and as the
    // argument. The last two give the same sentence with a different source in front.
    if (c.written.empty()) {
      EXPECT_FALSE(parsed);
      // Text from the environment names the variable it came from.
      setenv("CORVANE_BIND", c.text.c_str(), 1);
      auto from_env = HostConfig::resolve();
      ASSERT_FALSE(from_env);
      const std::string forms =
          c.port_beyond ? "` has a port out of range: a port is 0 to 65535 (0 takes a free one)"
                        : "` is not a host:port address: give an IPv4 address, [IPv6] or localhost, a colon and a "
                          "port, such as 127.0.0.1:4517 (port 0 takes a free one)";
      EXPECT_EQ(from_env.error().message, "CORVANE_BIND `" + c.text + forms);
      // The variable still holds the same bad text here. The message names --bind, which shows
      // that the argument is the one that was read.
      auto given = HostConfig::resolve(c.text);
      ASSERT_FALSE(given);
      EXPECT_EQ(given.error().message, "--bind `" + c.text + forms);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text(), c.written);
    EXPECT_EQ(parsed->loopback(), c.loopback);
  }
}

// An empty data directory is refused with where it came from, rather than
// putting the log in whatever folder the program runs in.
TEST_F(ConfigTest, AnEmptyDataDirectoryIsRefused) {
  const std::string rest = " is empty: give the folder that holds the event log and blobs, or leave it out for ~/.corvane";
  // An empty path that is present differs from nullopt: nullopt means the option was left out and
  // lets the variable or the default decide, while an empty path is a value and is refused.
  auto given = HostConfig::resolve(std::nullopt, fs::path());
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().message, "--data-dir" + rest);
  setenv("CORVANE_DATA_DIR", "", 1);
  auto from_env = HostConfig::resolve();
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message, "CORVANE_DATA_DIR" + rest);
  // The variable is still set to the empty text that was just refused, so this passes only if a
  // given option keeps it from being checked.
  EXPECT_TRUE(HostConfig::resolve(std::nullopt, home_ / "d")) << "the option wins over the variable";
}

TEST_F(ConfigTest, IPv6BindGivesABracketedHostUrl) {
  // The host URL must keep the brackets of the bind text, or the colon before the port could not
  // be told from those in the address.
  setenv("CORVANE_BIND", "[::1]:4600", 1);
  auto config = HostConfig::resolve();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->host_url, "http://[::1]:4600");
}

TEST_F(ConfigTest, ArgumentsWinOverTheEnvironment) {
  // This text would make resolve fail if it were parsed, so success below also shows that a
  // variable is not checked when its argument is given.
  setenv("CORVANE_BIND", "not an address", 1);
  setenv("CORVANE_DATA_DIR", "/env/data", 1);
  setenv("CORVANE_TOKEN", "from-env", 1);
  setenv("CORVANE_HOST_URL", "http://env", 1);
  // The arguments go in the order bind, data directory, token, host URL and, where a test gives
  // it, web directory.
  auto config = HostConfig::resolve("127.0.0.1:5000", fs::path("/arg/data"), "from-arg", "http://arg/");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bind.text(), "127.0.0.1:5000");
  EXPECT_EQ(config->data_dir, "/arg/data");
  EXPECT_EQ(config->token, "from-arg");
  // A given host URL is stored with its trailing slash; link is what trims it.
  EXPECT_EQ(config->host_url, "http://arg/");
  // The data directory moved; the default spawn root stays under the home.
  EXPECT_EQ(config->spawn_root, home_ / ".corvane" / "canvases");
}

TEST_F(ConfigTest, EmptyTokensMeanNoToken) {
  setenv("CORVANE_TOKEN", "", 1);
  auto from_env = HostConfig::resolve();
  ASSERT_TRUE(from_env);
  EXPECT_FALSE(from_env->token);
  // Without a token, accepts says yes both to a request that brings none and to one that brings
  // some text.
  EXPECT_TRUE(from_env->accepts(std::nullopt));
  EXPECT_TRUE(from_env->accepts("anything"));
  EXPECT_EQ(from_env->link(), "http://127.0.0.1:4517/");

  setenv("CORVANE_TOKEN", "secret", 1);
  // An empty string is a given argument, unlike nullopt, so it overrides the variable and turns
  // off the token that the environment asks for.
  auto explicit_empty = HostConfig::resolve(std::nullopt, std::nullopt, std::string());
  ASSERT_TRUE(explicit_empty);
  EXPECT_FALSE(explicit_empty->token);
}

TEST_F(ConfigTest, InvalidUnicodeTextVariablesCountAsUnset) {
  // Neither text is valid UTF-8: the byte FF never occurs in it, and C3 opens a two-byte sequence
  // that "(" cannot continue. Such a bind value falls back to the default, while readable text
  // that is no address is an error.
  setenv("CORVANE_TOKEN", "\xff\xfe", 1);
  setenv("CORVANE_BIND", "\xc3(", 1);
  auto config = HostConfig::resolve();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->token);
  EXPECT_EQ(config->bind.text(), "127.0.0.1:4517");
}

TEST_F(ConfigTest, TrailingSlashesOfAddresses) {
  // Slashes are trimmed first, and a value with nothing left counts as unset: "///" leaves no
  // cloud URL, and "//" gives the default registry.
  setenv("CORVANE_CLOUD_URL", "///", 1);
  setenv("CORVANE_MODULE_REGISTRY", "//", 1);
  auto slashes = HostConfig::resolve();
  ASSERT_TRUE(slashes);
  EXPECT_FALSE(slashes->cloud_url);
  EXPECT_EQ(slashes->module_registry, kDefaultModuleRegistry);

  // Just the slashes at the end go; the two after the scheme stay.
  setenv("CORVANE_CLOUD_URL", "https://cloud.example//", 1);
  setenv("CORVANE_MODULE_REGISTRY", "https://modules.example/", 1);
  setenv("CORVANE_CLOUD_TOKEN", "", 1);
  auto trimmed = HostConfig::resolve();
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->cloud_url, "https://cloud.example");
  EXPECT_EQ(trimmed->module_registry, "https://modules.example");
  EXPECT_FALSE(trimmed->cloud_token);
}

TEST_F(ConfigTest, HomeDirectoryVariableMovesTheDefaults) {
  // HOME still names home_, so this variable must win over it. The directory is never created,
  // which shows that resolve does not need the home to exist.
  const auto other = home_ / "other-home";
  setenv("CORVANE_HOME_DIR", other.c_str(), 1);
  auto config = HostConfig::resolve();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->home, other);
  EXPECT_EQ(config->data_dir, other / ".corvane");
  EXPECT_EQ(config->spawn_root, other / ".corvane" / "canvases");
}

TEST_F(ConfigTest, WebDirectoryMustBeADirectory) {
  setenv("CORVANE_WEB_DIR", (home_ / "web").c_str(), 1);
  // The option names a missing directory, so resolve moves on to the variable without an error.
  // When the variable names a missing one too, web_dir stays empty. Telling the user about it is
  // left to web_dir_refusal.
  auto fallback = HostConfig::resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt, home_ / "missing");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->web_dir, home_ / "web");

  setenv("CORVANE_WEB_DIR", (home_ / "missing").c_str(), 1);
  auto none = HostConfig::resolve();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->web_dir);
}

TEST_F(ConfigTest, AWebDirectoryGivenMustBeOne) {
  // The refusal is judged on one source: the option if given, otherwise the variable. It is empty
  // when that source is a directory, and also when neither is given or the variable is empty.
  const auto missing = home_ / "missing";
  EXPECT_FALSE(web_dir_refusal(std::nullopt));
  EXPECT_FALSE(web_dir_refusal(home_ / "web"));
  EXPECT_EQ(web_dir_refusal(missing)->message, "--web-dir `" + missing.string() + "` is not a directory");
  // The option is what counts when it is given, even beside a good variable.
  setenv("CORVANE_WEB_DIR", (home_ / "web").c_str(), 1);
  EXPECT_TRUE(web_dir_refusal(missing));
  setenv("CORVANE_WEB_DIR", missing.c_str(), 1);
  EXPECT_EQ(web_dir_refusal(std::nullopt)->message, "CORVANE_WEB_DIR `" + missing.string() + "` is not a directory");
  EXPECT_FALSE(web_dir_refusal(home_ / "web"));
  setenv("CORVANE_WEB_DIR", "", 1);
  EXPECT_FALSE(web_dir_refusal(std::nullopt));
}

// Port 0 asks the system for a free port, so the real one is known only after binding. Until
// bound_to is told, both the bind address and the URL derived from it carry port 0.
TEST_F(ConfigTest, PortZeroBecomesThePortTaken) {
  struct Case {
    std::optional<std::string> bind;
    std::optional<std::string> host_url;
    std::string bound;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", std::nullopt, "127.0.0.1:4711", "http://127.0.0.1:4711"},
      {"[::1]:0", std::nullopt, "[::1]:4711", "http://[::1]:4711"},
      {"localhost:0", std::nullopt, "127.0.0.1:4711", "http://127.0.0.1:4711"},
      // A host URL someone gave stays as given.
      {"127.0.0.1:0", "https://canvas.example/", "127.0.0.1:4711", "https://canvas.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.bind);
    auto config = HostConfig::resolve(c.bind, std::nullopt, std::nullopt, c.host_url);
    ASSERT_TRUE(config);
    // The port is replaced in bind in each case, but in host_url only when that was derived from
    // bind. In the last row the given URL keeps even its trailing slash.
    config->bound_to(4711);
    EXPECT_EQ(config->bind.text(), c.bound);
    EXPECT_EQ(config->host_url, c.url);
  }
}

// The link trims "///" down to nothing, adds one slash and then, if there is a token, puts it in
// the fragment. Browsers do not send the fragment with the request.
TEST_F(ConfigTest, LinkDropsEveryTrailingSlash) {
  auto open = HostConfig::resolve(std::nullopt, std::nullopt, std::nullopt, "http://host.example:9///");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->link(), "http://host.example:9/");
  auto guarded = HostConfig::resolve(std::nullopt, std::nullopt, "tok", "http://host.example:9///");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->link(), "http://host.example:9/#token=tok");
}

TEST_F(ConfigTest, AcceptsOnlyTheExactToken) {
  auto config = HostConfig::resolve(std::nullopt, std::nullopt, "Secret");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->accepts("Secret"));
  // The wrong values differ in case, in a space after or before, by a missing last letter, or by
  // being empty, so neither trimming nor a prefix match would pass.
  for (const char* wrong : {"secret", "Secret ", " Secret", "Secre", ""}) {
    EXPECT_FALSE(config->accepts(wrong)) << wrong;
  }
  // Once a token is set, a request without one is refused, the reverse of the case with no token.
  EXPECT_FALSE(config->accepts(std::nullopt));
}

TEST_F(ConfigTest, ConnectionLimitsFromTheEnvironment) {
  using std::chrono::milliseconds;
  // Default limits double as the expected values for names that a list leaves out.
  const ConnectionLimits defaults;
  EXPECT_EQ(HostConfig::resolve()->limits, defaults);
  EXPECT_EQ(defaults.idle, milliseconds(60'000));
  struct Case {
    std::string text;
    std::optional<ConnectionLimits> limits;
  };
  // Values are seconds and may have a fraction: 0.25 becomes 250 ms and 1.5 becomes 1500 ms. The
  // names may come in a different order from the fields, which are idle, header, body, send. One
  // bad item refuses the whole text, as with the trailing comma in "idle=1,".
  const std::vector<Case> cases = {
      {"", defaults},
      {"idle=2", ConnectionLimits{milliseconds(2000), defaults.header, defaults.body, defaults.send}},
      {"send=0.25,body=1.5,header=3,idle=4",
       ConnectionLimits{milliseconds(4000), milliseconds(3000), milliseconds(1500), milliseconds(250)}},
      {"idle=0", std::nullopt},
      {"idle=-1", std::nullopt},
      {"idle=1e9", std::nullopt},
      {"idle=", std::nullopt},
      {"idle", std::nullopt},
      {"idle=1,", std::nullopt},
      {"linger=1", std::nullopt},
      {"idle=1s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectionLimits::parse(c.text), c.limits);
    setenv("CORVANE_HTTP_TIMEOUTS", c.text.c_str(), 1);
    auto config = HostConfig::resolve();
    // This must stop the test on a mismatch, because c.limits is dereferenced below whenever a
    // config came back.
    ASSERT_EQ(config.has_value(), c.limits.has_value());
    if (config) {
      EXPECT_EQ(config->limits, *c.limits);
    } else {
      EXPECT_EQ(config.error().message, "CORVANE_HTTP_TIMEOUTS `" + c.text +
                                            "` is not a list like idle=60,header=30,body=30,send=30 (seconds)");
    }
  }
}

// Equal means the same length and the same bytes, so a prefix fails. Two empty values are equal
// here; that an empty token means no token is decided in HostConfig.
TEST(SameSecret, ComparesWholeValues) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}

// One thread keeps the digest of the secret it last compared: a change of
// secret, also to one of the same length or held at the same address, is
// compared as the new secret, never as the kept one.
TEST(SameSecret, FollowsAChangeOfSecret) {
  struct Case {
    std::string_view presented;
    std::string secret;
    bool same;
  };
  // The rows depend on their order, since each one leaves its secret behind for the next. Row two
  // changes to a secret of the same length, row six to a shorter one, and the ninth to an empty
  // one.
  const std::vector<Case> cases = {
      {"tok-one", "tok-one", true},  {"tok-one", "tok-two", false}, {"tok-two", "tok-two", true},
      {"tok-two", "tok-one", false}, {"tok-one", "tok-one", true},  {"tok-one", "tok-on", false},
      {"tok-on", "tok-on", true},    {"", "tok-on", false},         {"tok-on", "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_secret(c.presented, c.secret), c.same) << c.presented << " / " << c.secret;
  }
  // The same buffer holding another secret in place.
  std::string secret = "tok-aaa";
  EXPECT_TRUE(same_secret("tok-aaa", secret));
  // This turns tok-aaa into tok-baa at the same address and with the same length. A digest kept by
  // address or length would still match the old text on the next line.
  secret[4] = 'b';
  EXPECT_FALSE(same_secret("tok-aaa", secret));
  EXPECT_TRUE(same_secret("tok-baa", secret));
}

}  // namespace
}  // namespace corvane::host
