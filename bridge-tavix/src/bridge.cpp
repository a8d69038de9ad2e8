/*
 * Starts, lists, prompts and follows agents in tavix by sending it requests over its local socket.
 * Requests go out through `parts_.client`, and a CallError is turned into a BridgeError with
 * `Client::map` before it reaches a caller. `start` is the longest path: it finds the kind, tries
 * the pane the request names, then a tab in the workspace it names, then a new workspace, and
 * launches the agent with `start_agent`. Events take another route: `watch` starts a detached
 * thread that shares `watch_` with the bridge, and the destructor stops it through that object.
 */
#include "corvane/bridge_tavix/bridge.hpp"

#include <thread>
#include <utility>

#include "corvane/bridge_tavix/kinds.hpp"
#include "corvane/bridge_tavix/socket.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "members.hpp"

namespace corvane::bridge_tavix {
namespace {

using protocol::BridgeError;
using std::chrono::steady_clock;

// The limits of tavix's requests: "agent.start" waits for the agent up to
// `agent_wait` in tavix, and the bridge gives it ten seconds more.
constexpr std::chrono::milliseconds request_limit{10'000};
constexpr std::chrono::milliseconds agent_start_limit{70'000};
constexpr std::int64_t agent_wait_ms = 60'000;
// The longest agent name tavix takes, in characters, and the last clash
// suffix tried.
constexpr std::size_t longest_name = 32;
constexpr int last_clash_suffix = 20;

// The first `count` characters of a UTF-8 text (all of it when shorter).
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so only other bytes begin a character and
    // the cut never splits one. For "aéb" and a count of 2, `a` and the first byte of `é` raise
    // the counter to 2, the second byte of `é` is passed over, and `b` at offset 3 triggers the
    // cut, which leaves "aé".
    const bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts_character && characters++ == count) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

// False for an Unreachable or Protocol error, since neither carries a code from tavix. The
// comparison is exact, unlike the substring search in `is_name_clash`.
bool is_tavix_code(const CallError& error, std::string_view code) {
  const auto* tavix = std::get_if<CallError::Tavix>(&error);
  return tavix != nullptr && tavix->error.code == code;
}

// A code that says the agent's name is taken.
bool is_name_clash(const CallError& error) {
  const auto* tavix = std::get_if<CallError::Tavix>(&error);
  return tavix != nullptr &&
         (tavix->error.code.find("name") != std::string::npos || tavix->error.code.find("exists") != std::string::npos);
}

}  // namespace

std::shared_ptr<TavixBridge> TavixBridge::from_env() {
  return std::make_shared<TavixBridge>(TavixParts{.client = Client(socket::from_env())});
}

// `watch_` reads the pacer from `parts_`, because the parameter has been moved from by then.
// Members are initialised in the order they are declared, so `parts_` has to stay declared before
// `watch_`.
TavixBridge::TavixBridge(TavixParts parts)
    : parts_(std::move(parts)), watch_(std::make_shared<Watch>(parts_.pacer)) {}

// Signals the watch thread but does not wait for it. The thread is detached and holds its own
// share of the Watch, so that object outlives the bridge if the thread is still winding down.
TavixBridge::~TavixBridge() { watch_->stop(); }

std::string TavixBridge::debug() const { return "TavixBridge { socket: " + json::write(json::Value(address())) + " }"; }

// `ping` also checks the protocol number, so a tavix that answers but is too old fails here as
// well.
std::expected<void, BridgeError> TavixBridge::probe() {
  if (auto answered = parts_.client.ping(); !answered) return std::unexpected(parts_.client.map(answered.error()));
  return {};
}

bool TavixBridge::can_start(const protocol::RuntimeId& runtime) const { return kinds::kind_for(runtime).has_value(); }

// `agent.start` does not go through here: `start_agent` needs a longer limit, and it needs the
// unmapped error to see tavix's code and decide whether to try again.
std::expected<json::Value, BridgeError> TavixBridge::call(std::string_view method, json::Object params) const {
  auto answer = parts_.client.call_within(method, std::move(params), request_limit);
  if (!answer) return std::unexpected(parts_.client.map(answer.error()));
  return std::move(*answer);
}

// Asks for the agent until tavix accepts, refuses for good or the retries run out. An empty
// optional is a success: the agent was started but its session id is not known.
std::expected<std::optional<protocol::SessionId>, BridgeError> TavixBridge::start_agent(std::string_view pane,
                                                                                      std::string_view kind,
                                                                                      std::string_view name,
                                                                                      bool wait_while_busy) {
  const std::string base = first_characters(name, longest_name);
  std::string attempt = base;
  int counter = 2;
  // Fixed once before the loop, so retries under a new name do not extend the time spent waiting
  // for a busy pane.
  const auto busy_deadline = steady_clock::now() + parts_.busy_patience;
  for (;;) {
    json::Object params{{"name", attempt}, {"kind", kind}, {"pane_id", pane}, {"timeout_ms", agent_wait_ms}};
    auto answer = parts_.client.call_within("agent.start", std::move(params), agent_start_limit);
    if (answer) {
      const auto* agent = answer->find("agent");
      return agent != nullptr ? session_of(*agent) : std::nullopt;
    }
    const CallError& error = answer.error();
    // The same name is tried again, since the pane and not the name was refused. Once the deadline
    // has passed, the busy error falls through to the mapping below.
    if (is_tavix_code(error, "agent_pane_busy") && wait_while_busy && steady_clock::now() < busy_deadline) {
      std::this_thread::sleep_for(parts_.busy_step);
      continue;
    }
    if (is_name_clash(error) && counter <= last_clash_suffix) {
      // The base is shortened to make room, so the result stays within 32 characters: a
      // 40-character name is first cut to 32, then becomes 30 characters plus "-2", and from "-10"
      // on 29 characters plus the suffix. Each attempt starts from `base`, so suffixes do not pile
      // up. After "-20" the counter is 21 and the next clash is returned as an error.
      const std::string suffix = "-" + std::to_string(counter++);
      attempt = first_characters(base, longest_name - suffix.size()) + suffix;
      continue;
    }
    // Not being ready in time is not treated as a failed start; the caller gets a started agent
    // without a session id.
    if (is_tavix_code(error, "agent_not_ready")) return std::nullopt;
    return std::unexpected(parts_.client.map(error));
  }
}

// Opens a tab in an existing workspace and returns its pane. An empty optional means tavix does
// not list that workspace, which `start` answers by making a new one; an error means a request
// failed or its answer had no pane.
std::expected<std::optional<std::string>, BridgeError> TavixBridge::tab_in(const std::string& workspace,
                                                                           const Place& place,
                                                                           const std::string& label) {
  auto listed = call("workspace.list", {});
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto* workspaces = listed->find("workspaces");
  bool known = false;
  if (workspaces != nullptr && workspaces->is_array()) {
    for (const auto& entry : workspaces->as_array()) {
      const auto* id = text_member(&entry, "workspace_id");
      known = known || (id != nullptr && *id == workspace);
    }
  }
  // An answer without a `workspaces` array also ends here, as if the workspace were not listed.
  if (!known) return std::optional<std::string>();

  auto tab = call("tab.create",
                  {{"workspace_id", workspace}, {"cwd", place.cwd}, {"label", label}, {"env", place.env}, {"focus", false}});
  if (!tab) return std::unexpected(std::move(tab.error()));
  const auto* pane = text_member(tab->find("root_pane"), "pane_id");
  if (pane == nullptr) return std::unexpected(BridgeError::Protocol{"tab.create answered with no pane"});
  return std::optional<std::string>(*pane);
}

// Each step runs only if the one before gave no pane to use. The runtime is checked first, so one
// without a kind is refused before anything is created in tavix.
std::expected<protocol::Started, BridgeError> TavixBridge::start(const protocol::StartRequest& request) {
  const auto kind = kinds::kind_for(request.runtime);
  if (!kind) return std::unexpected(BridgeError::NoKind{request.runtime});
  Place place{.cwd = file::unicode_text::lossy_utf8(request.directory), .env = json::Object{}};
  for (const auto& [key, value] : request.env) place.env.as_object().emplace(key, value);

  // False is passed for `wait_while_busy`, so a busy pane is given up at once. Any error from this
  // attempt is dropped, not only a refusal, and the steps below take over.
  if (request.handle) {
    // The pane named; when tavix refuses it, a tab or a workspace of our own.
    if (auto started = start_agent(request.handle->text(), *kind, request.name, false)) {
      // Without a workspace in the request, the part of the handle before the colon is used:
      // "w3:p1" gives "w3". A handle with no colon is used whole, because `find` then returns npos
      // and `substr` takes everything.
      const std::string& handle = request.handle->text();
      return protocol::Started{.handle = *request.handle,
                               .session = std::move(*started),
                               .workspace = request.workspace.value_or(handle.substr(0, handle.find(':')))};
    }
  }

  std::string workspace;
  std::optional<std::string> pane;
  if (request.workspace) {
    auto tab = tab_in(*request.workspace, place, request.label);
    if (!tab) return std::unexpected(std::move(tab.error()));
    pane = std::move(*tab);
    workspace = *request.workspace;
  }
  // Reached with no pane when the request names no workspace or names one that tavix does not
  // list.
  if (!pane) {
    auto made = call("workspace.create",
                     {{"label", request.workspace_label}, {"cwd", place.cwd}, {"env", place.env}, {"focus", false}});
    if (!made) return std::unexpected(std::move(made.error()));
    const auto* id = text_member(made->find("workspace"), "workspace_id");
    if (id == nullptr) return std::unexpected(BridgeError::Protocol{"workspace.create answered with no workspace"});
    const auto* root = text_member(made->find("root_pane"), "pane_id");
    if (root == nullptr) return std::unexpected(BridgeError::Protocol{"workspace.create answered with no pane"});
    workspace = *id;
    pane = *root;
    // `workspace.create` is given only the workspace's label, so the tab that comes with it gets
    // its own label in a second request.
    if (const auto* tab = text_member(made->find("tab"), "tab_id")) {
      (void)call("tab.rename", {{"tab_id", *tab}, {"label", request.label}});  // a tab left unnamed is no failure
    }
  }

  // This pane was created just above, so a busy answer is waited out here instead of leading to
  // another place.
  auto started = start_agent(*pane, *kind, request.name, true);
  if (!started) return std::unexpected(std::move(started.error()));
  return protocol::Started{
      .handle = protocol::SessionHandle(*pane), .session = std::move(*started), .workspace = std::move(workspace)};
}

std::expected<std::vector<protocol::BridgeSession>, BridgeError> TavixBridge::sessions() {
  auto listed = call("agent.list", {});
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<protocol::BridgeSession> sessions;
  const auto* agents = listed->find("agents");
  // An answer without an `agents` array counts as no sessions, not as an error.
  if (agents == nullptr || !agents->is_array()) return sessions;
  for (const auto& entry : agents->as_array()) {
    // Entries without a pane id are left out, since there would be no handle to reach them by.
    if (auto session = bridge_session(entry)) sessions.push_back(std::move(*session));
  }
  return sessions;
}

// Only the success of the request is reported; what tavix answers to the prompt is not looked at.
std::expected<void, BridgeError> TavixBridge::deliver(const protocol::SessionHandle& handle, std::string_view text) {
  auto prompted = call("agent.prompt", {{"target", handle.text()}, {"text", text}});
  if (!prompted) return std::unexpected(std::move(prompted.error()));
  return {};
}

// The thread gets its own copy of the client but shares `watch_`, which is how `watch_sessions`
// and the destructor reach it later.
void TavixBridge::watch(Watcher watcher) { start_watch_thread(parts_.client, watch_, std::move(watcher)); }

void TavixBridge::watch_sessions(std::vector<protocol::SessionHandle> handles) { watch_->watch_sessions(handles); }

std::optional<protocol::SessionHandle> TavixBridge::session_from_env() const { return socket::terminal_label(); }

// Failures become lines of text rather than errors, so the caller always gets a report. The
// integration status is read even when the ping fails, because it comes from a separate source.
std::vector<std::string> TavixBridge::report(const std::vector<protocol::RuntimeId>& runtimes) const {
  std::vector<std::string> lines;
  if (auto answer = parts_.client.ping()) {
    const auto* version = text_member(&*answer, "version");
    const auto* protocol = answer->find("protocol");
    lines.push_back("tavix " + (version ? *version : std::string("?")) + " answering at " + address() +
                    " (socket protocol " + (protocol ? json::write(*protocol) : std::string("null")) + ")");
  } else {
    lines.push_back(parts_.client.map(answer.error()).message());
    lines.emplace_back("spawn is unavailable until tavix runs; attach and the queue still work");
  }

  const auto status = parts_.status();
  // The first line of the status that starts with "<kind>:".
  auto status_line = [&status](std::string_view kind) -> std::optional<std::string_view> {
    std::string_view rest = *status;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // At the last line `end` is npos, and emptying `rest` ends the loop; npos + 1 would wrap to
      // 0 and read the text again.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The colon must follow the kind directly, so a longer word that merely begins with the same
      // letters does not match.
      if (line.starts_with(kind) && line.substr(kind.size()).starts_with(':')) return line;
    }
    return std::nullopt;
  };
  for (const auto& runtime : runtimes) {
    const std::string& id = runtime.text();
    const auto kind = kinds::kind_for(runtime);
    if (!kind) {
      lines.push_back(id + ": tavix has no kind for it; it cannot be spawned");
      continue;
    }
    // `status_line` dereferences `status`, so it may be called only when there is one. The view it
    // returns points into `status`, which lives until the function returns.
    const auto line = status ? status_line(*kind) : std::nullopt;
    const std::string named(*kind);
    if (!line) {
      lines.push_back(id + ": could not read `tavix integration status`");
    } else if (line->find("not installed") != std::string_view::npos) {
      lines.push_back(id + ": tavix's " + named + " integration is not installed — run `tavix integration install " +
                      named + "` so tavix reports the session id");
    } else {
      lines.push_back(id + ": tavix's " + named + " integration is installed");
    }
  }
  return lines;
}

// ---- What tavix's agents say ----

std::optional<protocol::SessionId> session_of(const json::Value& agent) {
  // A missing `agent_session` needs no check of its own, because `text_member` gives null for a
  // null object. Only a session of kind "id" with a non-empty value yields an id.
  const auto* session = agent.find("agent_session");
  const auto* kind = text_member(session, "kind");
  const auto* value = text_member(session, "value");
  if (kind == nullptr || *kind != "id" || value == nullptr || value->empty()) return std::nullopt;
  return protocol::SessionId(*value);
}

// The pane id is the one required member; the others are filled in when present and otherwise left
// as they are.
std::optional<protocol::BridgeSession> bridge_session(const json::Value& entry) {
  const auto* pane = text_member(&entry, "pane_id");
  if (pane == nullptr) return std::nullopt;
  protocol::BridgeSession session{.handle = protocol::SessionHandle(*pane),
                                  .session = session_of(entry),
                                  .state = agent_state(entry.find("agent_status"))};
  if (const auto* runtime = text_member(&entry, "agent")) session.runtime = protocol::RuntimeId(*runtime);
  if (const auto* directory = text_member(&entry, "cwd")) session.directory = *directory;
  if (const auto* title = text_member(&entry, "terminal_title_stripped")) {
    const auto trimmed = file::unicode_text::trim_white_space(*title);
    // A title of nothing but white space is treated like a missing one.
    if (!trimmed.empty()) session.title = std::string(trimmed);
  }
  return session;
}

}  // namespace corvane::bridge_tavix
