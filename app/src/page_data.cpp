#include "corvane/app/page_data.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/file/read.hpp"

namespace corvane::app::page_data {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};
constexpr std::size_t kChunk = 1 << 20;

// UTF-16, little-endian, of ASCII text, as WebKit keeps a page's storage.
std::string utf16(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

bool ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every byte form a secret may take in a file.
std::vector<std::string> forms_of(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const auto encoded = boost::urls::encode(secret, boost::urls::unreserved_chars);
    for (const auto& text : {secret, encoded}) {
      forms.push_back(text);
      if (ascii(text)) forms.push_back(utf16(text));
    }
  }
  std::ranges::sort(forms);
  forms.erase(std::ranges::unique(forms).begin(), forms.end());
  return forms;
}

// Whether the regular file at `path` (not a link) holds one of `forms`:
// read a chunk at a time, each overlapping the last by a form's length.
bool holds(const fs::path& path, const std::vector<std::string>& forms, std::size_t longest) {
  auto file = file::ReadOnlyFile::open(path, false);
  if (!file) return false;
  std::string window;
  std::string chunk(kChunk, '\0');
  for (std::uint64_t offset = 0; offset < file->length();) {
    std::size_t got = 0;
    if (!file->read_at(offset, chunk.data(), chunk.size(), got) || got == 0) return false;
    offset += got;
    window.append(chunk.data(), got);
    for (const auto& form : forms) {
      if (window.find(form) != std::string::npos) return true;
    }
    if (window.size() > longest) window.erase(0, window.size() - longest);
  }
  return false;
}

// The file and its database's companions; for a companion, its database too.
std::vector<fs::path> with_companions(const fs::path& path) {
  fs::path database = path;
  const std::string name = path.filename().string();
  for (const auto suffix : kCompanions) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      database = path.parent_path() / name.substr(0, name.size() - suffix.size());
    }
  }
  std::vector<fs::path> all{database};
  for (const auto suffix : kCompanions) all.push_back(database.string() + std::string(suffix));
  return all;
}

}  // namespace

std::vector<fs::path> forget_holding(const std::vector<fs::path>& dirs, const std::vector<std::string>& secrets) {
  const auto forms = forms_of(secrets);
  if (forms.empty()) return {};
  std::size_t longest = 0;
  for (const auto& form : forms) longest = std::max(longest, form.size());
  std::vector<fs::path> holding;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
      std::error_code kind;
      if (walk->is_regular_file(kind) && !walk->is_symlink(kind) && holds(walk->path(), forms, longest)) {
        holding.push_back(walk->path());
      }
    }
  }
  // Removed once the walk is over, so that it never walks what it changes.
  std::vector<fs::path> removed;
  for (const auto& file : holding) {
    for (const auto& each : with_companions(file)) {
      std::error_code ec;
      if (fs::remove(each, ec) && std::ranges::find(removed, each) == removed.end()) removed.push_back(each);
    }
  }
  return removed;
}

}  // namespace corvane::app::page_data
