/*
 * Turns the facts a client needs to reach this host's tool server into two texts: plain JSON of
 * the facts, and a ZIP bundle returned as a string of bytes. The bundle path goes from the facts
 * to a manifest, then to its JSON, then to a single stored entry in an archive that libzip writes
 * into a memory buffer. The JSON tables in the middle of the file drive both outputs. The bytes
 * can be read back only once the archive has been closed, so the order of the libzip calls and the
 * ownership of the buffer matter.
 */
#include "corvane/host/connect.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include <zip.h>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::host {

namespace {

struct McpConfig {
  std::string command;
  std::vector<std::string> args;
};

struct Server {
  std::string type;
  std::string entry_point;
  McpConfig mcp_config;
};

struct Author {
  std::string name;
};

struct Manifest {
  std::string manifest_version;
  std::string name;
  std::string version;
  std::string description;
  Author author;
  Server server;
};

}  // namespace

}  // namespace corvane::host

// This specialization and those below stand outside the host namespace because a template can only
// be specialized from a namespace that encloses it. Each must come before the first use that would
// instantiate it, here the `to_text` calls further down.
template <>
struct corvane::json::Record<corvane::host::ConnectFacts> {
  using T = corvane::host::ConnectFacts;
  static constexpr std::string_view name = "ConnectFacts";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("url", &T::url),
      required("command", &T::command),
      required("args", &T::args),
  };
};

template <>
struct corvane::json::Record<corvane::host::McpConfig> {
  using T = corvane::host::McpConfig;
  static constexpr std::string_view name = "McpConfig";
  static constexpr auto members = Table{
      required("command", &T::command),
      required("args", &T::args),
  };
};

template <>
struct corvane::json::Record<corvane::host::Server> {
  using T = corvane::host::Server;
  static constexpr std::string_view name = "Server";
  static constexpr auto members = Table{
      required("type", &T::type),
      required("entry_point", &T::entry_point),
      required("mcp_config", &T::mcp_config),
  };
};

template <>
struct corvane::json::Record<corvane::host::Author> {
  using T = corvane::host::Author;
  static constexpr std::string_view name = "Author";
  static constexpr auto members = Table{required("name", &T::name)};
};

template <>
struct corvane::json::Record<corvane::host::Manifest> {
  using T = corvane::host::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = Table{
      required("manifest_version", &T::manifest_version),
      required("name", &T::name),
      required("version", &T::version),
      required("description", &T::description),
      required("author", &T::author),
      required("server", &T::server),
  };
};

namespace corvane::host {

namespace {

// Its `data()` goes to libzip as a C string, so this must stay a view of a whole literal, which
// ends in a NUL.
constexpr std::string_view kManifestEntry = "manifest.json";
// 1980-01-01 00:00:00 in MS-DOS form, the earliest a ZIP entry can carry.
constexpr std::uint16_t kDosTime = 0;
// The year counted from 1980 starts at bit 9, the month at bit 5 and the day at bit 0, so 0, 1 and
// 1 give 33.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file with permissions 0644, in the upper half of the external
// attributes as Unix archivers write it.
constexpr std::uint32_t kUnixMode = 0100644;

// Discarding drops the archive without writing it, so an early return in `bundle` leaves no
// half-made output behind.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The URL does not go into the manifest: it starts the program itself, with `command` given both
// as the entry point and as the command to run. The name also serves as the author's name.
Manifest manifest_of(const ConnectFacts& facts) {
  return Manifest{
      .manifest_version = "0.2",
      .name = facts.name,
      .version = "0.0.0",
      .description = "This workspace's canvases, files and agents, as tools.",
      .author = Author{facts.name},
      .server = Server{.type = "binary",
                       .entry_point = facts.command,
                       .mcp_config = McpConfig{facts.command, facts.args}},
  };
}

// The bytes the archive's buffer source holds after the archive was closed.
std::expected<std::string, std::string> bytes_of(zip_source_t* buffer) {
  constexpr std::string_view failed = "the bundle closes";
  zip_stat_t stat;
  zip_stat_init(&stat);
  // libzip fills in only the fields it flags in `valid`, so the size may be used only after its
  // bit has been checked.
  if (zip_source_stat(buffer, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return std::unexpected(std::string(failed));
  if (zip_source_open(buffer) != 0) return std::unexpected(std::string(failed));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // A short read counts as a failure too, since a truncated ZIP would lack the directory at its
  // end. The source is already closed here, so both outcomes leave it closed.
  if (read < 0 || static_cast<std::uint64_t>(read) != stat.size) return std::unexpected(std::string(failed));
  return bytes;
}

}  // namespace

ConnectFacts ConnectFacts::of(std::string url, const std::filesystem::path& program) {
  return ConnectFacts{
      .name = std::string(kToolServerName),
      .url = std::move(url),
      .command = file::unicode_text::lossy_utf8(program.native()),
      .args = {"mcp"},
  };
}

ConnectFacts ConnectFacts::of_host(std::string_view host_url, const std::filesystem::path& program) {
  // A host address written with a trailing "/" must not give "//mcp".
  while (host_url.ends_with('/')) host_url.remove_suffix(1);
  return of(std::string(host_url) + "/mcp", program);
}

std::string ConnectFacts::to_json() const { return json::to_text(*this); }

std::expected<std::string, std::string> ConnectFacts::bundle() const {
  // The kit writes any of these values; the step keeps its own sentence.
  const std::string manifest = json::to_text(manifest_of(*this), json::Style::pretty);

  constexpr std::string_view no_entry = "the bundle takes a manifest";
  zip_error_t error;
  zip_error_init(&error);
  // The buffer outlives the archive: closing the archive writes into it.
  std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!buffer) return std::unexpected(std::string(no_entry));
  zip_error_init(&error);
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) return std::unexpected(std::string(no_entry));
  // A successful open hands the archive the one reference to the buffer, and closing or discarding
  // the archive drops it. The extra reference taken here belongs to `buffer`, so the bytes can
  // still be read after the close. On a failed open nothing was handed over, which is why this
  // comes after the check.
  zip_source_keep(buffer.get());

  // The entry reads the manifest when the archive closes; `manifest` lives
  // until then.
  zip_source_t* content = zip_source_buffer(archive.get(), manifest.data(), manifest.size(), 0);
  if (content == nullptr) return std::unexpected(std::string("the manifest is written"));
  const zip_int64_t index = zip_file_add(archive.get(), kManifestEntry.data(), content, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // The archive takes over `content` only when the add succeeds; after a failure it must be
    // freed here, and after a success it must not be.
    zip_source_free(content);
    return std::unexpected(std::string(no_entry));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // With a fixed date, no compression and no encryption, the entry does not depend on the clock or
  // on compression settings. The mode 0100644 is 0x81A4, so the shifted attributes are 0x81A40000.
  if (zip_set_file_compression(archive.get(), entry, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_encryption(archive.get(), entry, ZIP_EM_NONE, nullptr) != 0 ||
      zip_file_set_dostime(archive.get(), entry, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive.get(), entry, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) {
    return std::unexpected(std::string(no_entry));
  }

  // Closing writes the entry's bytes, the central directory and the end
  // record; the archive is gone afterwards, whatever the outcome.
  zip_t* closing = archive.release();
  if (zip_close(closing) != 0) {
    // A failed `zip_close` leaves the archive allocated, and `archive` has already released it, so
    // it is discarded by hand.
    zip_discard(closing);
    return std::unexpected(std::string("the bundle closes"));
  }
  return bytes_of(buffer.get());
}

std::string bundle_failure(std::string_view sentence) {
  return "could not build the bundle: " + std::string(sentence);
}

}  // namespace corvane::host
