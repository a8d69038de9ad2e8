// The package step with the real npm of this machine, against a registry
// on a loopback port: the arguments and settings the toolchain gives npm
// install a scoped package from its packed tarball into the prefix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../../mcp-tools/tests/support.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "toolchain_fixture.hpp"

namespace corvane::bridge_acp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mcp_tools::testing::Scratch;

// The real path of a program found on this process's PATH.
std::optional<fs::path> real_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return fs::canonical(candidate, error);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

std::string sha1_of(const fs::path& file) {
  process::Command command;
  command.program = "sha1sum";
  command.args = {file.string()};
  auto done = process::run(command, {.time = 10s});
  if (!done || !done->exit.success()) return {};
  return done->output.substr(0, 40);
}

TEST(ToolchainNpm, RealNpmInstallsAScopedPackageFromALoopbackRegistry) {
  const auto node = real_program("node");
  const auto npm = real_program("npm");
  if (!node || !npm || !fs::is_regular_file(npm->parent_path() / "npm-cli.js")) {
    GTEST_SKIP() << "no node and npm on PATH";
  }
  const fs::path npm_cli = npm->parent_path() / "npm-cli.js";

  Scratch scratch;
  const fs::path packs = scratch / "packs";
  const fs::path root = scratch / "agents";
  fs::create_directories(packs);
  const std::string version = "v9.9.9";
  const std::string platform(platform_word());
  // The release's node runs this machine's Node.js, and its npm script this
  // machine's npm.
  const auto real_node_and_npm = [&](const fs::path& release) {
    write_file(release / "bin/node", "#!/bin/sh\nexec '" + node->string() + "' \"$@\"\n", fs::perms(0755));
    write_file(release / "lib/node_modules/npm/bin/npm-cli.js", "require('" + npm_cli.string() + "');\n");
  };
  const auto archive = make_node_archive(scratch / "work", version, platform, packs, 0, true, real_node_and_npm);

  const AgentPackage package{
      .name = "@scope/agent", .version = "1.2.3", .entry = "node_modules/@scope/agent/dist/index.js"};
  // Its install script would leave a file behind, were it run.
  const fs::path script_ran = scratch / "install-script-ran";
  const std::string scripts = R"("scripts":{"postinstall":"touch )" + script_ran.string() + R"("})";
  pack_package(packs, package.name, package.version,
               {{"dist/index.js", "console.log('agent', process.argv.slice(2).join(' '));\n"},
                {"package.json", R"({"name":"@scope/agent","version":"1.2.3",)" + scripts + "}"}});
  const fs::path tarball = packs / "@scope+agent@1.2.3.tgz";

  FixtureServer server;
  server.route("/dist/" + version + "/node-" + version + "-" + platform + ".tar.gz", {.body = archive.bytes});
  const std::string tarball_path = "/tarballs/agent-1.2.3.tgz";
  server.route(tarball_path, {.body = read_whole(tarball)});
  const std::string packument =
      R"({"name":"@scope/agent","dist-tags":{"latest":"1.2.3"},"versions":{"1.2.3":{"name":"@scope/agent",)"
      R"("version":"1.2.3","hasInstallScript":true,)" + scripts + R"(,"dist":{"tarball":")" + server.base() +
      tarball_path + R"(","shasum":")" +
      sha1_of(tarball) + R"("}}}})";
  server.route("/@scope%2fagent", {.body = packument});
  server.route("/@scope%2Fagent", {.body = packument});
  // npm reads its registry from the toolchain's own user configuration.
  write_file(root / "npmrc", "registry=" + server.base() + "/\n");

  const Toolchain toolchain(root, NodeRelease{version, server.base() + "/dist", {{platform, archive.sha256}}},
                            Fetching{.plain_http_on_loopback = true});
  const std::atomic<bool> stop = false;
  auto installed = toolchain.install("claude", package, {}, stop);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(server.requests(tarball_path), 1);
  EXPECT_TRUE(fs::is_directory(root / "npm-cache")) << "npm's cache is the toolchain's";
  EXPECT_EQ(read_whole(root / "lines/claude/.installed"), "@scope/agent@1.2.3");
  EXPECT_FALSE(fs::exists(script_ran)) << "the package's install script ran";

  // The installed agent runs with the installed Node.js.
  Launchable agent = *installed;
  agent.args.push_back("--acp");
  auto ran = run_to_end(agent.command(), 30s, stop);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "agent --acp");
  EXPECT_TRUE(ran->success);
}

}  // namespace
}  // namespace corvane::bridge_acp
