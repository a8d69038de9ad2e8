/*
 * Answers the JSON-RPC requests of an MCP server. `Server::begin` picks the handler by method name
 * and yields an answer or a tool call still under way, which `Server::answer` sees through with
 * `tools::finish`. The surface form adds a version check, discovery, empty lists for what is not
 * offered, and tool calls that first tell the speaker of their context. Those calls go through
 * `begin_call_tool`, which appends to a successful result what the human said meanwhile and then
 * acknowledges it. The client's handshake is kept under `mutex_`.
 */
#include "corvane/mcp_tools/dispatch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"

namespace corvane::mcp_tools::dispatch {
namespace {

using Answer = std::expected<json::Value, jsonrpc::Error>;

// Two constants hold the default version; changing one without the other stops the build.
static_assert(tools::texts::protocol_version == default_version);

// Every protocol version this server knows, oldest first; those from
// `first_unspoken` on are known but not spoken.
constexpr std::array<std::string_view, 5> known_versions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                         "2026-07-28"};
constexpr std::string_view first_unspoken = "2026-07-28";

spdlog::logger& dispatch_log() { return log::target("corvane_mcp_tools::dispatch"); }

// Comes as `std::unexpected`, so a handler can return it whether it yields an `Answer` or a
// `Begun<Answer>`.
std::unexpected<jsonrpc::Error> refusal(std::int64_t code, std::string message,
                                        std::optional<json::Value> data = std::nullopt) {
  return std::unexpected(jsonrpc::Error{code, std::move(message), std::move(data)});
}

// A null object, an absent key and a value that is not a string all give nullopt, so lookups chain
// without checks: with no `clientInfo`, its `name` is simply missing. An empty string counts as
// present.
std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
  const json::Value* found = object != nullptr ? object->find(key) : nullptr;
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

const json::Value* meta_of(const json::Value* params) {
  if (params == nullptr) return nullptr;
  const json::Value* meta = params->find("_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

json::Value version_list() {
  json::Array list;
  for (auto& version : spoken_here()) list.emplace_back(std::move(version));
  return list;
}

// A request whose `_meta` names a version not spoken here: -32022 with what
// was asked and what is spoken.
std::optional<jsonrpc::Error> version_refusal(const json::Value* params) {
  const json::Value* meta = meta_of(params);
  const json::Value* asked = meta != nullptr ? meta->find(meta_version) : nullptr;
  // Naming no version is allowed. A named one must be a string and spoken: the number 3 is refused
  // and comes back as it was under `requested`.
  if (asked == nullptr) return std::nullopt;
  if (asked->is_string() && spoken(asked->as_string())) return std::nullopt;
  return jsonrpc::Error{unsupported_version, "Unsupported protocol version",
                        json::Object{{"requested", *asked}, {"supported", version_list()}}};
}

// "server/discover" needs the client's version and capabilities in `_meta`.
Answer discover(const json::Value* params) {
  const json::Value* meta = meta_of(params);
  const json::Value* version = meta != nullptr ? meta->find(meta_version) : nullptr;
  const json::Value* capabilities = meta != nullptr ? meta->find(meta_capabilities) : nullptr;
  // Collects both faults before refusing, so a client lacking both fields learns of them in one
  // answer, joined by a comma.
  std::string missing;
  if (version == nullptr || !version->is_string()) missing += meta_version;
  if (capabilities == nullptr || !capabilities->is_object()) {
    missing += (missing.empty() ? "" : ", ") + std::string(meta_capabilities);
  }
  if (!missing.empty()) {
    return refusal(jsonrpc::invalid_params, "request _meta is missing or has malformed required fields: " + missing);
  }
  const auto& info = Server::info();
  return json::Object{
      {"supportedVersions", version_list()},
      {"capabilities", info.capabilities},
      {"serverInfo", json::to_value(info.server_info)},
      {"instructions", info.instructions},
  };
}

// The surface's answers for what the system has none of: no prompts, no
// resources, no completions.
std::optional<json::Value> none_here(std::string_view method) {
  if (method == "prompts/list") return json::Object{{"prompts", json::Array{}}};
  if (method == "resources/list") return json::Object{{"resources", json::Array{}}};
  if (method == "resources/templates/list") return json::Object{{"resourceTemplates", json::Array{}}};
  if (method == "completion/complete") {
    return json::Object{{"completion", json::Object{{"values", json::Array{}}, {"hasMore", false}}}};
  }
  // Nullopt sends `begin` on to its method-not-found refusal.
  return std::nullopt;
}

}  // namespace

std::vector<std::string> spoken_here() {
  std::vector<std::string> spoken;
  for (std::string_view version : known_versions) {
    // Compared as text, which matches date order only while each version is written year-month-day
    // with leading zeros: "2025-11-25" is kept, "2026-07-28" is not less than itself and drops
    // out.
    if (version < first_unspoken) spoken.emplace_back(version);
  }
  return spoken;
}

bool spoken(std::string_view version) {
  const auto list = spoken_here();
  return std::ranges::find(list, version) != list.end();
}

// Names are compared byte for byte, so case matters, and the first match wins. The view borrows
// from the stored value and must not outlive it.
std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Server::Server(WorkspaceTools tools) : tools_(std::move(tools)) {}

Server::Server(WorkspaceTools tools, std::shared_ptr<Speaker> speaker)
    : tools_(std::move(tools)), speaker_(std::move(speaker)) {}

const tools::ServerInfo& Server::info() { return WorkspaceTools::info(); }

// Hands out a copy, so the caller reads it without the lock while another handshake may replace
// the original.
std::optional<json::Value> Server::peer() const {
  std::scoped_lock lock(mutex_);
  return peer_;
}

Answer Server::answer(const jsonrpc::Request& request, const RequestContext& context) {
  return tools::finish(tools_.reach(), begin(request, context));
}

tools::Begun<Answer> Server::begin(const jsonrpc::Request& request, const RequestContext& context) {
  const json::Value* params = request.params ? &*request.params : nullptr;
  const std::string& method = request.method;
  const bool surface = form() == Form::surface;
  // Comes before the version check, so a client whose `_meta` names an unspoken version can still
  // negotiate one here.
  if (method == "initialize") return initialize(params);
  if (surface) {
    // Comes before the method is looked at: with an unspoken version even an unknown method gets
    // the version refusal, not method-not-found.
    if (auto refused = version_refusal(params)) return std::unexpected(std::move(*refused));
  }
  if (method == "tools/list") return json::to_value(WorkspaceTools::list());
  if (method == "tools/call") return call_tool(params, context);
  if (method == "ping") return json::Object{};
  if (surface) {
    if (method == "server/discover") return discover(params);
    if (auto empty = none_here(method)) return std::move(*empty);
  }
  return refusal(jsonrpc::method_not_found, method);
}

Answer Server::initialize(const json::Value* params) {
  const auto asked = text_member(params, "protocolVersion");
  auto info = Server::info();
  // A spoken version is echoed: "2025-03-26" gets "2025-03-26". For any other, such as
  // "2026-07-28", the version in `info` stands and the client decides whether to go on.
  if (asked && spoken(*asked)) info.protocol_version = *asked;
  // The bare form answers even without params; the required fields below bind the other form only,
  // and nothing is stored.
  if (form() == Form::bare) return json::to_value(info);

  const json::Value* client = params != nullptr ? params->find("clientInfo") : nullptr;
  const auto name = text_member(client, "name");
  const auto version = text_member(client, "version");
  if (!asked || !name || !version) {
    return refusal(jsonrpc::invalid_params,
                   "initialize needs `protocolVersion` and `clientInfo` with `name` and `version`");
  }
  {
    std::scoped_lock lock(mutex_);
    // `asked` holds a value only if `params` was not null, so the dereference is sound. The lock
    // ends with this block and is not held while the speaker is called.
    peer_ = *params;
  }
  speaker_->introduce(ClientInfo{*name, *version});
  return json::to_value(info);
}

tools::Begun<Answer> Server::call_tool(const json::Value* params, const RequestContext& context) {
  const auto name = text_member(params, "name");
  if (!name) return refusal(jsonrpc::invalid_params, "tools/call needs the tool's `name`");
  // `name` was found, so `params` cannot be null here; `arguments` may be, and is passed on as
  // such.
  const json::Value* arguments = params->find("arguments");
  const bool surface = form() == Form::surface;
  if (surface) speaker_->attend(context);
  // Only the surface route adds the human's words to the result; the other starts the tool
  // directly and takes no intents.
  auto begun = surface ? dispatch::begin_call_tool(tools_, *name, arguments) : tools_.begin(*name, arguments);
  return tools::then(std::move(begun), [](tools::ToolOutcome<tools::ToolResult> result) -> Answer {
    if (!result) return refusal(result.error().code, std::move(result.error().message));
    return json::to_value(*result);
  });
}

// Best effort: whatever fails here is logged at debug level and the tool's own result stands.
void deliver_since_last_call(const WorkspaceTools& tools, tools::ToolResult& result) {
  const Speaking speaking = tools.speaker();
  auto batch = tools.reach().take_intents(speaking);
  if (!batch) {
    dispatch_log().debug("could not ask the host for what the human said err={}", batch.error().message());
    return;
  }
  if (!*batch) return;
  result.content.push_back(
      tools::ContentBlock{"text", tools::texts::filled(tools::texts::after_call_note, {(*batch)->rendered})});
  // Acknowledged only once the note is in the result, so a claim is not settled for words that
  // were never added. If this fails, the note stays.
  if (auto acknowledged = tools.reach().ack_intents(speaking, (*batch)->claim); !acknowledged) {
    dispatch_log().debug("the host did not hear the acknowledgment err={}", acknowledged.error().message());
  }
}

tools::ToolOutcome<tools::ToolResult> call_tool(const WorkspaceTools& tools, std::string_view name,
                                                const json::Value* arguments) {
  return tools::finish(tools.reach(), begin_call_tool(tools, name, arguments));
}

tools::Begun<tools::ToolOutcome<tools::ToolResult>> begin_call_tool(const WorkspaceTools& tools, std::string_view name,
                                                                    const json::Value* arguments) {
  // The rest holds a copy of the tool set (its reach and author are shared).
  return tools::then(tools.begin(name, arguments), [tools](tools::ToolOutcome<tools::ToolResult> result) {
    // A failed call takes no intents, since its error has no content to carry them.
    if (result) deliver_since_last_call(tools, *result);
    return result;
  });
}

}  // namespace corvane::mcp_tools::dispatch
