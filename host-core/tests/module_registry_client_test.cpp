/*
 * Runs the real registry client over HTTP against a fake registry process on loopback. The fixture
 * starts one Python process for its tests, learns the port from the first line it prints and
 * builds a new client on request. With it the tests check canonical paths, bodies and failure
 * sentences, then whole completions that write blobs to a folder on disk. The tests outside the
 * fixture cover addresses the client refuses, a port that takes no connections and a certificate
 * that cannot be verified. Python and openssl are expected under /usr/bin.
 */
#include "corvane/host_core/module_registry_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../process/tests/child_process.hpp"
#include "memory_blobs.hpp"

namespace corvane::host_core::modules {
namespace {

using namespace std::chrono_literals;

// A fake registry process on loopback, started once for the suite.
class LoopbackRegistry {
 public:
  // The script is looked up in the current directory, so the test has to run from the folder that
  // holds fake_registry.py. A process that does not start, or prints no port line within the 30
  // seconds given, leaves `port_` empty, and that is how `ok` tells failure.
  explicit LoopbackRegistry(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", (std::filesystem::current_path() / "fake_registry.py").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<process::testing::ChildProcess>(argv);
    if (!process_->ok()) return;
    // "port " is five characters long, so "port 40123" leaves "40123".
    if (auto line = process_->read_line(30s); line && line->starts_with("port ")) port_ = line->substr(5);
  }
  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }

 private:
  // Held for the lifetime of this object, as the tests need the process to keep answering.
  std::unique_ptr<process::testing::ChildProcess> process_;
  std::string port_;
};

class ModuleRegistryClientTest : public ::testing::Test {
 protected:
  // googletest calls this once before the first test of the fixture, so the tests share one
  // process and must not depend on state left in it.
  static void SetUpTestSuite() { server_ = new LoopbackRegistry(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
  // reported by this message and not by failed requests.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the fake registry did not start"; }

  static std::string base() { return "http://127.0.0.1:" + server_->port(); }
  // Long enough for ten mebibytes over loopback on a busy machine; the slow
  // answer is given up after a shorter limit.
  static ModuleRegistryClient client(std::chrono::milliseconds limit = 20s) {
    // The two extra slashes are deliberate input: the client has to trim them, and a test compares
    // its `base` with the address without them.
    return ModuleRegistryClient(base() + "//", RegistryLimits{.time = limit});
  }

  static LoopbackRegistry* server_;
};
LoopbackRegistry* ModuleRegistryClientTest::server_ = nullptr;

TEST_F(ModuleRegistryClientTest, AnswersAndTheirCanonicalPaths) {
  struct Case {
    std::string path;
    std::optional<std::string> canonical;
    std::string body;
  };
  // A tab inside the canonical path is kept, while the header with a byte outside ASCII is dropped
  // without failing the fetch. With hop/10 the answer still arrives after ten redirects, the
  // largest number allowed.
  const std::vector<Case> cases{
      {"/esm/react?target=es2020", "/react@2.1.0/es2020/react.mjs", "export default 'react';"},
      {"/plain/x", {}, "export default 1;"},
      {"/header/tab", "/tab@1.0.0/\tx.mjs", "export {};"},
      {"/header/latin", {}, "export {};"},  // a byte outside visible ASCII: no canonical path
      {"/hop/10", {}, "export default 0;"},
  };
  auto registry = client();
  EXPECT_EQ(registry.base(), base());
  for (const auto& c : cases) {
    const auto answer = registry.fetch(base() + c.path);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->canonical_path, c.canonical) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path;
  }
  // 10485760 is 10 * 1024 * 1024, the longest body accepted. The next test asks for one byte more
  // and fails.
  const auto exact = registry.fetch(base() + "/big/10485760");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 10485760u);
}

// The document's import of each root, completed against the loopback
// registry: the failure sentence, or success.
TEST_F(ModuleRegistryClientTest, CompletionFailures) {
  struct Case {
    std::string root;
    // Compared as a prefix, so a case can leave the end of the sentence open, as `short` does
    // after its bracket.
    std::string reason;  // prefix of the reason after "could not resolve `root`: "
  };
  // Several cases sit one step past a limit: 11 redirects where 10 pass, 10485761 bytes where
  // 10485760 pass, and a chain whose module 17 is one deeper than the 16 allowed.
  const std::vector<Case> cases{
      {"status/404", "the registry answered 404 (not found)"},
      {"status/500", "the registry answered 500"},
      {"slow", "the registry did not answer in time"},
      {"hop/11", "the registry could not be reached (the address redirected more than 10 times)"},
      {"away", "the registry could not be reached (a redirect leads away from the address's origin)"},
      {"big/10485761", "the registry's answer could not be read (the answer is longer than 10485760 bytes)"},
      {"latin1", "the registry's answer could not be read (the body is not UTF-8)"},
      {"short", "the registry's answer could not be read ("},
      {"below-missing", "fetching `nothing.mjs` failed \u2014 the registry answered 404 (not found)"},
      {"chain/17/0", "its module graph is deeper than 16 at `chain/17/17`"},
  };
  for (const auto& c : cases) {
    // Only the slow root gets the one-second limit, which keeps the wait short. The others keep
    // the long limit, so that a busy machine does not turn their failure into a timeout.
    auto registry = c.root == "slow" ? client(1s) : client();
    testing::MemoryBlobs blobs;
    const auto done = complete(registry, blobs, "<script type=module>import '" + c.root + "'</script>", {});
    ASSERT_FALSE(done) << c.root;
    EXPECT_TRUE(done.error().message().starts_with("could not resolve `" + c.root + "`: " + c.reason))
        << c.root << ": " << done.error().message();
  }
}

TEST_F(ModuleRegistryClientTest, CompletionOverLoopback) {
  auto registry = client();
  // The process id keeps test runs at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() / ("corvane-module-blobs-" + std::to_string(getpid()));
  core::DirectoryBlobs blobs(root / "blobs");
  const auto done =
      complete(registry, blobs,
               "<script type=module>import 'app'; import 'cycle/a.mjs'; import 'chain/16/0'; import 'hop/10'</script>", {});
  ASSERT_TRUE(done) << done.error().message();
  std::vector<std::string> keys;
  for (const auto& lock : *done) keys.push_back(lock.specifier + " " + lock.version);
  // Locks appear in walking order: each root of the document is followed by everything it leads to
  // before the next root begins. Entries that end in a space have no version.
  std::vector<std::string> expected{
      "app 2.1.0",                      // from x-esm-path
      "app@2.1.0/es2020/h.mjs 2.1.0",  // from its own key
      "util.mjs ",
      "dep 0.3.0",  // the header's name in another case
      "cycle/a.mjs ",
      "cycle/b.mjs ",  // its import of a.mjs names the root's lock
  };
  // chain/16/0 is the root at depth 0, and chain/16/16 lies at depth 16, the deepest allowed.
  // These 17 locks, the six above and hop/10 make 24.
  expected.push_back("chain/16/0 ");
  for (int n = 1; n <= 16; ++n) expected.push_back("chain/16/" + std::to_string(n) + " ");
  expected.push_back("hop/10 ");
  EXPECT_EQ(keys, expected);
  // Reads in binary mode so that the length can be compared byte for byte with the size in the
  // lock. The path is dereferenced without a check, so pass only locks whose hash the store
  // accepts.
  auto stored = [&](const protocol::ModuleRef& lock) {
    std::ifstream in(*blobs.path_for(lock.blob.hash), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The first two imports now name the keys of their locks. The bare `dep` is its own key and
  // stays unchanged.
  EXPECT_EQ(stored(done->front()),
            "import { h } from \"app@2.1.0/es2020/h.mjs\";\nimport util from \"util.mjs\";\n"
            "export * from \"dep\";\nexport default h(util);\n");
  for (const auto& lock : *done) EXPECT_EQ(stored(lock).size(), lock.blob.size) << lock.specifier;
  std::filesystem::remove_all(root);
}

TEST(ModuleRegistryClient, RefusesPlainHttpAwayFromLoopbackAndAddressesOffTheRegistry) {
  struct Case {
    std::string base;
    std::string url;
    std::string error;
  };
  // In the first four cases the URL does begin with the base, so it is the base that gets refused:
  // plain http is accepted for loopback only, and a private network address does not count as
  // that. The last three have a valid base and a URL outside it. registry.example.evil starts with
  // the same text as the base but has no slash after it.
  const std::vector<Case> cases{
      {"http://registry.example", "http://registry.example/react",
       "the address must use https, as plain http goes only to this computer"},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080/react",
       "the address must use https, as plain http goes only to this computer"},
      {"ftp://127.0.0.1", "ftp://127.0.0.1/react", "the address is not an absolute http or https address"},
      {"not an address", "not an address/react", "the address is not an absolute http or https address"},
      {"https://registry.example", "https://other.example/react", "the address is not on the registry"},
      {"https://registry.example", "https://registry.example.evil/react", "the address is not on the registry"},
      {"https://registry.example/esm", "https://registry.example/other", "the address is not on the registry"},
  };
  for (const auto& c : cases) {
    ModuleRegistryClient registry(c.base);
    const auto answer = registry.fetch(c.url);
    ASSERT_FALSE(answer) << c.base;
    EXPECT_EQ(answer.error(), "the registry could not be reached (" + c.error + ")") << c.base;
  }
  // Trailing slashes are all trimmed, even when nothing is left, as the next line shows.
  EXPECT_EQ(ModuleRegistryClient("https://registry.example/esm///").base(), "https://registry.example/esm");
  EXPECT_EQ(ModuleRegistryClient("///").base(), "");
}

TEST(ModuleRegistryClient, ARegistryThatIsNotThereIsNotReached) {
  // A loopback port held bound but not listening, so nothing else takes it
  // and every connection to it is refused.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialisation, which lets the system pick a free one in `bind`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the port the system chose. It is in network byte order, hence `ntohs` below.
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ModuleRegistryClient registry(base, RegistryLimits{.time = 5s});
  const auto answer = registry.fetch(base + "/react");
  // Closed after the fetch, which needs the port held, but before the checks, because a failing
  // ASSERT returns at once and would skip it.
  close(probe);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("the registry could not be reached (")) << answer.error();
}

// Certificates are verified: a registry with a certificate nobody vouches
// for is not reached.
TEST(ModuleRegistryClient, VerifiesTheRegistrysCertificate) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("corvane-registry-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  {
    process::testing::ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                                   "-out", cert},
                                  /*quiet=*/true);
    ASSERT_TRUE(openssl.ok());
    ASSERT_TRUE(openssl.read_all(30s)) << "openssl could not make a certificate";
  }
  {
    LoopbackRegistry server({"--tls", cert, key});
    ASSERT_TRUE(server.ok());
    ModuleRegistryClient registry("https://127.0.0.1:" + server.port(), RegistryLimits{.time = 5s});
    const auto answer = registry.fetch(std::string(registry.base()) + "/plain/x");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("the registry could not be reached (")) << answer.error();
    // The opening checked above is shared by other failures, such as a refused connection. This
    // word shows that the certificate was the reason.
    EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::host_core::modules
