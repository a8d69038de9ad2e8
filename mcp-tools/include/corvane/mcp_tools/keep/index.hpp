// The session index of one adapter: which agent session last spoke from a
// terminal and from a working directory, so that the tool server a runtime
// starts (and tells nothing) finds the session its hook callbacks were told
// of; and, per session, the fingerprint of the command list last reported.
//
// One JSON file per adapter and data directory,
// `<data dir>/adapters/<adapter word>/sessions.json`, shared by the adapter's
// processes without a lock: each change reads the whole file and writes it
// whole, through a temporary file and a rename, so a reader never sees half
// a file and of two changes at the same moment the later wins. Nothing here
// fails towards its caller: a missing or broken file reads as empty.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::mcp_tools::keep::index {

// One recorded session and when it was recorded.
struct Entry {
  protocol::SessionId session;
  protocol::Timestamp at;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct SessionIndex {
  std::map<std::string, Entry> by_terminal;  // by terminal handle
  std::map<std::string, Entry> by_origin;    // by working directory, as text
  std::map<std::string, std::string> commands;  // session → fingerprint of its last reported commands
  friend bool operator==(const SessionIndex&, const SessionIndex&) = default;
};

// `<data dir>/adapters/<adapter word>/sessions.json`
std::filesystem::path index_path(const std::filesystem::path& data_dir, std::string_view adapter);

// The file's index; empty when it is missing, unreadable or not an index.
SessionIndex load(const std::filesystem::path& data_dir, std::string_view adapter);
// Writes the whole index (pretty, keys in byte order); failures are ignored.
void save(const std::filesystem::path& data_dir, std::string_view adapter, const SessionIndex& index);

// The changes below read, change and save the whole index; a file that could
// not be read is first kept aside as `sessions.json.bad`.

// Records `session` under the terminal handle and the origin that are given.
void record(const std::filesystem::path& data_dir, std::string_view adapter, const std::optional<std::string>& origin,
            const std::optional<protocol::SessionHandle>& terminal, const protocol::SessionId& session);
// Removes every entry of `session`, and its fingerprint.
void forget(const std::filesystem::path& data_dir, std::string_view adapter, const protocol::SessionId& session);
// The session of this process: by `terminal`, else by the current directory,
// else "ses_detached_{pid}".
protocol::SessionId resolve(const std::filesystem::path& data_dir, std::string_view adapter,
                            const std::optional<protocol::SessionHandle>& terminal);
// The same with the directory given; the terminal wins over the directory,
// and origins compare as exact text.
protocol::SessionId resolve_in(const std::filesystem::path& data_dir, std::string_view adapter,
                               const std::optional<std::filesystem::path>& directory,
                               const std::optional<protocol::SessionHandle>& terminal);
void record_commands(const std::filesystem::path& data_dir, std::string_view adapter,
                     const protocol::SessionId& session, const std::string& fingerprint);
std::optional<std::string> commands_fingerprint(const std::filesystem::path& data_dir, std::string_view adapter,
                                                const protocol::SessionId& session);

// The session of a process that found none: "ses_detached_{pid}".
protocol::SessionId detached();

}  // namespace corvane::mcp_tools::keep::index

template <>
struct corvane::json::Record<corvane::mcp_tools::keep::index::Entry> {
  using T = corvane::mcp_tools::keep::index::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto members = Table{
      required("session", &T::session),
      required("at", &T::at),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::keep::index::SessionIndex> {
  using T = corvane::mcp_tools::keep::index::SessionIndex;
  static constexpr std::string_view name = "SessionIndex";
  static constexpr auto members = Table{
      defaulted("by_terminal", &T::by_terminal),
      defaulted("by_origin", &T::by_origin),
      defaulted("commands", &T::commands),
  };
};
