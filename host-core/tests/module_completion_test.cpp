/*
 * Drives `complete` from a document's imports to the finished list of locks, with the registry and
 * the blob store both held in memory. Each module is fetched, its registry imports are rewritten
 * to lock keys, the new text is stored under its hash, and its imports are walked in turn. The
 * tests serve bodies at exact URLs and then look at the order of the locks, the stored text and
 * the URLs fetched. Error sentences and the check that a URL stays inside the registry are also
 * tested directly.
 */
#include "corvane/host_core/module_completion.hpp"

#include <gtest/gtest.h>

#include <map>

#include "corvane/host_core/import_scanner.hpp"
#include "memory_blobs.hpp"
#include "memory_registry.hpp"

namespace corvane::host_core::modules {
namespace {

using protocol::BlobRef;
using protocol::ModuleRef;

using testing::MemoryRegistry;
using testing::registry_base;

using testing::MemoryBlobs;

// The imports are pasted in as they are, so they must not contain a closing script tag.
std::string document_importing(std::string_view imports) {
  return "<!doctype html><div id=root></div><script type=\"module\">" + std::string(imports) + "</script>";
}

// Flattens each lock to "specifier version" for easy comparison. An empty version leaves a
// trailing space, as in "clsx ", so a lock without a version stays visible in the expected lists.
std::vector<std::string> keys(const std::vector<ModuleRef>& locks) {
  std::vector<std::string> out;
  for (const auto& lock : locks) out.push_back(lock.specifier + " " + lock.version);
  return out;
}

TEST(ModuleCompletion, WalksDepthFirstRewritesImportsAndLocksEveryModule) {
  MemoryRegistry registry;
  MemoryBlobs blobs;
  // The last root takes its version from an earlier lock's specifier and
  // names the other locked packages.
  registry.serve("/react@19.2.0?target=es2020&deps=react-dom@19.2.0,scheduler@0.27.0",
                 "export * from \"/react@19.2.0/es2020/react.mjs\";", "/react@19.2.0/es2020/react.mjs");
  registry.serve("/react@19.2.0/es2020/react.mjs", "import './jsx.mjs'; export const r = 1;");
  registry.serve("/react@19.2.0/es2020/jsx.mjs", "export const jsx = 1;");
  // The relative import in this body resolves against the path that was requested, not the
  // canonical one: ../shared/x.mjs from /react-dom/client gives /shared/x.mjs. The canonical path
  // supplies the version 19.2.0.
  registry.serve("/react-dom/client?target=es2020",
                 "import {r} from \"/react@19.2.0/es2020/react.mjs\";\n"
                 "import a from 'scheduler'; const b = import(`../shared/x.mjs`);\n"
                 "const u = import(\"data:text/javascript,export default 1\");",
                 "/react-dom@19.2.0/es2020/client.mjs");
  // A module's bare imports are addressed with the locks made before it.
  registry.serve("/scheduler?target=es2020", "export const s = 1;", "/scheduler@0.27.0/es2020/s.mjs");
  // Neither a canonical path nor the module's own key names a version here, so its lock gets an
  // empty one. For the same reason it is absent from the deps of the last root.
  registry.serve("/shared/x.mjs", "export default 2;");

  // The document's relative and https imports are not bare names, so they do not become roots:
  // they bring no lock, no request and no error. The same https import inside a fetched module is
  // a failure, as a later test shows.
  const auto done = complete(registry, blobs,
                             document_importing("import {createRoot} from 'react-dom/client'; import React from 'react';"
                                                "import './local.js'; import 'https://elsewhere.test/x.js';"),
                             {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(keys(*done), (std::vector<std::string>{
                             // The document's imports in order; each module's lock before the modules it leads to.
                             "react-dom/client 19.2.0",
                             "react@19.2.0/es2020/react.mjs 19.2.0",
                             "react@19.2.0/es2020/jsx.mjs 19.2.0",
                             "scheduler 0.27.0",
                             "shared/x.mjs ",
                             "react 19.2.0",
                         }));
  // No lock exists yet when the first root is addressed, so its URL has no deps part.
  EXPECT_EQ(registry.fetched.front(), registry_base + "/react-dom/client?target=es2020");
  // A registry path loses its leading slash and becomes the key of its lock, with the quotes or
  // backticks of the literal kept. The bare scheduler import and the data: address stay as they
  // were.
  EXPECT_EQ(blobs.of((*done)[0]),
            "import {r} from \"react@19.2.0/es2020/react.mjs\";\n"
            "import a from 'scheduler'; const b = import(`shared/x.mjs`);\n"
            "const u = import(\"data:text/javascript,export default 1\");");
  EXPECT_EQ(blobs.of((*done)[1]), "import 'react@19.2.0/es2020/jsx.mjs'; export const r = 1;");
  EXPECT_EQ(blobs.of((*done)[5]), "export * from \"react@19.2.0/es2020/react.mjs\";");
  for (const auto& lock : *done) {
    EXPECT_EQ(lock.blob.media_type, "text/javascript");
    // The size has to be that of the stored text, after the imports were rewritten, not that of
    // the body the registry sent.
    EXPECT_EQ(lock.blob.size, blobs.of(lock).size());
  }
  // Every module was fetched once; react's module was already locked when
  // the last root reached it.
  EXPECT_EQ(registry.fetched.size(), 6u);
}

TEST(ModuleCompletion, KeepsGivenLocksAndFetchesNothingWhenNothingIsMissing) {
  MemoryRegistry registry;
  MemoryBlobs blobs;
  // The store holds nothing under this hash, and the call still succeeds and hands the lock back
  // unchanged.
  const std::vector<ModuleRef> locks{{"react", "19.2.0", BlobRef{"ab", "text/javascript", 1}}};
  const auto done = complete(registry, blobs, document_importing("import 'react'"), locks);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, locks);
  EXPECT_TRUE(registry.fetched.empty());

  // The given react lock appears as deps in the URL for clsx. Only this exact URL is served, so a
  // request without it would end in the 404 sentence.
  registry.serve("/clsx?target=es2020&deps=react@19.2.0", "export default 1;");
  const auto more = complete(registry, blobs, document_importing("import 'react'; import 'clsx'"), locks);
  ASSERT_TRUE(more);
  EXPECT_EQ(keys(*more), (std::vector<std::string>{"react 19.2.0", "clsx "}));
}

TEST(ModuleCompletion, TwoImportsOfOneModuleAreBothRewrittenAndFetchedOnce) {
  MemoryRegistry registry;
  MemoryBlobs blobs;
  // The same module is named in three ways: a static import, a re-export and a dynamic import,
  // with both kinds of quotes. All of them resolve to /m.js, since the request path /app lies at
  // the root.
  registry.serve("/app?target=es2020", "import a from './m.js';\nexport { b } from \"./m.js\";\nimport('./m.js');",
                 "/app@1.0.0/index.js");
  registry.serve("/m.js", "export const b = 1;");
  const auto done = complete(registry, blobs, document_importing("import 'app'"), {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(keys(*done), (std::vector<std::string>{"app 1.0.0", "m.js "}));
  // Rewriting covers each place in the text that names the module, although the module itself is
  // walked only once.
  EXPECT_EQ(blobs.of((*done)[0]), "import a from 'm.js';\nexport { b } from \"m.js\";\nimport('m.js');");
  EXPECT_EQ(registry.fetched, (std::vector<std::string>{registry_base + "/app?target=es2020", registry_base + "/m.js"}));
}

// A key that holds the literal's own quote is escaped, so the stored
// module still reads, and reads the key.
TEST(ModuleCompletion, RewrittenLiteralsStayLiterals) {
  MemoryRegistry registry;
  MemoryBlobs blobs;
  // After C++ unescaping the module reads './it\'s.js'. The scanner has to undo the JavaScript
  // escape as well, because the registry is asked for /it's.js.
  registry.serve("/app?target=es2020", "import './it\\'s.js'; export {};");
  registry.serve("/it's.js", "export {};");
  const auto done = complete(registry, blobs, document_importing("import 'app'"), {});
  ASSERT_TRUE(done) << done.error().message();
  const std::string stored = blobs.of(done->front());
  EXPECT_EQ(stored, "import 'it\\'s.js'; export {};");
  // Scanning the stored text again shows that the escaped literal still stands for the key without
  // a backslash, which is the form a lock is found by.
  const auto again = requests(stored);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].spec, "it's.js");
}

TEST(ModuleCompletion, ACycleStoresEachModuleOnce) {
  MemoryRegistry registry;
  MemoryBlobs blobs;
  registry.serve("/cycle?target=es2020", "export * from '/cycle@1.0.0/a.mjs';");
  registry.serve("/cycle@1.0.0/a.mjs", "import './b.mjs'; export const a = 1;");
  // This module imports the one that led to it and also itself. Both keys are already locked by
  // then, so neither is requested again and the walk ends after three fetches.
  registry.serve("/cycle@1.0.0/b.mjs", "import './a.mjs'; import '/cycle@1.0.0/b.mjs'; export const b = 1;");
  const auto done = complete(registry, blobs, document_importing("import 'cycle'"), {});
  ASSERT_TRUE(done) << done.error().message();
  // The root has no version in its name and no canonical path, so its version is empty. The other
  // two take 1.0.0 from their own keys.
  EXPECT_EQ(keys(*done), (std::vector<std::string>{"cycle ", "cycle@1.0.0/a.mjs 1.0.0", "cycle@1.0.0/b.mjs 1.0.0"}));
  EXPECT_EQ(registry.fetched.size(), 3u);
}

// A chain root -> /c1 -> /c2 -> ... in which module /cN imports /c(N+1)
// until `last`.
void serve_chain(MemoryRegistry& registry, int last) {
  registry.serve("/chain?target=es2020", "import '/c1';");
  // `last` must be at least 1: /chain imports /c1 in any case, and with 0 nothing would be served
  // there.
  for (int n = 1; n <= last; ++n) {
    registry.serve("/c" + std::to_string(n), n == last ? "export {};" : "import '/c" + std::to_string(n + 1) + "';");
  }
}

TEST(ModuleCompletion, DepthSixteenIsFetchedAndSeventeenFails) {
  {
    MemoryRegistry registry;
    MemoryBlobs blobs;
    serve_chain(registry, 16);
    const auto done = complete(registry, blobs, document_importing("import 'chain'"), {});
    ASSERT_TRUE(done) << done.error().message();
    // The root counts as depth 0 and /cN as depth N, so the root and c1 to c16 make 17 locks.
    EXPECT_EQ(done->size(), 17u);
    EXPECT_EQ(done->back().specifier, "c16");
  }
  {
    MemoryRegistry registry;
    MemoryBlobs blobs;
    serve_chain(registry, 17);
    const auto done = complete(registry, blobs, document_importing("import 'chain'"), {});
    ASSERT_FALSE(done);
    // The sentence names the root the walk began at and the module that lies too deep, not the
    // modules between them.
    EXPECT_EQ(done.error().message(), "could not resolve `chain`: its module graph is deeper than 16 at `c17`");
    // These are the root and c1 to c16. The depth is checked before the request, so c17 is missing
    // from the list.
    EXPECT_EQ(registry.fetched.size(), 17u) << "depth 17 is never fetched";
  }
}

TEST(ModuleCompletion, FailuresNameTheRootAndTheFailingModule) {
  struct Case {
    std::string name;
    // Prepares the registry or the store for one case. The document imports `app` each time, and
    // without locks that is requested as /app?target=es2020, so the bodies are served at that
    // path.
    std::function<void(MemoryRegistry&, MemoryBlobs&)> arrange;
    std::string message;
  };
  // A failure of the root's own fetch gives the bare reason, while one further down also names the
  // module being fetched. An import that leaves the registry is quoted as written, along with the
  // module that holds it. Climbing out is caught in absolute, relative and bare imports, and when
  // the dots are percent-encoded. In the `dat:x` case the sentence names that import although
  // 'data' comes first and is not served either.
  const std::vector<Case> cases{
      {"root fetch fails",
       [](MemoryRegistry& r, MemoryBlobs&) { r.failures[registry_base + "/app?target=es2020"] = "the registry answered 500"; },
       "could not resolve `app`: the registry answered 500"},
      {"fetch below the root fails",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import './gone.js'"); },
       "could not resolve `app`: fetching `gone.js` failed \u2014 the registry answered 404 (not found)"},
      {"an import with another scheme",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import 'https://elsewhere.test/x.js'"); },
       "could not resolve `app`: `app` imports `https://elsewhere.test/x.js`, which is outside the registry"},
      {"data: alone is no address of data",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import 'data'; import 'dat:x'"); },
       "could not resolve `app`: `app` imports `dat:x`, which is outside the registry"},
      {"a registry path that climbs out",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import '/../../admin.js'"); },
       "could not resolve `app`: `app` imports `/../../admin.js`, which is outside the registry"},
      {"an encoded climb in a relative import",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import './%2E%2e/x.js'"); },
       "could not resolve `app`: `app` imports `./%2E%2e/x.js`, which is outside the registry"},
      {"a bare import that climbs out",
       [](MemoryRegistry& r, MemoryBlobs&) { r.serve("/app?target=es2020", "import 'pkg/../../x.js'"); },
       "could not resolve `app`: `app` imports `pkg/../../x.js`, which is outside the registry"},
      {"the blob store refuses",
       [](MemoryRegistry& r, MemoryBlobs& b) {
         r.serve("/app?target=es2020", "export {}");
         // The fetch succeeds and only the put fails, so the sentence has to carry the store's own
         // message in brackets.
         b.refuse = true;
       },
       "could not resolve `app`: the blob store could not keep `app` (No space left on device)"},
  };
  for (const auto& c : cases) {
    MemoryRegistry registry;
    MemoryBlobs blobs;
    c.arrange(registry, blobs);
    const auto done = complete(registry, blobs, document_importing("import 'app'"), {});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), c.message) << c.name;
  }

  MemoryRegistry registry;
  MemoryBlobs blobs;
  // Here the document itself holds the bad import, so the sentence names the document instead of a
  // module. The specifier is refused before any request is made.
  const auto done = complete(registry, blobs, document_importing("import 'x/../../../etc'"), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "could not resolve `x/../../../etc`: the document imports `x/../../../etc`, which is outside the registry");
  EXPECT_TRUE(registry.fetched.empty());
}

TEST(ModuleCompletion, ErrorTexts) {
  // An unreadable document has no root to name, so this error has its own opening.
  EXPECT_EQ(ResolveError(ResolveError::Document{"the document is not UTF-8"}).message(),
            "could not read the mini app's document: the document is not UTF-8");
  EXPECT_EQ(ResolveError(ResolveError::Unresolved{"react", "the registry answered 404 (not found)"}).message(),
            "could not resolve `react`: the registry answered 404 (not found)");
}

// The base must be followed by a slash, which rules out both registry.testing and the base alone.
// A path segment made of dots is refused, also when percent-encoded or set between backslashes.
// Dots within a name, as in a..b, and dots in the query are allowed. A fragment or a line break in
// the URL fails as well.
TEST(ModuleCompletion, StaysInsideTheRegistry) {
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"https://registry.test/react?target=es2020", true},
      {"https://registry.test/a/b.mjs?x=../..", true},
      {"https://registry.test/a..b/c.mjs", true},
      {"https://registry.test/", true},
      {"https://registry.test", false},
      {"https://registry.testing/x", false},
      {"https://registry.test/a/../x", false},
      {"https://registry.test/./x", false},
      {"https://registry.test/%2e%2E/x", false},
      {"https://registry.test/a\\..\\x", false},
      {"https://registry.test/a#frag", false},
      {"https://registry.test/a\r\nHost: x", false},
  };
  for (const auto& [url, inside] : cases) EXPECT_EQ(inside_registry(url, registry_base), inside) << url;
}

}  // namespace
}  // namespace corvane::host_core::modules
