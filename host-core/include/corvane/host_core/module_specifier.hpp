// Mini-app module specifiers: how an import text is classified and taken
// apart, where the registry serves a bare import, which exact version a
// fetched module has, and how a relative import resolves against the path of
// the module that wrote it. Pure functions over text; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/protocol/content.hpp"

namespace corvane::host_core::modules {

// The parts of a registry specifier: "@scope/name@1.2.3/sub/path?query".
struct Package {
  std::string name;                    // with its "@scope/" when scoped; may be empty
  std::optional<std::string> version;  // after the "@" that follows the name; may be empty
  std::optional<std::string> path;     // after the "/" that ends name or version, before "?"
  friend bool operator==(const Package&, const Package&) = default;
};

// "scheme:" at the front: an ASCII letter, then letters, digits, "+", "-" or
// ".", then ":".
bool has_scheme(std::string_view text);

// Neither relative ("." first), nor rooted ("/" first), nor an address with a
// scheme. Empty text is bare.
bool is_bare(std::string_view text);

// An exact version: a digit first, and no range characters
// (^ ~ < > * | space x X) anywhere.
bool is_exact(std::string_view version);

Package package(std::string_view specifier);

// The registry path of a specifier that points into the registry, without its
// leading "/": "/p" gives "p", and so does base + "/p". Absent otherwise.
std::optional<std::string> registry_rooted(std::string_view specifier, std::string_view base);

// The exact version of a fetched module: read from its canonical path when
// the registry named one, else from the specifier it was fetched under; empty
// when neither carries an exact version.
std::string exact_version(std::optional<std::string_view> canonical_path, std::string_view specifier);

// The registry address of a bare import: the version comes from the
// specifier, or else from the first lock of the same package whose specifier
// carries an exact version; every other package locked with an exact version
// is named once in "&deps=".
std::string root_url(std::string_view base, std::string_view specifier,
                     std::span<const protocol::ModuleRef> locks);

// The registry path that `relative` names from the module at `base_path`
// (a path that begins with "/" and may carry a query). ".." never climbs
// above the registry's root.
std::string resolve_relative(std::string_view base_path, std::string_view relative);

}  // namespace corvane::host_core::modules
