/*
 * Decides which requests are turned away, pairing each refusal with a sentence and an HTTP-style
 * status, and shapes the values that pass into workspace operations, actors and messages. Checks
 * that only accept or refuse return an empty optional when there is nothing to object to; those
 * that also yield a value return it or the refusal through `std::expected`. An agent's batch is
 * run against one ordered table of forbidden operations. History reads go in two steps, first
 * taking a log source from the host and then reading a page out of it. `Session` carries the one
 * piece of state changed here, the log and sequence number last sent to a client.
 */
#include "corvane/host_core/agent_rules.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "corvane/host_core/host.hpp"

namespace corvane::host_core {

using protocol::ServerMessage;
using protocol::WorkspaceOp;

Refusal Refusal::unauthorized() { return Refusal{"invalid or missing token", 401}; }

Refusal Refusal::from(const core::StoreError& error) {
  // The log or the disk under it failing (a full disk, an I/O error) is the
  // host's own trouble, not the request's: a 5xx tells an agent's outbox to
  // keep the event and send it again, where a 4xx would have it dropped.
  const bool hosts_own = std::holds_alternative<core::StoreError::Log>(error) ||
                         std::holds_alternative<core::StoreError::Io>(error);
  // The conditional yields a plain int whose value is known only at run time, so brace
  // initialisation would reject the narrowing without the cast.
  return Refusal{error.message(), static_cast<std::uint16_t>(hosts_own ? 500 : 400)};
}

namespace rules {

namespace {

// The operations' `op` tags, read off their JSON declaration so the two
// never drift.
template <std::size_t... I>
constexpr auto op_words(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{json::get<I>(json::Tagged<WorkspaceOp>::variants).text...};
}

// One index per alternative of the operation variant, so the table has exactly as many words as
// there are operations and is built at compile time.
constexpr auto kOpWords = op_words(std::make_index_sequence<std::variant_size_v<protocol::WorkspaceOpVariant>>{});

// Holds only while the JSON declaration lists its variants in the same order as the variant's
// alternatives, since the alternative's index is used directly as the position in the table.
std::string_view op_name(const WorkspaceOp& op) { return kOpWords[op.index()]; }

// Each instantiation is an ordinary function, so its address fits `Rule::forbids`; the fold is
// true as soon as the operation holds one of the listed alternatives.
template <class... Forbidden>
bool one_of(const WorkspaceOp& op) {
  return (std::holds_alternative<Forbidden>(op) || ...);
}

bool is_folder(const protocol::ObjectContent& content) {
  return content.holds<protocol::FolderContent>();
}

// An update counts by the content it brings, whatever the object held before; operations other
// than create and update pass.
bool makes_folder(const WorkspaceOp& op) {
  if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) return is_folder(create->content);
  if (const auto* update = std::get_if<WorkspaceOp::UpdateObject>(&op)) return is_folder(update->content);
  return false;
}

// One rule: which operations it forbids and the sentence it refuses with,
// given the first forbidden operation of the batch.
struct Rule {
  // Plain function pointers keep the table a compile-time constant; the captureless lambdas below
  // convert to them, so a sentence can draw on nothing but the operation it is given.
  bool (*forbids)(const WorkspaceOp&);
  std::string (*sentence)(const WorkspaceOp&);
};

// Tried in this order; the first rule that finds anything decides.
constexpr std::array<Rule, 10> kAgentRules{{
    {one_of<WorkspaceOp::MoveComponentTemplateGlobal, WorkspaceOp::MoveComponentTemplateIntoProject>,
     [](const WorkspaceOp& op) {
       // The sentence opens with the operation's own tag because this rule covers more than one
       // operation; rules for a single operation spell the tag out instead.
       return std::string(op_name(op)) +
              " is the human's act, made on the surface; agents never move a component template between a "
              "project and the global scope";
     }},
    {one_of<WorkspaceOp::SetProjectMark, WorkspaceOp::SetProjectName, WorkspaceOp::SetCanvasEmoji>,
     [](const WorkspaceOp& op) {
       return std::string(op_name(op)) +
              " is the human's own name for their own material; agents never set a project's name or mark, or a "
              "canvas's emoji";
     }},
    {one_of<WorkspaceOp::MoveSeat>,
     [](const WorkspaceOp&) {
       return std::string("move_seat is the human's own order for their own canvases; agents never move a seat");
     }},
    {one_of<WorkspaceOp::MoveProject>,
     [](const WorkspaceOp&) {
       return std::string(
           "move_project is the human's own order for their own projects; agents never move a project");
     }},
    {one_of<WorkspaceOp::LockPlacement>,
     [](const WorkspaceOp&) {
       return std::string(
           "lock_placement is the human's own word about their own material; agents never lock or unlock a "
           "placement");
     }},
    {one_of<WorkspaceOp::DismissSuggestion>,
     [](const WorkspaceOp&) {
       return std::string(
           "dismiss_suggestion is the human's own word on their own home; agents never dismiss a suggestion");
     }},
    {one_of<WorkspaceOp::PlugMachine, WorkspaceOp::UnplugMachine>,
     [](const WorkspaceOp& op) {
       return std::string(op_name(op)) +
              " is the person's own act at their own machine; agents never plug a machine into a project";
     }},
    {one_of<WorkspaceOp::MoveCanvasOutOfProject, WorkspaceOp::MoveCanvasIntoProject>,
     [](const WorkspaceOp& op) {
       return std::string(op_name(op)) +
              " is the human's own filing of their own canvases; agents never move a canvas between projects";
     }},
    {one_of<WorkspaceOp::MoveProjectOutOfHost, WorkspaceOp::MoveProjectIntoHost>,
     [](const WorkspaceOp& op) {
       return std::string(op_name(op)) +
              " is the person's own act on their own project; agents never move a project between hosts";
     }},
    {makes_folder,
     [](const WorkspaceOp& op) {
       // Only a create or an update gets past `makes_folder`, so a two-way choice is enough. Just
       // the message is kept from the refusal; `agent_ops_refusal` sets the status itself.
       return folder_refusal(std::holds_alternative<WorkspaceOp::CreateObject>(op) ? "create_object of kind folder"
                                                                                  : "update_object with folder content")
           .message;
     }},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it; text made only of white
// space comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Compares ranges by hand, so the locale has no say and bytes outside ASCII, such as those of an
// accented letter, are refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// `act` becomes the subject of the sentence, so it must read as a noun phrase, like "create_object
// of kind folder".
Refusal folder_refusal(std::string_view act) {
  return Refusal{std::string(act) +
                     " is the human's own arrangement of their own canvases; agents never make, name, fill or end a "
                     "folder",
                 403};
}

Refusal anothers_question_refusal(const protocol::ObjectId& question) {
  return Refusal{question.text() +
                     " is a question another session asked; only the session that asked a question closes it, with "
                     "what the human said to it",
                 403};
}

Refusal over_cap() {
  return Refusal{"the file is larger than the " + std::to_string(kUploadCapMb) + " MB this host takes in one upload",
                 413};
}

// Judges the id's form only, not whether the host serves such a project. The global scope is
// tested first so that it gets its own sentence.
std::optional<Refusal> project_id_refusal(const protocol::ProjectId& project) {
  constexpr std::size_t kLongestName = 64;
  const std::string_view text = project.text();
  if (project == protocol::global_project()) {
    return Refusal{std::string(text) + " is the global scope, not a project a request may name", 400};
  }
  const std::string_view prefix = protocol::ProjectIdTag::prefix;
  // An id without the prefix leaves the name empty, which the next test refuses, so one sentence
  // covers a missing prefix, a missing name, a name that is too long and a wrong character. The
  // limit of 64 counts the name alone, after the prefix.
  const std::string_view name = text.starts_with(prefix) ? text.substr(prefix.size()) : std::string_view();
  const bool well_formed = !name.empty() && name.size() <= kLongestName &&
                           std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
  if (!well_formed) {
    return Refusal{"a project id is prj_ followed by up to 64 letters, digits, _ or -", 400};
  }
  return std::nullopt;
}

Refusal machine_refusal(const MachineError& error) {
  // Stands for every failure that is a plain sentence instead of a listing error.
  std::uint16_t status = 404;
  if (const auto* listing = std::get_if<protocol::ListError>(&error.reason)) {
    switch (listing->kind) {
      case protocol::ListError::Kind::missing: status = 404; break;
      case protocol::ListError::Kind::not_a_folder: status = 400; break;
      case protocol::ListError::Kind::unreadable: status = 403; break;
    }
  }
  return Refusal{error.message(), status};
}

// One forbidden operation refuses the whole batch. The table is the outer loop, so the order of
// the rules picks the sentence, not the order of the operations: a batch of a folder creation
// followed by a `MoveSeat` is refused with the move_seat sentence, because that rule stands
// earlier.
std::optional<Refusal> agent_ops_refusal(const std::vector<WorkspaceOp>& ops) {
  for (const Rule& rule : kAgentRules) {
    // Finds the first operation this rule forbids, which the sentence may then name.
    const auto first = std::ranges::find_if(ops, rule.forbids);
    if (first != ops.end()) return Refusal{rule.sentence(*first), 403};
  }
  return std::nullopt;
}

// Tries the most explicit source first: the project named in the handshake, then the project where
// the session is already bound, then the host's only project. The named project is returned as
// given, without being looked up among the stores.
std::expected<protocol::ProjectId, Refusal> project_for(const Host& host, const protocol::AdapterHello& hello) {
  if (hello.project) return *hello.project;
  for (const core::Store& store : host.stores()) {
    for (const auto& [id, binding] : store.state().bindings) {
      // The first store with a binding for this session decides, in the order the host lists its
      // stores.
      if (binding.session == hello.session) return store.project();
    }
  }
  // Reached only by a session with no binding. Guessing is allowed with exactly one project; with
  // none or several the caller gets a 400 saying what to do.
  switch (host.stores().size()) {
    case 0: return std::unexpected(Refusal{"no project yet; make one on the home", 400});
    case 1: return host.stores().begin()->project();
    default:
      return std::unexpected(Refusal{
          "this host serves several projects and this request names none; send the project on the adapter handshake",
          400});
  }
}

// Joins the two steps for callers that want the page at once; `history_source` and
// `history_read_in` can also be called apart, since the second needs only the source and not the
// host.
std::expected<protocol::HistoryWindow, Refusal> history_read(Host& host, const protocol::ProjectId& project,
                                                             std::optional<std::int64_t> before,
                                                             std::optional<std::int64_t> after) {
  auto source = history_source(host, project, before, after);
  if (!source) return std::unexpected(std::move(source.error()));
  return history_read_in(*source, before, after);
}

std::expected<core::Store::LogSource, Refusal> history_source(Host& host, const protocol::ProjectId& project,
                                                                  std::optional<std::int64_t> before,
                                                                  std::optional<std::int64_t> after) {
  // Checked before the host is asked for anything. `history_read_in` does not repeat the test, so
  // this is the place where a request naming both bounds is stopped.
  if (before && after) return std::unexpected(Refusal{"a history read names before or after, not both", 400});
  auto source = host.log_source(project);
  // Passing the store's error through `Refusal::from` keeps the split between 500 for log and disk
  // trouble and 400 for the rest.
  if (!source) return std::unexpected(Refusal::from(source.error()));
  return std::move(*source);
}

std::expected<protocol::HistoryWindow, Refusal> history_read_in(const core::Store::LogSource& source,
                                                                std::optional<std::int64_t> before,
                                                                std::optional<std::int64_t> after) {
  // `after` selects the tail read; otherwise the window read runs, also when neither bound is
  // given, and then receives an empty `before`. Were both set, `after` would win silently.
  auto page = after ? core::Store::read_tail_in(source, *after) : core::Store::read_window_in(source, before);
  if (!page) return std::unexpected(Refusal::from(page.error()));
  return std::move(*page);
}

// Parameters are not accepted: "image/png" passes, while "text/html; charset=utf-8" fails on the
// semicolon, the space and the equals sign. Empty text fails because it has no slash.
bool media_type_ok(std::string_view text) {
  if (text.size() > 127) return false;
  if (std::ranges::count(text, '/') != 1) return false;
  return std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || c == '/' || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

// Strict counterpart of `safe_media_type`: a missing header and a malformed one are both refused
// with the same 400. Surrounding white space is forgiven, so " image/png " gives "image/png".
std::expected<std::string, Refusal> declared_media_type(std::optional<std::string_view> header) {
  if (header) {
    const std::string_view trimmed = trim(*header);
    if (media_type_ok(trimmed)) return std::string(trimmed);
  }
  return std::unexpected(
      Refusal{"the request's Content-Type must be the file's media type, like image/png or application/pdf", 400});
}

// Never refuses; a missing or malformed type becomes the generic binary one. The argument is taken
// by value so that a good type can be moved out.
std::string safe_media_type(std::optional<std::string> media_type) {
  if (media_type && media_type_ok(*media_type)) return std::move(*media_type);
  return "application/octet-stream";
}

// Hex digits pass in either letter case: "0aF" is accepted, "0g" is not.
bool blob_hash_ok(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// The versions must match as exact text; there is no notion of a compatible range. An empty result
// means the client may go on.
std::optional<ServerMessage> version_refusal(std::string_view version) {
  if (version == kProtocolVersion) return std::nullopt;
  return protocol::server::Error{"client speaks protocol " + std::string(version) + ", host speaks " +
                                 std::string(kProtocolVersion)};
}

// A welcome sets both the log and the position in it, while an applied change moves only the
// position, within the log already recorded. Other messages leave both as they were.
void Session::advance(const ServerMessage& message) {
  if (const auto* welcome = std::get_if<protocol::server::Welcome>(&message)) {
    sent_seq = welcome->seq;
    sent_log = welcome->log;
  } else if (const auto* applied = std::get_if<protocol::server::Applied>(&message)) {
    sent_seq = applied->seq;
  }
}

// Must record the same two fields as the `Welcome` branch above, or a session's position would
// depend on which form of welcome it was sent.
void Session::advance(const protocol::server::KeptWelcome& welcome) {
  sent_seq = welcome.seq;
  sent_log = welcome.log;
}

protocol::Actor Session::actor() const { return protocol::Actor::human("web", client_device); }

// With a batch id the answer is tied to that batch; without one only a general error can be sent.
ServerMessage refusal(std::optional<protocol::BatchId> batch, const core::StoreError& error) {
  if (batch) return protocol::server::Refused{std::move(*batch), error.message()};
  return protocol::server::Error{error.message()};
}

// Acknowledges a batch with an empty delta. It repeats the sequence number last sent, so passing
// it to `Session::advance` leaves an already recorded position where it is; a session that was
// sent nothing yet gets 0.
ServerMessage delivered(const protocol::ProjectId& project, protocol::BatchId batch, const Session& session) {
  return protocol::server::Applied{.project = project,
                                   .delta = {},
                                   .cause = std::nullopt,
                                   .batch = std::move(batch),
                                   .seq = session.sent_seq.value_or(0)};
}

protocol::Actor agent_actor(const protocol::AdapterHello& hello) {
  return protocol::Actor::agent(hello.session, hello.runtime);
}

WorkspaceOp question_op(const protocol::AgentAskRequest& request) {
  const protocol::AgentAsk& ask = request.ask;
  return WorkspaceOp::CreateObject{.id = request.object,
                                   .label = ask.label.value_or(ask.prompt),
                                   .content = protocol::QuestionContent{.prompt = ask.prompt,
                                                                        .options = ask.options,
                                                                        .allow_free_text = ask.allow_free_text,
                                                                        .answer = std::nullopt},
                                   .fill = std::nullopt,
                                   .placement = request.placement};
}

// Operations that answer no question are skipped, and the intents keep the order of the batch.
std::vector<AnswerIntent> answer_intents(const std::vector<WorkspaceOp>& ops) {
  std::vector<AnswerIntent> intents;
  for (const WorkspaceOp& op : ops) {
    const auto* answer = std::get_if<WorkspaceOp::AnswerQuestion>(&op);
    if (answer == nullptr) continue;
    AnswerIntent intent{.question = answer->id,
                        .payload = protocol::AnswerPayload{.question = answer->id,
                                                           .option = answer->answer.option,
                                                           .object = answer->answer.object,
                                                           .text = answer->answer.text},
                        .references = {answer->id}};
    // The question always comes first among the references, and an object given as the answer
    // follows it; an answer by text or option alone leaves just the question.
    if (answer->answer.object) intent.references.push_back(*answer->answer.object);
    intents.push_back(std::move(intent));
  }
  return intents;
}

// Works on a copy, so the caller's operations stay as they were, and returns all of them in the
// same order, including those that carry no text.
std::vector<WorkspaceOp> compile_text_documents(const std::vector<WorkspaceOp>& ops) {
  std::vector<WorkspaceOp> compiled = ops;
  for (WorkspaceOp& op : compiled) {
    protocol::ObjectContent* content = nullptr;
    // An operation holds one alternative at a time, so at most one of these two lookups sets the
    // pointer; it points into the copy, which is what lets the edit below take effect in the
    // result.
    if (auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) content = &create->content;
    if (auto* update = std::get_if<WorkspaceOp::UpdateObject>(&op)) content = &update->content;
    if (content == nullptr) continue;
    if (auto* text = content->edit_if<protocol::TextContent>()) text->compile();
  }
  return compiled;
}

}  // namespace rules
}  // namespace corvane::host_core
