/*
 * Tests the text rules that lead from an import specifier to a registry address and a lock. They
 * decide whether a specifier is bare, split it into name, version and path, pick the version to
 * record, build the URL of a root from the locks so far and resolve relative imports. Each test
 * runs a table of inputs through the function concerned, with neither a registry nor a blob store
 * involved.
 */
#include "corvane/host_core/module_specifier.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::host_core::modules {
namespace {

using protocol::ModuleRef;

// The blob is filler, since the functions tested here are judged by specifier and version.
ModuleRef lock(std::string specifier, std::string version) {
  return ModuleRef{std::move(specifier), std::move(version), protocol::BlobRef{"", "text/javascript", 0}};
}

TEST(ModuleSpecifier, Classes) {
  struct Case {
    std::string_view text;
    bool scheme;
    bool bare;
  };
  // A scheme starts with a letter and goes on with letters, digits, plus, minus or dot up to the
  // colon. So 1a:x and a_b:x have none and count as bare, like any other text that does not begin
  // with a slash, ./ or ../. The empty specifier is bare too.
  const std::vector<Case> cases{
      {"react", false, true},
      {"react-dom/client", false, true},
      {"", false, true},
      {"./util.js", false, false},
      {"../up.js", false, false},
      {"/lib.js", false, false},
      {"https://example.test/x.js", true, false},
      {"data:text/javascript,export default 1", true, false},
      {"a+b-c.d:x", true, false},
      {"1a:x", false, true},
      {"a_b:x", false, true},
      {"@scope/pkg", false, true},
      {"node:fs", true, false},
      {"nocolon", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_scheme(c.text), c.scheme) << c.text;
    EXPECT_EQ(is_bare(c.text), c.bare) << c.text;
  }
}

TEST(ModuleSpecifier, ExactVersions) {
  // A prerelease such as 1.0.0-rc.1 is still exact, so letters alone do not disqualify a version.
  // Ranges, wildcards, tags and the empty string do not name one single version.
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"19.2.0", true},  {"1.0.0-rc.1", true}, {"^0.27.0", false}, {"1.x", false},
      {"1.2.3 || 2.0.0", false}, {">=1", false}, {"", false}, {"~1.2", false},
      {"1.X", false}, {"latest", false}, {"1.2.*", false},
  };
  for (const auto& [version, exact] : cases) EXPECT_EQ(is_exact(version), exact) << version;
}

TEST(ModuleSpecifier, PackageParts) {
  using O = std::optional<std::string>;
  // The fields are name, version and path, and the query is cut off first. In a scoped name the
  // leading @ does not start a version and the first slash belongs to the name. An empty version
  // differs from none: react@ gives "", react gives nothing. An empty path, as in react@1/, counts
  // as none.
  const std::vector<std::pair<std::string_view, Package>> cases{
      {"react", {"react", {}, {}}},
      {"react-dom/client", {"react-dom", {}, O("client")}},
      {"react@19.2.0", {"react", O("19.2.0"), {}}},
      {"react@19.2.0/es2020/react.mjs", {"react", O("19.2.0"), O("es2020/react.mjs")}},
      {"scheduler@^0.27.0?target=es2020", {"scheduler", O("^0.27.0"), {}}},
      {"@scope/pkg@1.2.3/dist/x.js?y=1", {"@scope/pkg", O("1.2.3"), O("dist/x.js")}},
      {"@scope", {"@scope", {}, {}}},
      {"/x/y", {"", {}, O("x/y")}},
      {"react@", {"react", O(""), {}}},
      {"react@/x", {"react", O(""), O("x")}},
      {"react@1/", {"react", O("1"), {}}},
      {"react/?q", {"react", {}, {}}},
      {"react?x=1", {"react", {}, {}}},
      {"@scope/", {"@scope/", {}, {}}},
      {"@scope/pkg/sub", {"@scope/pkg", {}, O("sub")}},
  };
  for (const auto& [specifier, expected] : cases) {
    const Package got = package(specifier);
    EXPECT_EQ(got, expected) << specifier << ": got name " << got.name << " version "
                             << got.version.value_or("<none>") << " path " << got.path.value_or("<none>");
  }
}

TEST(ModuleSpecifier, RegistryRooted) {
  const std::string_view base = "https://registry.test/esm";
  using O = std::optional<std::string>;
  // The result is what follows the base and its slash, or a single leading slash, so //x keeps its
  // second one. An empty result still means the specifier is rooted, unlike no result. The base
  // needs its slash, which keeps esmx out.
  const std::vector<std::pair<std::string_view, O>> cases{
      {"/react@19.2.0/es2020/react.mjs", O("react@19.2.0/es2020/react.mjs")},
      {"/", O("")},
      {"//x", O("/x")},
      {"https://registry.test/esm/react@1/x.mjs", O("react@1/x.mjs")},
      {"https://registry.test/esm/", O("")},
      {"https://registry.test/esmx/y", {}},
      {"https://registry.test/esm", {}},
      {"react", {}},
      {"./x.js", {}},
  };
  for (const auto& [specifier, expected] : cases) EXPECT_EQ(registry_rooted(specifier, base), expected) << specifier;
}

TEST(ModuleSpecifier, ExactVersionOfAFetchedModule) {
  struct Case {
    std::optional<std::string_view> canonical;
    std::string_view specifier;
    std::string_view version;
  };
  const std::vector<Case> cases{
      {"/react@19.2.0/es2020/react.mjs", "react", "19.2.0"},
      {"///react@19.2.0/es2020/react.mjs", "react", "19.2.0"},
      {{}, "scheduler@^0.27.0?target=es2020", ""},
      {{}, "react@19.2.0/es2020/react.mjs", "19.2.0"},
      {"/react@^19/x.mjs", "react@19.1.0", "19.1.0"},
      {"/stable/react", "react", ""},
      {{}, "react", ""},
      {"/@scope/pkg@2.0.0/x.mjs", "@scope/pkg", "2.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_version(c.canonical, c.specifier), c.version) << c.canonical.value_or("<none>") << " " << c.specifier;
  }
}

TEST(ModuleSpecifier, RootUrls) {
  const std::string_view base = "https://registry.test";
  const std::vector<ModuleRef> react_locks{lock("react", "19.2.0"), lock("react@19.2.0/es2020/react.mjs", "19.2.0")};
  const std::vector<ModuleRef> mixed{
      lock("scheduler", ""),                   // empty version: adds nothing
      lock("scheduler@0.27.0/x.mjs", "^0.27"),  // not exact: adds nothing, holds nothing back
      lock("scheduler/y", "0.27.0"),
      lock("scheduler/z", "0.26.0"),  // a second lock of the same name is not named again
      lock("@scope/pkg", "1.0.0"),
      lock("react", "19.2.0"),
      lock("/abs/path.mjs", "1.0.0"),  // empty name: adds nothing
  };
  struct Case {
    std::string_view specifier;
    const std::vector<ModuleRef>* locks;
    std::string_view url;
  };
  const std::vector<ModuleRef> none;
  // For react/jsx-runtime the locked 19.2.0 goes between name and path, and react is not repeated
  // in deps. A version written in the specifier wins over the lock, so react@^19 stays as it is.
  // With the mixed list, scheduler takes 0.27.0 from its first exact lock, and deps name the
  // remaining packages in lock order.
  const std::vector<Case> cases{
      {"react", &none, "https://registry.test/react?target=es2020"},
      {"react/jsx-runtime", &react_locks, "https://registry.test/react@19.2.0/jsx-runtime?target=es2020"},
      {"react-dom/client", &react_locks, "https://registry.test/react-dom/client?target=es2020&deps=react@19.2.0"},
      {"react@^19", &react_locks, "https://registry.test/react@^19?target=es2020"},
      {"react@^19", &mixed, "https://registry.test/react@^19?target=es2020&deps=scheduler@0.27.0,@scope/pkg@1.0.0"},
      {"scheduler", &mixed,
       "https://registry.test/scheduler@0.27.0?target=es2020&deps=@scope/pkg@1.0.0,react@19.2.0"},
      {"@scope/pkg/sub", &mixed,
       "https://registry.test/@scope/pkg/sub?target=es2020&deps=scheduler@0.27.0,react@19.2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_url(base, c.specifier, *c.locks), c.url) << c.specifier;
}

TEST(ModuleSpecifier, RelativeResolution) {
  // The query of the base is cut first, so its slashes do not count, and then the last segment is
  // dropped. For /a//b/c.js the folder is /a/b; in .//./e/../f.js the empty and single-dot
  // segments vanish and e is taken back, which gives /a/b/f.js. Climbing above the root stops
  // there without an error, and the result has no trailing slash unless it is the root itself.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases{
      {"/react@19.2.0/es2020/react.mjs", "./jsx-runtime.mjs", "/react@19.2.0/es2020/jsx-runtime.mjs"},
      {"/react?target=es2020", "./x.mjs", "/x.mjs"},
      {"/a/b/c.js", "../../../d.js", "/d.js"},
      {"/a/b/c.js", "../d.js", "/a/d.js"},
      {"/a/b/c.js?x=/y/z", "./d.js", "/a/b/d.js"},
      {"/a//b/c.js", ".//./e/../f.js", "/a/b/f.js"},
      {"", "./x.js", "/x.js"},
      {"/a/b/", "..", "/a"},
      {"/a/", "./", "/a"},
      {"/a", "..", "/"},
  };
  for (const auto& [base, relative, expected] : cases) {
    EXPECT_EQ(resolve_relative(base, relative), expected) << base << " + " << relative;
  }
}

}  // namespace
}  // namespace corvane::host_core::modules
