// The part of the Agent Client Protocol an agent session speaks, as plain
// records with their JSON forms: what the client sends (initialize, the
// session with its one MCP server, a prompt, a permission outcome) and what
// it reads of the agent's answers, updates and permission requests. Members
// keep the protocol's camelCase keys on the wire; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::bridge_acp::acp {

// The protocol version this client speaks.
inline constexpr std::uint16_t protocol_version = 1;

// The JSON-RPC code of "authentication required".
inline constexpr std::int64_t auth_required = -32000;

// Both flags start false, which tells the agent that it cannot ask the client to read or write
// files for it.
struct FileSystemCapability {
  bool read_text_file = false;
  bool write_text_file = false;
};

// Which kinds of sign-in method the client can run: a terminal one is the
// agent's own program started again with the method's arguments.
struct AuthCapabilities {
  // Concerns signing in only; the capability of the same name in ClientCapabilities is about the
  // agent using terminals of the client while it works.
  bool terminal = false;
};

// No file system, no terminal: the client serves neither. Sign-in methods
// that run in a terminal are announced only by the short exchanges of the
// agent setup.
struct ClientCapabilities {
  FileSystemCapability fs;
  bool terminal = false;
  // Empty unless a caller sets it, so a plain ClientCapabilities announces no terminal sign-in. An
  // exchange that offers it sets this to an AuthCapabilities with terminal true and can still
  // leave the terminal flag above false.
  std::optional<AuthCapabilities> auth;
};

struct Implementation {
  std::string name;
  std::string version;
};

// The first request of an exchange. A default-constructed value is already complete: version 1, no
// file system, no terminal, and the client name below.
struct InitializeParams {
  // The acp:: qualifier is needed: inside the struct the bare name means this member, which would
  // then be initialized from itself.
  std::uint16_t protocol_version = acp::protocol_version;
  ClientCapabilities client_capabilities;
  Implementation client_info{"workspace", "0.0.0"};
};

// One variable as a name and value pair. An MCP server's environment travels as a list of these,
// whereas a sign-in method's environment is an object keyed by variable name, so the two are not
// interchangeable.
struct EnvVariable {
  std::string name;
  std::string value;
};

// An MCP server the agent starts over standard streams.
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
};

// The protocol takes a list of servers, so the client's single MCP server is sent as a list of
// one. An empty list opens a session without any.
struct NewSessionParams {
  std::string cwd;
  std::vector<McpServerStdio> mcp_servers;
};

struct TextBlock {
  // Comes first in the aggregate, so TextBlock{"hello"} would set the type to "hello" and leave
  // the text empty. Name the member instead, as in TextBlock{.text = "hello"}, which keeps the
  // type "text".
  std::string type = "text";
  std::string text;
};

// The session id is the one the agent returned in NewSessionAnswer, so a session has to be opened
// before a prompt can be sent.
struct PromptParams {
  std::string session_id;
  std::vector<TextBlock> prompt;
};

// A sign-in method the agent offers. A "terminal" one is run by the client
// as the agent's program with `args` appended and `env` set; any other the
// agent runs itself through `authenticate`.
struct AuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // Absent when the agent gives no type; such a method counts as one the agent runs itself.
  std::optional<std::string> type;
  // An absent list and an empty one stay distinct here, as they do for env; code that starts the
  // agent has to handle the absent case before reading either.
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;

  // An empty optional never equals a string, so a method without a type gives false. The
  // comparison is exact: "Terminal" gives false too.
  bool terminal() const { return type == "terminal"; }
  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;
};

// The method id is the id of an AuthMethod taken from the InitializeAnswer, so initialize comes
// before authenticate.
struct AuthenticateParams {
  std::string method_id;
};

struct InitializeAnswer {
  std::vector<AuthMethod> auth_methods;
  friend bool operator==(const InitializeAnswer&, const InitializeAnswer&) = default;
};

struct NewSessionAnswer {
  std::string session_id;
  friend bool operator==(const NewSessionAnswer&, const NewSessionAnswer&) = default;
};

// The name is what a person reads; the option id is what goes back in outcome::Selected. Other
// keys the agent sends with an option, such as its kind, are not kept.
struct PermissionOption {
  std::string option_id;
  std::string name;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

// The part of a tool call kept for a permission request. The title may be missing, so whoever
// shows the request needs wording for that case.
struct ToolCallTitle {
  std::optional<std::string> title;
  friend bool operator==(const ToolCallTitle&, const ToolCallTitle&) = default;
};

struct PermissionRequest {
  ToolCallTitle tool_call;
  std::vector<PermissionOption> options;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

// The person's choice, or none: tagged by "outcome".
namespace outcome {
// The id should be one of the option ids in the PermissionRequest being answered; nothing in this
// type checks that.
struct Selected {
  std::string option_id;
  friend bool operator==(const Selected&, const Selected&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace outcome

// Cancelled is the first alternative, so a default-constructed outcome, and with it a default
// PermissionAnswer, means cancelled. Putting Selected first would turn an unset answer into a
// selection with an empty id.
struct PermissionOutcome : std::variant<outcome::Cancelled, outcome::Selected> {
  using variant::variant;
  using Selected = outcome::Selected;
  using Cancelled = outcome::Cancelled;
  friend bool operator==(const PermissionOutcome&, const PermissionOutcome&) = default;
};

struct PermissionAnswer {
  PermissionOutcome outcome;
  friend bool operator==(const PermissionAnswer&, const PermissionAnswer&) = default;
};

struct CommandInput {
  std::optional<std::string> hint;
  friend bool operator==(const CommandInput&, const CommandInput&) = default;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  // Absent input differs from input without a hint: a command sent with "input":{} has this set
  // while its hint is empty.
  std::optional<CommandInput> input;
  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};

}  // namespace corvane::bridge_acp::acp

// ---------------------------------------------------------------------------
// JSON forms.

namespace corvane::json {

// The forms from here on specialize templates of corvane::json, so they have to stand in that
// namespace and not beside the records. Each table pairs a wire key with a pointer to a member:
// renaming the C++ member leaves the wire unchanged, while changing the string changes the
// protocol.
template <>
struct Record<bridge_acp::acp::FileSystemCapability> {
  using T = bridge_acp::acp::FileSystemCapability;
  static constexpr std::string_view name = "FileSystemCapability";
  static constexpr auto members = Table{
      required("readTextFile", &T::read_text_file),
      required("writeTextFile", &T::write_text_file),
  };
};

template <>
struct Record<bridge_acp::acp::AuthCapabilities> {
  using T = bridge_acp::acp::AuthCapabilities;
  static constexpr std::string_view name = "AuthCapabilities";
  static constexpr auto members = Table{required("terminal", &T::terminal)};
};

template <>
struct Record<bridge_acp::acp::ClientCapabilities> {
  using T = bridge_acp::acp::ClientCapabilities;
  static constexpr std::string_view name = "ClientCapabilities";
  static constexpr auto members = Table{
      required("fs", &T::fs),
      required("terminal", &T::terminal),
      optional("auth", &T::auth),
  };
};

template <>
struct Record<bridge_acp::acp::Implementation> {
  using T = bridge_acp::acp::Implementation;
  static constexpr std::string_view name = "Implementation";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("version", &T::version),
  };
};

template <>
struct Record<bridge_acp::acp::InitializeParams> {
  using T = bridge_acp::acp::InitializeParams;
  static constexpr std::string_view name = "InitializeParams";
  static constexpr auto members = Table{
      required("protocolVersion", &T::protocol_version),
      required("clientCapabilities", &T::client_capabilities),
      required("clientInfo", &T::client_info),
  };
};

template <>
struct Record<bridge_acp::acp::EnvVariable> {
  using T = bridge_acp::acp::EnvVariable;
  static constexpr std::string_view name = "EnvVariable";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("value", &T::value),
  };
};

template <>
struct Record<bridge_acp::acp::McpServerStdio> {
  using T = bridge_acp::acp::McpServerStdio;
  static constexpr std::string_view name = "McpServerStdio";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("command", &T::command),
      required("args", &T::args),
      required("env", &T::env),
  };
};

template <>
struct Record<bridge_acp::acp::NewSessionParams> {
  using T = bridge_acp::acp::NewSessionParams;
  static constexpr std::string_view name = "NewSessionParams";
  static constexpr auto members = Table{
      required("cwd", &T::cwd),
      required("mcpServers", &T::mcp_servers),
  };
};

template <>
struct Record<bridge_acp::acp::TextBlock> {
  using T = bridge_acp::acp::TextBlock;
  static constexpr std::string_view name = "TextBlock";
  static constexpr auto members = Table{
      required("type", &T::type),
      required("text", &T::text),
  };
};

template <>
struct Record<bridge_acp::acp::PromptParams> {
  using T = bridge_acp::acp::PromptParams;
  static constexpr std::string_view name = "PromptParams";
  static constexpr auto members = Table{
      required("sessionId", &T::session_id),
      required("prompt", &T::prompt),
  };
};

// For example, {"id":"login","name":"Log in","type":"terminal","args":["--login"]} reads into a
// method whose terminal() is true, with args set and both description and env empty.
template <>
struct Record<bridge_acp::acp::AuthMethod> {
  using T = bridge_acp::acp::AuthMethod;
  static constexpr std::string_view name = "AuthMethod";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("name", &T::name),
      optional("description", &T::description),
      optional("type", &T::type),
      optional("args", &T::args),
      optional("env", &T::env),
  };
};

template <>
struct Record<bridge_acp::acp::AuthenticateParams> {
  using T = bridge_acp::acp::AuthenticateParams;
  // The C++ record and its JSON form differ in name here; the string is the protocol's own name
  // for the type, as in several forms below.
  static constexpr std::string_view name = "AuthenticateRequest";
  static constexpr auto members = Table{required("methodId", &T::method_id)};
};

template <>
struct Record<bridge_acp::acp::InitializeAnswer> {
  using T = bridge_acp::acp::InitializeAnswer;
  static constexpr std::string_view name = "InitializeAnswer";
  // Defaulted and not required: an agent that offers no sign-in may leave the key out, and the
  // list is then empty.
  static constexpr auto members = Table{defaulted("authMethods", &T::auth_methods)};
};

template <>
struct Record<bridge_acp::acp::NewSessionAnswer> {
  using T = bridge_acp::acp::NewSessionAnswer;
  static constexpr std::string_view name = "NewSessionAnswer";
  static constexpr auto members = Table{required("sessionId", &T::session_id)};
};

template <>
struct Record<bridge_acp::acp::PermissionOption> {
  using T = bridge_acp::acp::PermissionOption;
  static constexpr std::string_view name = "PermissionOption";
  static constexpr auto members = Table{
      required("optionId", &T::option_id),
      required("name", &T::name),
  };
};

template <>
struct Record<bridge_acp::acp::ToolCallTitle> {
  using T = bridge_acp::acp::ToolCallTitle;
  static constexpr std::string_view name = "ToolCallUpdate";
  static constexpr auto members = Table{optional("title", &T::title)};
};

template <>
struct Record<bridge_acp::acp::PermissionRequest> {
  using T = bridge_acp::acp::PermissionRequest;
  static constexpr std::string_view name = "RequestPermissionRequest";
  static constexpr auto members = Table{
      required("toolCall", &T::tool_call),
      required("options", &T::options),
  };
};

template <>
struct Record<bridge_acp::acp::outcome::Selected> {
  using T = bridge_acp::acp::outcome::Selected;
  static constexpr std::string_view name = "SelectedPermissionOutcome";
  static constexpr auto members = Table{required("optionId", &T::option_id)};
};

// The tag sits among the keys of the chosen alternative. Selected with id "allow" becomes
// {"outcome":"selected","optionId":"allow"}, and Cancelled becomes {"outcome":"cancelled"}; it
// carries no data, so it has no Record of its own.
template <>
struct Tagged<bridge_acp::acp::PermissionOutcome> {
  using T = bridge_acp::acp::PermissionOutcome;
  static constexpr std::string_view name = "RequestPermissionOutcome", tag = "outcome";
  static constexpr auto variants = Table{
      variant<T::Cancelled>("cancelled"),
      variant<T::Selected>("selected"),
  };
};

// The word "outcome" appears at two levels on the wire, here as the key of the answer and inside
// it as the tag: {"outcome":{"outcome":"cancelled"}}. Flattening the two would break the reply the
// agent expects.
template <>
struct Record<bridge_acp::acp::PermissionAnswer> {
  using T = bridge_acp::acp::PermissionAnswer;
  static constexpr std::string_view name = "RequestPermissionResponse";
  static constexpr auto members = Table{required("outcome", &T::outcome)};
};

template <>
struct Record<bridge_acp::acp::CommandInput> {
  using T = bridge_acp::acp::CommandInput;
  static constexpr std::string_view name = "AvailableCommandInput";
  static constexpr auto members = Table{optional("hint", &T::hint)};
};

template <>
struct Record<bridge_acp::acp::AvailableCommand> {
  using T = bridge_acp::acp::AvailableCommand;
  static constexpr std::string_view name = "AvailableCommand";
  // Only the name is required. A command sent without a description reads with an empty one, so
  // code listing commands cannot count on having text to show.
  static constexpr auto members = Table{
      required("name", &T::name),
      defaulted("description", &T::description),
      optional("input", &T::input),
  };
};

}  // namespace corvane::json
