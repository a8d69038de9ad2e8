/*
 * Completes a document's module locks by walking the import graph of each import that has none.
 * complete hands each such import to resolve_root, which fetches a module, points its imports at
 * lock keys, stores the rewritten text as a blob and appends a lock. The lock list is shared by
 * the whole walk: it is the result, the record of visited modules and the source of versions for
 * later addresses. The walk is depth first over an explicit stack, and the first failure ends it.
 */
#include "corvane/host_core/module_completion.hpp"

#include <algorithm>
#include <string>

#include "corvane/host_core/import_scanner.hpp"
#include "corvane/host_core/module_specifier.hpp"

namespace corvane::host_core::modules {
namespace {

struct Pending {
  std::string spec;  // the lock key
  std::string url;
  std::string path;  // on the registry, "/" first; the base of relative imports
  // Import steps from the root, which has 0.
  std::size_t depth = 0;
};

// A half-open byte range in the fetched body that covers a whole literal with both its quotes, and
// the lock key to put there. The offsets hold only for the body they were found in.
struct Edit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string key;
};

bool has_lock(const std::vector<protocol::ModuleRef>& locks, std::string_view spec) {
  return std::ranges::any_of(locks, [&](const auto& lock) { return lock.specifier == spec; });
}

// "." or "..", also when written with "%2e".
bool is_dot_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // The bound on i leaves room for both characters after "%", so a cut-off "%2" at the end is
    // copied as it stands.
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// The lock key as the body of a literal with that quote. Keys come from the
// registry's paths and hold no quote, backslash or line break in practice;
// should one do, it is escaped rather than allowed to end the literal early.
std::string literal_text(std::string_view key, char quote) {
  std::string text;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == quote || c == '\\') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      // In a template literal "${" would open a substitution, so the dollar is escaped; a lone "$"
      // needs nothing.
      text += "\\r";
    } else if (quote == '`' && c == '$' && i + 1 < key.size() && key[i + 1] == '{') {
      text += "\\$";
    } else {
      text += c;
    }
  }
  return text;
}

// Replaces each edit's literal by its lock key between the literal's own
// opening quote, from the last edit back to the first.
std::string rewrite(std::string body, std::vector<Edit> edits) {
  // A replacement of another length shifts only the text behind it, so going backwards keeps the
  // offsets of the edits still to come valid.
  std::ranges::stable_sort(edits, std::ranges::greater{}, &Edit::start);
  for (const auto& edit : edits) {
    const char quote = body[edit.start];
    body.replace(edit.start, edit.end - edit.start, quote + literal_text(edit.key, quote) + quote);
  }
  return body;
}

}  // namespace

std::string ResolveError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Unresolved>) {
          return "could not resolve `" + e.specifier + "`: " + e.reason;
        } else {
          // This branch takes every alternative but Unresolved, so one added later must have a
          // `reason` and would get this wording.
          return "could not read the mini app's document: " + e.reason;
        }
      },
      static_cast<const variant&>(*this));
}

bool inside_registry(std::string_view url, std::string_view base) {
  // The "/" right after the base is required, so a base ending in "host" does not take in an
  // address that goes on as "hostile/x".
  if (!url.starts_with(base) || !url.substr(base.size()).starts_with('/')) return false;
  std::string_view path = url.substr(base.size() + 1);
  path = path.substr(0, path.find('?'));
  // The whole address is searched here, the query included, while dot segments are looked for only
  // before the "?". URL parsers may drop tabs and line breaks or read a backslash as a slash, and
  // the path requested would then differ from the one checked.
  if (std::ranges::any_of(url, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '\\' || c == '#';
      })) {
    return false;
  }
  std::size_t from = 0;
  while (true) {
    const auto slash = path.find('/', from);
    if (is_dot_segment(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// Walks one root import and everything it reaches, appending to `locks` in place. On failure the
// locks added so far remain, and some may stand for modules whose own imports were not reached;
// complete then returns the error instead of its list.
std::expected<void, std::string> resolve_root(ModuleRegistry& registry, core::BlobStore& blobs, const std::string& root,
                                              std::vector<protocol::ModuleRef>& locks) {
  const std::string base(registry.base());
  std::vector<Pending> stack;
  {
    std::string url = root_url(base, root, locks);
    if (!inside_registry(url, base)) return std::unexpected("the document imports `" + root + "`, which is outside the registry");
    // The path keeps the query of the address; resolve_relative cuts it off before it joins
    // anything.
    std::string path = url.substr(base.size());
    stack.push_back(Pending{root, std::move(url), std::move(path), 0});
  }

  while (!stack.empty()) {
    Pending module = std::move(stack.back());
    stack.pop_back();
    // Several importers can push the same module before it is locked, so the check is made when it
    // is popped. It also ends import cycles, because a module is locked before its imports are
    // pushed.
    if (has_lock(locks, module.spec)) continue;
    if (module.depth > max_module_depth) {
      return std::unexpected("its module graph is deeper than " + std::to_string(max_module_depth) + " at `" + module.spec + "`");
    }

    auto answer = registry.fetch(module.url);
    if (!answer) {
      // The root's own failure goes out without its name, because complete puts the root into the
      // error beside it.
      if (module.spec == root) return std::unexpected(std::move(answer.error()));
      return std::unexpected("fetching `" + module.spec + "` failed \u2014 " + answer.error());
    }
    const std::string version = exact_version(answer->canonical_path, module.spec);

    std::vector<Edit> edits;
    std::vector<Pending> next;
    const std::size_t depth = module.depth + 1;
    auto leads_outside = [&](const Request& request) {
      return "`" + module.spec + "` imports `" + request.spec + "`, which is outside the registry";
    };
    for (const auto& request : requests(answer->body)) {
      // This test comes before the scheme test: a full address under the base has a scheme too and
      // would otherwise be refused as outside.
      if (auto rooted = registry_rooted(request.spec, base)) {
        std::string url = base + "/" + *rooted;
        if (!inside_registry(url, base)) return std::unexpected(leads_outside(request));
        edits.push_back(Edit{request.start, request.end, *rooted});
        next.push_back(Pending{*rooted, std::move(url), "/" + *rooted, depth});
      } else if (request.spec.starts_with('.')) {
        std::string resolved = resolve_relative(module.path, request.spec);
        std::string url = base + resolved;
        if (!inside_registry(url, base)) return std::unexpected(leads_outside(request));
        const auto first = resolved.find_first_not_of('/');
        // Without its leading "/", the key has the same form as a registry-rooted one, so both
        // spellings of a module share one lock.
        std::string key = first == std::string::npos ? std::string() : resolved.substr(first);
        edits.push_back(Edit{request.start, request.end, key});
        next.push_back(Pending{std::move(key), std::move(url), std::move(resolved), depth});
      } else if (has_scheme(request.spec)) {
        // A data address carries its module inside itself, so there is nothing to fetch, lock or
        // rewrite.
        if (request.spec.size() >= 5 && request.spec.starts_with("data:")) continue;
        return std::unexpected(leads_outside(request));
      } else if (is_bare(request.spec)) {
        std::string url = root_url(base, request.spec, locks);
        if (!inside_registry(url, base)) return std::unexpected(leads_outside(request));
        std::string path = url.substr(base.size());
        // No edit is made for a bare import: its text is already the lock key.
        next.push_back(Pending{request.spec, std::move(url), std::move(path), depth});
      }
    }

    const std::string stored = rewrite(std::move(answer->body), std::move(edits));
    auto blob = blobs.put(stored, "text/javascript");
    if (!blob) {
      return std::unexpected("the blob store could not keep `" + module.spec + "` (" + blob.error().message + ")");
    }
    locks.push_back(protocol::ModuleRef{module.spec, version, std::move(*blob)});

    // Pushed in reverse so that the first import is popped first. The order matters because locks
    // made earlier shape the versions and dependencies in the addresses root_url builds later.
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
  return {};
}

std::expected<std::vector<protocol::ModuleRef>, ResolveError> complete(ModuleRegistry& registry, core::BlobStore& blobs,
                                                                      std::string_view document,
                                                                      std::vector<protocol::ModuleRef> locks) {
  for (const auto& root : unresolved(document, locks)) {
    // An earlier walk may have locked this import on its way.
    if (has_lock(locks, root)) continue;
    if (auto walked = resolve_root(registry, blobs, root, locks); !walked) {
      return std::unexpected(ResolveError{ResolveError::Unresolved{root, std::move(walked.error())}});
    }
  }
  return locks;
}

}  // namespace corvane::host_core::modules
