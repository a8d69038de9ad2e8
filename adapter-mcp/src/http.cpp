/*
 * Serves MCP over HTTP for many sessions at once: a POST with a lone "initialize" opens a session,
 * later requests name it in the session header, a GET holds an event stream open and a DELETE
 * closes the session. `Endpoint::handle` checks a request, then runs its JSON-RPC messages through
 * the session's own `McpServer` on a blocking pool. Servers, identities and goodbyes live in
 * `Endpoint::State`, in three maps with a mutex each. Sessions end by DELETE, by a refused
 * initialisation or by going quiet, and all three ways lead through `close_session`.
 */
#include "corvane/adapter_mcp/http.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/jsonrpc/answers.hpp"
#include "corvane/jsonrpc/message.hpp"
#include "corvane/log/log.hpp"

namespace corvane::adapter_mcp::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = async::Clock;

spdlog::logger& http_log() { return log::target("corvane_adapter_mcp::http"); }

constexpr std::chrono::milliseconds tool_wait{45'000};

// Names are compared byte for byte, so asking for "accept" misses a header stored as "Accept"; of
// repeated names the first wins. The view points into `headers` and must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Reply plain(unsigned status, std::string text) {
  return Reply{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text), {}};
}

Reply json_reply(unsigned status, std::string body) {
  return Reply{status, {{"content-type", "application/json"}}, std::move(body), {}};
}

std::string versions_text() {
  std::string text;
  for (const auto& version : mcp_tools::dispatch::spoken_here()) text += (text.empty() ? "" : ", ") + version;
  return text;
}

// The speaker and author of one session's server: it speaks for the
// session's identity once a tool call named the session, and for a detached
// identity until then.
class Caller final : public Speaker, public mcp_tools::Authoring {
 public:
  Caller(const mcp_tools::tools::Host& host, std::weak_ptr<Endpoint::State> sessions)
      : detached_(Identity::detached(host)), sessions_(std::move(sessions)) {}

  // Nothing to do here: `Endpoint::handle` announces the client itself, right after it creates the
  // session.
  void introduce(const ClientInfo&) override {}
  void attend(const RequestContext& context) override;

  std::string session() override { return speaking()->session(); }
  std::string runtime() override { return speaking()->runtime(); }
  std::chrono::milliseconds longest_wait() override { return tool_wait; }

 private:
  // Returns a counted pointer, not a reference, so the identity stays alive for the caller after
  // the lock is released, even if the session closes meanwhile.
  std::shared_ptr<Identity> speaking() const {
    std::shared_lock lock(mutex_);
    return identity_ ? identity_ : detached_;
  }

  const std::shared_ptr<Identity> detached_;
  // Weak because the state owns the session, the session its server and the server this caller; a
  // strong pointer would close that ring and the state would never be freed.
  const std::weak_ptr<Endpoint::State> sessions_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Identity> identity_;  // guarded by mutex_; set once
};

// One event stream of a session, woken when the session closes.
struct Stream {
  async::Notify closed;
};

// One live session: its server, and what the quiet limit looks at.
struct Session {
  std::shared_ptr<McpServer> server;
  Clock::TimePoint last_seen;
  int in_flight = 0;
  std::vector<std::shared_ptr<Stream>> streams;
};

}  // namespace

struct Endpoint::State : std::enable_shared_from_this<Endpoint::State> {
  // The pool takes its thread count from the member `settings`, not from the moved-out parameter,
  // so `settings` must stay declared before `pool`.
  State(mcp_tools::tools::Host host_, Settings settings_)
      : host(std::move(host_)), settings(std::move(settings_)), pool(settings.blocking_threads) {
    if (settings.clock == nullptr) settings.clock = &steady;
  }

  const mcp_tools::tools::Host host;
  Settings settings;
  async::SteadyClock steady;
  async::BlockingPool pool;

  // No method here holds two of these mutexes at once, so there is no locking order to keep; in
  // return the maps can disagree for a moment while a session opens or closes.
  mutable std::shared_mutex identities_mutex;
  std::map<std::string, std::shared_ptr<Identity>, std::less<>> identities;  // guarded by identities_mutex
  mutable std::shared_mutex goodbyes_mutex;
  std::set<std::string, std::less<>> goodbyes;  // guarded by goodbyes_mutex
  mutable std::mutex sessions_mutex;
  std::map<std::string, Session, std::less<>> live;  // guarded by sessions_mutex

  Clock& clock() const { return *settings.clock; }

  std::shared_ptr<Identity> identity(std::string_view id) const {
    std::shared_lock lock(identities_mutex);
    const auto found = identities.find(id);
    return found == identities.end() ? nullptr : found->second;
  }

  // Marks that the client itself asked for the end; `close_session` takes the mark away again, so
  // this must run before it. Unknown ids are ignored, or DELETE requests with made-up ids would
  // fill the set.
  void deleting(std::string_view id) {
    if (!identity(id)) return;
    std::unique_lock lock(goodbyes_mutex);
    goodbyes.emplace(id);
  }

  // A new session: its id, its identity and its server.
  std::string create_session() {
    const std::string id = new_session_id();
    auto identity = Identity::for_transport(id, host);
    // Set before the identity is put in the map, because `Identity::client` reads the pause
    // without a lock.
    if (settings.pause) identity->set_pause(settings.pause);
    auto caller = std::make_shared<Caller>(host, weak_from_this());
    auto tools = settings.reach ? mcp_tools::WorkspaceTools(settings.reach, caller)
                                : mcp_tools::WorkspaceTools(host, caller);
    auto server = std::make_shared<McpServer>(std::move(tools), caller);
    {
      std::scoped_lock lock(sessions_mutex);
      live.emplace(id, Session{std::move(server), clock().now(), 0, {}});
    }
    std::unique_lock lock(identities_mutex);
    identities.emplace(id, std::move(identity));
    return id;
  }

  // The session's server, counted as busy until `done`; none when the
  // session is not live.
  std::shared_ptr<McpServer> enter(std::string_view id) {
    std::scoped_lock lock(sessions_mutex);
    const auto found = live.find(id);
    if (found == live.end()) return nullptr;
    // Each successful `enter` needs one `done`: while the count is above zero `quiet_until` gives
    // no deadline and the watcher leaves the session open.
    ++found->second.in_flight;
    found->second.last_seen = clock().now();
    return found->second.server;
  }

  void done(std::string_view id) {
    std::scoped_lock lock(sessions_mutex);
    const auto found = live.find(id);
    // A DELETE may have closed the session while its request was still running; then there is no
    // count left to lower.
    if (found == live.end()) return;
    --found->second.in_flight;
    found->second.last_seen = clock().now();
  }

  bool has_session(std::string_view id) const {
    std::scoped_lock lock(sessions_mutex);
    return live.contains(id);
  }

  std::shared_ptr<Stream> open_stream(std::string_view id) {
    std::scoped_lock lock(sessions_mutex);
    const auto found = live.find(id);
    if (found == live.end()) return nullptr;
    auto stream = std::make_shared<Stream>();
    found->second.streams.push_back(stream);
    return stream;
  }

  void close_stream(std::string_view id, const std::shared_ptr<Stream>& stream) {
    std::scoped_lock lock(sessions_mutex);
    if (const auto found = live.find(id); found != live.end()) std::erase(found->second.streams, stream);
  }

  // When the session goes quiet: the time its quiet limit runs out, or none
  // while a request of it is being answered (the answer starts it again).
  std::optional<Clock::TimePoint> quiet_until(std::string_view id) const {
    std::scoped_lock lock(sessions_mutex);
    const auto found = live.find(id);
    // The largest time stands for a session that is gone; `watch_quiet` tests for it first and
    // stops.
    if (found == live.end()) return Clock::TimePoint::max();
    if (found->second.in_flight > 0) return std::nullopt;
    return found->second.last_seen + settings.quiet;
  }

  // Whatever closes a session: the identity leaves (its end is told on the
  // pool, not waited for, with the reason the goodbyes give), then the
  // session and its streams.
  void close_session(std::string_view id) {
    std::shared_ptr<Identity> identity;
    {
      std::unique_lock lock(identities_mutex);
      if (const auto found = identities.find(id); found != identities.end()) {
        // Taken out under the exclusive lock, so of two callers closing the same session one gets
        // the identity and the end is told once.
        identity = std::move(found->second);
        identities.erase(found);
      }
    }
    bool goodbye = false;
    {
      std::unique_lock lock(goodbyes_mutex);
      if (const auto found = goodbyes.find(id); found != goodbyes.end()) {
        goodbyes.erase(found);
        goodbye = true;
      }
    }
    if (identity) {
      // Whole minutes, cut and not rounded: a limit of 150 seconds reads as 2.
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(settings.quiet).count();
      std::string reason = goodbye ? "the client ended the session"
                                   : "the connection went quiet for " + std::to_string(minutes) + " minutes";
      pool.post([identity, reason = std::move(reason)] { identity->end(reason); });
    }
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::scoped_lock lock(sessions_mutex);
      if (const auto found = live.find(id); found != live.end()) {
        // Moved out so that the streams can be woken after the lock is released: a woken stream
        // calls `close_stream`, which takes the same mutex.
        streams = std::move(found->second.streams);
        live.erase(found);
      }
    }
    for (const auto& stream : streams) stream->closed.notify();
  }
};

namespace {

// Replaces the detached identity by the session's own at the first call whose session header leads
// to a known one, and keeps that from then on. With no header, an unprintable one or an unknown id
// the detached identity goes on speaking.
void Caller::attend(const RequestContext& context) {
  {
    std::shared_lock lock(mutex_);
    if (identity_) return;
  }
  const auto id = context.header(session_header);
  if (!id || !visible(*id)) return;
  const auto sessions = sessions_.lock();
  if (!sessions) return;
  auto found = sessions->identity(*id);
  if (!found) return;
  std::unique_lock lock(mutex_);
  // Two calls may both have passed the first check; the one that locks first sets the identity and
  // the other drops its own.
  if (!identity_) identity_ = std::move(found);
}

// Closes the session once it has been quiet for the limit.
asio::awaitable<void> watch_quiet(std::weak_ptr<Endpoint::State> weak, std::string id) {
  for (;;) {
    // Locked anew at every turn and let go before the sleep, so that a sleeping watcher does not
    // keep the endpoint's state alive.
    auto state = weak.lock();
    if (!state) co_return;
    const auto until = state->quiet_until(id);
    if (until == Clock::TimePoint::max()) co_return;
    Clock& clock = state->clock();
    const auto now = clock.now();
    if (until && *until <= now) {
      http_log().debug("closing a quiet session");
      state->close_session(id);
      co_return;
    }
    // With a limit of 10 minutes, a session last seen at 12:00 and checked at 12:04 is slept on
    // for 6 minutes. If a request ended at 12:07, the check at 12:10 finds the deadline moved to
    // 12:17 and sleeps 7 more. While a request is running there is no deadline, and a full limit
    // is slept, since the answer restarts the count anyway.
    const Clock::Duration pause = until ? *until - now : Clock::Duration(state->settings.quiet);
    state.reset();
    co_await clock.sleep(pause);
  }
}

// The event stream of one GET: a keep-alive comment every pause until the
// session closes or the client goes.
asio::awaitable<void> keep_streaming(std::shared_ptr<Endpoint::State> state, std::string id, Send send) {
  // Kept with the session only once it runs: an answer whose body is never
  // sent (to a HEAD, or a client gone first) leaves nothing behind.
  auto stream = state->open_stream(id);
  // The session may have closed between the checks in `handle` and the sending of the body.
  if (!stream) co_return;
  Clock& clock = state->clock();
  const auto pause = state->settings.keep_alive;
  for (;;) {
    // The first of the two to finish cancels the other; index 0 is the closing of the session,
    // index 1 the pause running out, which calls for a keep-alive.
    auto woke = co_await (stream->closed.wait() || clock.sleep(pause));
    if (woke.index() == 0) break;
    if (!co_await send(": keep-alive\n\n")) break;
  }
  state->close_stream(id, stream);
}

using Answer = mcp_tools::dispatch::Server::Answer;
using Begun = mcp_tools::tools::Begun<Answer>;
using Waiting = mcp_tools::tools::AnswerWait<Answer>;

// One request's answer: what it asks is answered on the pool as far as it
// goes; a wait for the person it then stands at is awaited by the settings'
// `await_answer`, holding no thread, and the rest of the call (the tool's
// result and the person's intents) runs on the pool again. Without
// `await_answer` the wait too runs on the pool.
asio::awaitable<std::expected<Answer, async::NotFinished>> answer_request(std::shared_ptr<Endpoint::State> state,
                                                                           std::shared_ptr<McpServer> server,
                                                                           jsonrpc::Request asked,
                                                                           RequestContext context, Ended stopping) {
  constexpr std::string_view unanswered = "the request was not answered";
  // A reference into the state, valid across the awaits below because this coroutine holds `state`
  // by value.
  const auto& pool_wait = state->settings.await_answer;
  auto work = [server, asked = std::move(asked), context = std::move(context), here = !pool_wait] {
    auto begun = server->begin(asked, context);
    if (here) return Begun(mcp_tools::tools::finish(server->tools().reach(), std::move(begun)));
    return begun;
  };
  auto begun = co_await async::run_blocking(state->pool, std::string(unanswered), std::move(work));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // The first step ends either in an answer or at a question to the person. The pointer looks into
  // `begun`, which must therefore stay in place until `rest` has been moved out.
  auto* waiting = std::get_if<Waiting>(&*begun);
  if (waiting == nullptr) co_return std::get<Answer>(std::move(*begun));
  // Made before it is awaited: g++ 12 destroys twice an aggregate temporary
  // (the speaker) that lives across a co_await.
  auto wait = pool_wait(waiting->speaking, waiting->question, waiting->wait, std::move(stopping));
  auto waited = co_await std::move(wait);
  auto rest = [rest = std::move(waiting->rest), waited = std::move(waited)]() mutable { return rest(std::move(waited)); };
  co_return co_await async::run_blocking(state->pool, std::string(unanswered), std::move(rest));
}

// The client information of an "initialize" request, when it has both members.
std::optional<ClientInfo> client_of(const jsonrpc::Request& request) {
  const json::Value* client = request.params ? request.params->find("clientInfo") : nullptr;
  const json::Value* name = client != nullptr ? client->find("name") : nullptr;
  const json::Value* version = client != nullptr ? client->find("version") : nullptr;
  // Without both as strings the session still opens, but `handle` announces nothing, so
  // `Identity::tell` has no start to send and `Identity::end` stays silent too.
  if (name == nullptr || !name->is_string() || version == nullptr || !version->is_string()) return std::nullopt;
  return ClientInfo{name->as_string(), version->as_string()};
}

std::string written(const jsonrpc::Response& response) { return jsonrpc::write(jsonrpc::Message(response)); }

// The refusal of a version the client names in its header, when it is not spoken.
std::optional<Reply> version_refusal(const Request& request) {
  const auto version = request.header(version_header);
  if (!version || mcp_tools::dispatch::spoken(*version)) return std::nullopt;
  return plain(400, "Bad Request: Unsupported protocol version: " + std::string(*version) +
                        " (supported versions: " + versions_text() + ")");
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string_view> Reply::header(std::string_view name) const { return find_header(headers, name); }

// Takes tab and the bytes 0x21 to 0x7e; a space, another control byte or anything from 0x7f up
// fails the whole value. An empty value passes.
bool visible(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x21 && byte <= 0x7e);
  });
}

bool accepts(std::optional<std::string_view> accept, std::string_view type) {
  if (!accept) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (lower(item) == type) return true;
  }
  return false;
}

std::string media_type(std::string_view content_type) {
  std::string type = lower(content_type);
  // With no semicolon `find` gives npos, and erasing from there would throw; the minimum turns it
  // into erasing nothing at the end.
  type.erase(std::min(type.find(';'), type.size()));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type;
}

std::string new_session_id() {
  thread_local std::random_device source;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = source();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // Keeps the low half of the byte and forces the high half to 4: 0xab becomes 0x4b. The next line
  // forces the top two bits to 10, so 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC's variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all, with dashes at positions 8, 13, 18 and 23. `endpoint_session` tests for this same shape
    // and must change with it.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0xf]);
  }
  return text;
}

// Tells sessions of this endpoint from those of the stdio server, which carry the same prefix but
// 16 plain hex digits after it. Just the shape is tested, in lower case; whether the session is
// live plays no part.
bool endpoint_session(std::string_view session) {
  if (!session.starts_with(Identity::mcp_prefix)) return false;
  const std::string_view id = session.substr(Identity::mcp_prefix.size());
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Endpoint::Endpoint(std::string host_url, std::optional<std::string> token, Settings settings)
    : state_(std::make_shared<State>(mcp_tools::tools::Host{std::move(host_url), std::move(token)},
                                     std::move(settings))) {}

Endpoint::~Endpoint() = default;

std::shared_ptr<Identity> Endpoint::identity(std::string_view id) const { return state_->identity(id); }

std::size_t Endpoint::sessions() const {
  std::scoped_lock lock(state_->sessions_mutex);
  return state_->live.size();
}

std::size_t Endpoint::streams() const {
  std::scoped_lock lock(state_->sessions_mutex);
  std::size_t open = 0;
  for (const auto& [id, session] : state_->live) open += session.streams.size();
  return open;
}

CORVANE_COROUTINE_FRAMES_BEGIN
asio::awaitable<Reply> Endpoint::handle(Request request) {
  // The coroutine's own reference, so the state outlives an endpoint destroyed while this request
  // is being answered.
  auto state = state_;
  const auto id = request.header(session_header);
  // Noted ahead of the close further down, so that the host is told the client ended the session
  // and not that it went quiet.
  if (request.method == "DELETE" && id && visible(*id)) state->deleting(*id);

  if (request.method == "GET") {
    if (!accepts(request.header("accept"), "text/event-stream")) {
      co_return plain(406, "Not Acceptable: Client must accept text/event-stream");
    }
    if (!id) co_return plain(400, "Bad Request: Session ID is required");
    if (!state->has_session(*id)) co_return plain(404, "Not Found: Session not found");
    if (auto refused = version_refusal(request)) co_return std::move(*refused);
    Reply reply{200,
                {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"},
                 {std::string(session_header), std::string(*id)}},
                {},
                {}};
    // The id is copied because `id` is a view into the request, which is gone by the time the body
    // is streamed.
    reply.stream = [state, session = std::string(*id)](Send send) {
      return keep_streaming(state, session, std::move(send));
    };
    co_return reply;
  }

  if (request.method == "DELETE") {
    if (!id) co_return plain(400, "Bad Request: Session ID is required");
    if (!state->has_session(*id)) co_return plain(404, "Not Found: Session not found");
    state->close_session(*id);
    co_return Reply{200, {}, {}, {}};
  }

  if (request.method != "POST") {
    Reply refused = plain(405, "Method Not Allowed");
    refused.headers.emplace_back("allow", "GET, POST, DELETE");
    co_return refused;
  }

  const auto accept = request.header("accept");
  // Both types are required, although the answers to a POST are written as JSON here and never as
  // an event stream.
  if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream")) {
    co_return plain(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (media_type(request.header("content-type").value_or("")) != "application/json") {
    co_return plain(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  if (request.body.size() > state->settings.body_limit) {
    co_return plain(413, "Payload Too Large: request body exceeds " + std::to_string(state->settings.body_limit) +
                             " bytes");
  }
  auto incoming = jsonrpc::read(request.body, state->settings.batch_limit);
  // A body that holds no message at all is the client's error; a batch of
  // one that does not read is a batch all the same, answered with an array.
  if (!incoming.batch && !incoming.messages.front()) {
    co_return json_reply(400, written(incoming.messages.front().error().answer()));
  }

  // A lone "initialize" without a session starts one.
  std::string session;
  bool fresh = false;
  if (!id) {
    const auto* first = incoming.messages.size() == 1 && incoming.messages.front()
                            ? std::get_if<jsonrpc::Request>(&*incoming.messages.front())
                            : nullptr;
    if (first == nullptr || first->method != "initialize") co_return plain(400, "Bad Request: Session ID is required");
    // The session must exist before its "initialize" can be answered, since its own server answers
    // it; a refusal closes it again below.
    session = state->create_session();
    fresh = true;
    if (auto client = client_of(*first)) {
      auto identity = state->identity(session);
      identity->announce(*client, std::nullopt);
      // Telling waits for the host, so it runs on the pool. Its outcome is dropped: the session
      // opens whether or not the host heard of the start.
      auto tell = [identity] { identity->tell(); };
      (void)co_await async::run_blocking(state->pool, "the session start was not told", std::move(tell));
    }
  } else {
    session = std::string(*id);
    if (!state->has_session(session)) co_return plain(404, "Not Found: Session not found");
    if (auto refused = version_refusal(request)) co_return std::move(*refused);
  }

  // The session may have closed since the check above, hence the second look. From here to `done`
  // no early return may be added, or the session would count as busy for good and never go quiet.
  auto server = state->enter(session);
  if (!server) co_return plain(404, "Not Found: Session not found");
  const RequestContext context{request.headers};
  jsonrpc::Answers answers(incoming.batch, state->settings.batch_answer_limit);
  bool refused_start = false;
  for (auto& message : incoming.messages) {
    if (!message) {
      answers.add(message.error());
      continue;
    }
    const auto* asked = std::get_if<jsonrpc::Request>(&*message);
    if (asked == nullptr) continue;  // notifications and answers ask nothing of this server
    // Once the answers are full, later requests are refused without being run, so their tools have
    // no effect.
    if (answers.full()) {
      answers.refuse(asked->id);
      continue;
    }
    auto answering = answer_request(state, server, *asked, context, request.stopping);
    // Awaited inside the loop, so the requests of a batch run one after another in the order they
    // were sent.
    auto outcome = co_await std::move(answering);
    jsonrpc::Response response{asked->id, json::Value()};
    if (outcome) {
      response.outcome = std::move(*outcome);
    } else {
      response.outcome = std::unexpected(jsonrpc::Error{jsonrpc::internal_error, outcome.error().message, {}});
    }
    if (fresh && !response.outcome) refused_start = true;
    answers.add(response);
  }
  state->done(session);

  if (fresh) {
    if (refused_start) {
      state->close_session(session);
    } else {
      auto executor = co_await asio::this_coro::executor;
      // Started once per session, after its start was accepted and `done` has set the time the
      // limit counts from. The watcher takes the state as a weak pointer, so it does not hold it.
      async::detach(executor, watch_quiet(state, session));
    }
  }
  // A body of nothing but notifications and answers leaves nothing to send back.
  if (answers.empty()) co_return Reply{202, {}, {}, {}};
  Reply reply = json_reply(200, answers.take());
  // The client learns its session id here and must send it with every later request; after a
  // refused start it gets none.
  if (fresh && !refused_start) reply.headers.emplace_back(std::string(session_header), session);
  co_return reply;
}
CORVANE_COROUTINE_FRAMES_END

std::shared_ptr<Endpoint> router(std::string host_url, std::optional<std::string> token) {
  return std::make_shared<Endpoint>(std::move(host_url), std::move(token));
}

}  // namespace corvane::adapter_mcp::http
