/*
 * Answers JSON-RPC requests of an MCP client, one call of `answer` per request, and gives back
 * either a JSON result or a JSON-RPC error. `initialize` is taken first and agrees on a version
 * through its own params; other methods pass the `_meta` version check before they are routed by
 * name. A tool call lets the speaker attend to the request's context and then runs through the
 * workspace tools' dispatch. `peer_`, the params of the last accepted `initialize`, is read and
 * written under `mutex_`.
 */
#include "corvane/adapter_mcp/surface.hpp"

#include <algorithm>

#include "corvane/mcp_tools/dispatch.hpp"

namespace corvane::adapter_mcp {
namespace {

jsonrpc::Error refusal(std::int64_t code, std::string message, std::optional<json::Value> data = std::nullopt) {
  return jsonrpc::Error{code, std::move(message), std::move(data)};
}

// Null stands for absent params, an absent `_meta` and a `_meta` that is not an object alike. So
// `"_meta": 5` passes `version_refusal` as if no version were named, while `discover_refusal`
// reports both fields as missing.
const json::Value* meta_of(const json::Value* params) {
  if (params == nullptr) return nullptr;
  const json::Value* meta = params->find("_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

json::Value version_list() {
  json::Array list;
  for (auto& version : dispatch::spoken_here()) list.emplace_back(std::move(version));
  return list;
}

// A request whose `_meta` names a version not spoken here: -32022 with what
// was asked and what is spoken.
std::optional<jsonrpc::Error> version_refusal(const json::Value* params) {
  const json::Value* meta = meta_of(params);
  const json::Value* asked = meta != nullptr ? meta->find(meta_version) : nullptr;
  // Naming a version is optional here; only `server/discover` insists on it, in
  // `discover_refusal`.
  if (asked == nullptr) return std::nullopt;
  // A version that is not a string falls through to the refusal and is echoed in `requested` just
  // as it was sent.
  if (asked->is_string() && dispatch::spoken(asked->as_string())) return std::nullopt;
  return refusal(unsupported_version, "Unsupported protocol version",
                 json::Object{{"requested", *asked}, {"supported", version_list()}});
}

// "server/discover" needs the client's version and capabilities in `_meta`.
std::optional<jsonrpc::Error> discover_refusal(const json::Value* params) {
  const json::Value* meta = meta_of(params);
  const json::Value* version = meta != nullptr ? meta->find(meta_version) : nullptr;
  const json::Value* capabilities = meta != nullptr ? meta->find(meta_capabilities) : nullptr;
  std::string missing;
  // By way of `answer`, a version of the wrong kind was already refused by `version_refusal`, so
  // here this catches an absent one.
  if (version == nullptr || !version->is_string()) missing += meta_version;
  if (capabilities == nullptr || !capabilities->is_object()) {
    // The separator is added only when the version was reported too: both missing gives two names
    // joined by a comma, capabilities alone gives one name.
    missing += (missing.empty() ? "" : ", ") + std::string(meta_capabilities);
  }
  if (missing.empty()) return std::nullopt;
  return refusal(jsonrpc::invalid_params, "request _meta is missing or has malformed required fields: " + missing);
}

json::Value discovered() {
  const auto& info = McpServer::get_info();
  return json::Object{
      {"supportedVersions", version_list()},
      {"capabilities", info.capabilities},
      {"serverInfo", json::to_value(info.server_info)},
      {"instructions", info.instructions},
  };
}

// Absent and not a string both give nullopt, but an empty string counts as present, so a tool name
// or client name of "" passes the callers' checks.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

}  // namespace

// Names are compared exactly, case included, and the first match wins. The view refers to the
// stored value, so it must not outlive the context's headers.
std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

McpServer::McpServer(mcp_tools::WorkspaceTools tools, std::shared_ptr<Speaker> speaker)
    : tools_(std::move(tools)), speaker_(std::move(speaker)) {}

const mcp_tools::tools::ServerInfo& McpServer::get_info() {
  // Built once, on first use, and shared by reference afterwards; a caller that wants another
  // `protocol_version` has to change a copy, as `initialize` does.
  static const mcp_tools::tools::ServerInfo info = [] {
    auto copy = mcp_tools::WorkspaceTools::info();
    copy.protocol_version = std::string(default_version);
    return copy;
  }();
  return info;
}

std::optional<json::Value> McpServer::peer() const {
  std::scoped_lock lock(mutex_);
  return peer_;
}

std::expected<json::Value, jsonrpc::Error> McpServer::answer(const jsonrpc::Request& request,
                                                             const RequestContext& context) {
  const json::Value* params = request.params ? &*request.params : nullptr;
  const std::string& method = request.method;
  // Must stay ahead of the version check: a client asking for an unknown version here is offered
  // the default one instead of being refused.
  if (method == "initialize") return initialize(params);
  if (auto refused = version_refusal(params)) return std::unexpected(std::move(*refused));

  if (method == "tools/list") return json::to_value(mcp_tools::WorkspaceTools::list());
  if (method == "tools/call") return call_tool(params, context);
  if (method == "server/discover") {
    if (auto refused = discover_refusal(params)) return std::unexpected(std::move(*refused));
    return discovered();
  }
  if (method == "ping") return json::Object{};
  // Prompts, resources and completions have nothing to offer, yet get well-formed empty results,
  // so a client that asks does not see method_not_found.
  if (method == "prompts/list") return json::Object{{"prompts", json::Array{}}};
  if (method == "resources/list") return json::Object{{"resources", json::Array{}}};
  if (method == "resources/templates/list") return json::Object{{"resourceTemplates", json::Array{}}};
  if (method == "completion/complete") {
    return json::Object{{"completion", json::Object{{"values", json::Array{}}, {"hasMore", false}}}};
  }
  return std::unexpected(refusal(jsonrpc::method_not_found, method));
}

std::expected<json::Value, jsonrpc::Error> McpServer::initialize(const json::Value* params) {
  const json::Value* client = params != nullptr ? params->find("clientInfo") : nullptr;
  const auto asked = params != nullptr ? text_member(*params, "protocolVersion") : std::nullopt;
  const auto name = client != nullptr ? text_member(*client, "name") : std::nullopt;
  const auto version = client != nullptr ? text_member(*client, "version") : std::nullopt;
  // Checked before anything is stored or announced, so a refused `initialize` leaves `peer_` and
  // the speaker as they were. Past this point `params` is not null, since `asked` could not be set
  // otherwise.
  if (!asked || !name || !version) {
    return std::unexpected(refusal(jsonrpc::invalid_params,
                                   "initialize needs `protocolVersion` and `clientInfo` with `name` and `version`"));
  }
  {
    // The lock covers the store alone and is released before the speaker is called below.
    std::scoped_lock lock(mutex_);
    peer_ = *params;
  }
  auto info = get_info();
  // A spoken version is echoed back; any other leaves `default_version` from `get_info` in the
  // answer.
  if (dispatch::spoken(*asked)) info.protocol_version = *asked;
  speaker_->introduce(ClientInfo{*name, *version});
  return json::to_value(info);
}

std::expected<json::Value, jsonrpc::Error> McpServer::call_tool(const json::Value* params,
                                                                const RequestContext& context) {
  const auto name = params != nullptr ? text_member(*params, "name") : std::nullopt;
  if (!name) return std::unexpected(refusal(jsonrpc::invalid_params, "tools/call needs the tool's `name`"));
  // Comes after the name check and before the dispatch: a call without a name never reaches the
  // speaker, and a tool runs only once the speaker has the context.
  speaker_->attend(context);
  // `params` is not null here because `name` was found in it; the tool's arguments may still be
  // absent.
  auto result = mcp_tools::dispatch::call_tool(tools_, *name, params->find("arguments"));
  if (!result) return std::unexpected(refusal(result.error().code, std::move(result.error().message)));
  return json::to_value(*result);
}

}  // namespace corvane::adapter_mcp
