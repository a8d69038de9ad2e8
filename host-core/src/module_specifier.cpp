/*
 * Takes import specifiers apart as text and builds the registry addresses and paths they lead to,
 * without any input or output. package splits a specifier into name, version and path, and
 * exact_version and root_url rest on that split. root_url also reads the existing locks, so that a
 * new import agrees with versions already settled. has_scheme, is_bare and registry_rooted tell
 * the kinds of specifier apart.
 */
#include "corvane/host_core/module_specifier.hpp"

#include <algorithm>
#include <vector>

namespace corvane::host_core::modules {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The text up to the first "?"; absent when that is empty.
std::optional<std::string> path_part(std::string_view rest) {
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

// A colon counts only if letters, digits, "+", "-" or "." alone lead up to it: "data:x" has a
// scheme, while "a/b:c" stops at the slash and has none.
bool has_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool is_bare(std::string_view text) {
  if (text.starts_with('.') || text.starts_with('/')) return false;
  return !has_scheme(text);
}

// "18.2.0" passes, "^18" fails on its first character and "18.x" on the "x". An empty version is
// not exact.
bool is_exact(std::string_view version) {
  if (version.empty() || !is_ascii_digit(version.front())) return false;
  return version.find_first_of("^~<>*| xX") == std::string_view::npos;
}

Package package(std::string_view specifier) {
  Package result;
  std::string_view rest = specifier;
  if (rest.starts_with('@')) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      result.name = std::string(rest);
      return result;
    }
    result.name = std::string(rest.substr(0, slash + 1));
    rest.remove_prefix(slash + 1);
  }
  const auto stop = rest.find_first_of("/?@");
  result.name += rest.substr(0, stop);
  if (stop == std::string_view::npos) return result;
  switch (rest[stop]) {
    case '@': {
      const std::string_view after = rest.substr(stop + 1);
      const auto end = after.find_first_of("/?");
      // With nothing after the "@" the version is present but empty, and is_exact turns it down.
      result.version = std::string(after.substr(0, end));
      if (end != std::string_view::npos && after[end] == '/') result.path = path_part(after.substr(end + 1));
      break;
    }
    case '/':
      result.path = path_part(rest.substr(stop + 1));
      break;
    default:  // '?'
      break;
  }
  return result;
}

std::optional<std::string> registry_rooted(std::string_view specifier, std::string_view base) {
  if (specifier.starts_with('/')) return std::string(specifier.substr(1));
  if (specifier.starts_with(base) && specifier.substr(base.size()).starts_with('/')) {
    return std::string(specifier.substr(base.size() + 1));
  }
  return std::nullopt;
}

// The registry's canonical path is asked first, since the specifier may hold a range or no
// version. When neither is exact the result is empty, and root_url leaves a lock with such a
// version out of its deps.
std::string exact_version(std::optional<std::string_view> canonical_path, std::string_view specifier) {
  if (canonical_path) {
    std::string_view path = *canonical_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (auto version = package(path).version; version && is_exact(*version)) return *version;
  }
  if (auto version = package(specifier).version; version && is_exact(*version)) return *version;
  return {};
}

std::string root_url(std::string_view base, std::string_view specifier,
                     std::span<const protocol::ModuleRef> locks) {
  Package wanted = package(specifier);
  if (!wanted.version) {
    for (const auto& lock : locks) {
      Package locked = package(lock.specifier);
      if (locked.name == wanted.name && locked.version && is_exact(*locked.version)) {
        wanted.version = std::move(locked.version);
        break;
      }
    }
  }
  std::string url(base);
  url += '/';
  url += wanted.name;
  if (wanted.version) url += '@' + *wanted.version;
  if (wanted.path) url += '/' + *wanted.path;
  url += "?target=es2020";

  std::vector<std::string> taken;
  std::string deps;
  for (const auto& lock : locks) {
    const Package locked = package(lock.specifier);
    if (locked.name.empty() || locked.name == wanted.name || !is_exact(lock.version)) continue;
    if (std::ranges::find(taken, locked.name) != taken.end()) continue;
    deps += deps.empty() ? "&deps=" : ",";
    deps += locked.name + '@' + lock.version;
    taken.push_back(locked.name);
  }
  return url + deps;
}

std::string resolve_relative(std::string_view base_path, std::string_view relative) {
  base_path = base_path.substr(0, base_path.find('?'));
  const auto last_slash = base_path.rfind('/');
  base_path = last_slash == std::string_view::npos ? std::string_view{} : base_path.substr(0, last_slash + 1);

  std::vector<std::string_view> segments;
  auto each_part = [](std::string_view text, auto&& visit) {
    std::size_t from = 0;
    while (from <= text.size()) {
      const auto slash = text.find('/', from);
      const auto end = slash == std::string_view::npos ? text.size() : slash;
      visit(text.substr(from, end - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  };
  each_part(base_path, [&](std::string_view part) {
    if (!part.empty()) segments.push_back(part);
  });
  each_part(relative, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the
      // registry's root.
      if (!segments.empty()) segments.pop_back();
      return;
    }
    segments.push_back(part);
  });

  std::string result;
  for (auto segment : segments) {
    result += '/';
    result += segment;
  }
  return result.empty() ? "/" : result;
}

}  // namespace corvane::host_core::modules
