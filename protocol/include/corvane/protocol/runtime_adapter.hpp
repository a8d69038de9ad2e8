// The runtime adapter contract: how the system integrates one agent runtime
// (registering hooks, the tool server and skills in the runtime's own
// configuration, serving the tools, handling callbacks, reading transcripts),
// with its error, the context every operation gets and its results.
// Adapters hold no state of their own; a registry of them is owned by its
// creator and may be shared by any number of threads. Operations are
// synchronous and may block on files, child processes and stdio.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "corvane/json/error.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::protocol {

// What an adapter operation is given. Built by the caller, never serialized.
struct AdapterContext {
  // The running program's own executable: the command of hooks and of the
  // tool server in runtime configurations.
  std::filesystem::path executable;
  std::filesystem::path data_dir;
  std::string host_url;
  // The home under which runtimes keep their configuration.
  std::filesystem::path home;
  std::filesystem::path spawn_root;
  // The bridge session the calling process runs in; absent when the hub
  // builds the context.
  std::optional<SessionHandle> terminal;
  // The session named by CORVANE_SESSION; absent when the hub builds the
  // context.
  std::optional<std::string> session;

  friend bool operator==(const AdapterContext&, const AdapterContext&) = default;
};

// The result of registering, unregistering or inspecting an integration.
struct ConnectionStatus {
  RuntimeId runtime;
  std::vector<std::string> lines;  // a human-readable account, one line each
  bool connected = false;          // whether the integration is registered now

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// One page of a session's transcript.
struct TranscriptPage {
  std::vector<TranscriptEntry> entries;
  // The cursor of the next older page; absent when the page reaches the
  // transcript's start.
  std::optional<std::string> earlier;

  friend bool operator==(const TranscriptPage&, const TranscriptPage&) = default;
};

// Why an adapter operation failed.
namespace adapter_error {

// The text is the whole message.
struct Other {
  std::string text;
  friend bool operator==(const Other&, const Other&) = default;
};

// A file or folder could not be read or written: the system's reason, and
// the path it concerns (empty only where no path is at hand).
struct Io {
  std::error_code code;
  std::filesystem::path path;
  friend bool operator==(const Io&, const Io&) = default;
};

// A file the adapter needs could not be read as JSON.
struct Parse {
  std::filesystem::path path;
  json::Error error;
  friend bool operator==(const Parse&, const Parse&) = default;
};

// A file the adapter needs does not exist.
struct NotThere {
  std::filesystem::path path;
  friend bool operator==(const NotThere&, const NotThere&) = default;
};

// A file the adapter needs exists but could not be opened.
struct Unreadable {
  std::filesystem::path path;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// The adapter lacks a capability; `capability` is a fixed text naming it.
struct NotProvided {
  RuntimeId runtime;
  std::string_view capability;
  friend bool operator==(const NotProvided&, const NotProvided&) = default;
};

}  // namespace adapter_error

struct AdapterError
    : std::variant<adapter_error::Other, adapter_error::Io, adapter_error::Parse,
                   adapter_error::NotThere, adapter_error::Unreadable,
                   adapter_error::NotProvided> {
  using variant::variant;
  using Other = adapter_error::Other;
  using Io = adapter_error::Io;
  using Parse = adapter_error::Parse;
  using NotThere = adapter_error::NotThere;
  using Unreadable = adapter_error::Unreadable;
  using NotProvided = adapter_error::NotProvided;

  // The text form callers show.
  std::string message() const;
  // The error underneath, for logs: the reading error of `Parse`; none for
  // the other kinds (an error code carries no cause of its own).
  std::optional<std::string> cause() const;

  friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

// The capability texts of the contract's own defaults.
inline constexpr std::string_view transcript_capability = "a transcript on disk";
inline constexpr std::string_view callback_capability = "runtime callbacks";

// The contract of one runtime integration. Operations that take a context
// borrow it. Where an operation has a body here, that is the contract's
// default and an adapter may keep it. Not copyable.
class RuntimeAdapter {
 public:
  RuntimeAdapter() = default;
  RuntimeAdapter(const RuntimeAdapter&) = delete;
  RuntimeAdapter& operator=(const RuntimeAdapter&) = delete;
  virtual ~RuntimeAdapter() = default;

  // The runtime's id; the registry is looked up by it.
  virtual RuntimeId id() const = 0;
  // The name shown to people.
  virtual std::string label() const = 0;
  // The runtime's name as its agent-side processes report it to the host.
  virtual std::string runtime_label() const { return id().text(); }
  // One line that says what the integration does.
  virtual std::string_view description() const = 0;
  // Whether this adapter serves a tool server started with no runtime named.
  virtual bool serves_unnamed() const { return false; }
  // Where the session's transcript lies, when the runtime keeps one.
  virtual std::optional<TranscriptLink> transcript_of(const AdapterContext& context,
                                                      const SessionId& session) const {
    (void)context;
    (void)session;
    return std::nullopt;
  }
  // One page of the transcript ending before `cursor` (the newest page
  // without one), of at most `page_size` entries.
  virtual std::expected<TranscriptPage, AdapterError> transcript(
      const AdapterContext& context, const TranscriptLink& link,
      const std::optional<std::string>& cursor, std::size_t page_size) const {
    (void)context;
    (void)link;
    (void)cursor;
    (void)page_size;
    return std::unexpected(AdapterError::NotProvided{id(), transcript_capability});
  }
  // Whether the runtime's own configuration directory exists under the
  // context's home.
  virtual bool has_home(const AdapterContext& context) const {
    (void)context;
    return false;
  }
  // Registers the integration in the runtime's configuration.
  virtual std::expected<ConnectionStatus, AdapterError> connect(
      const AdapterContext& context) const = 0;
  // Removes what `connect` registered.
  virtual std::expected<ConnectionStatus, AdapterError> disconnect(
      const AdapterContext& context) const = 0;
  // Reports the registration without changing it.
  virtual std::expected<ConnectionStatus, AdapterError> status(
      const AdapterContext& context) const = 0;
  // Serves the workspace tools over stdin and stdout until the client closes.
  virtual std::expected<void, AdapterError> serve_tools(const AdapterContext& context) const = 0;
  // Handles one runtime callback: reads its JSON from stdin and writes any
  // answer to stdout itself.
  virtual std::expected<void, AdapterError> handle_callback(std::string_view event,
                                                            const AdapterContext& context) const {
    (void)event;
    (void)context;
    return std::unexpected(AdapterError::NotProvided{id(), callback_capability});
  }
};

}  // namespace corvane::protocol
