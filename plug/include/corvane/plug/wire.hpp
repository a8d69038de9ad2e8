// The plug wire: the frames a plugged computer and its host say to each other,
// one compact JSON object per WebSocket text message. The host writes
// `ToMachine` and reads `FromMachine`; the plug does the reverse. Both sides use
// the one form declared here.
//
// A bridge number is a position in the `bridges` list of the session's "hello"
// (from 0); an ask number is unique within one connection, and the answer to an
// ask repeats it. Plain values; the functions are stateless and safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::plug {

// The longest frame either side reads, in bytes. The host reads messages of
// up to this size; the plug never writes a longer one (views that would not
// fit are answered unreadable).
inline constexpr std::size_t kFrameLimit = 16 * 1024 * 1024;

// One project the host offers when it refuses a plug.
using protocol::PlugProject;

// One bridge a plugged computer announces, filled from the bridge's own
// `name`, `address` and `owns_terminals`.
struct PlugBridge {
  std::string name;
  std::string address;
  bool owns_terminals = false;

  friend bool operator==(const PlugBridge&, const PlugBridge&) = default;
};

// What the host asks of a plugged computer. Tagged by "ask".
namespace machine_ask {

// List a directory; no path: the computer's home directory.
struct ListDirectory {
  std::optional<std::string> path;
  friend bool operator==(const ListDirectory&, const ListDirectory&) = default;
};

// Search file paths in a folder.
struct FindFiles {
  std::string folder;
  std::string query;
  std::size_t limit = 0;
  friend bool operator==(const FindFiles&, const FindFiles&) = default;
};

// Read a whole file by path.
struct ViewAt {
  std::string path;
  friend bool operator==(const ViewAt&, const ViewAt&) = default;
};

// Read the file or section a file card shows.
struct View {
  protocol::FileContent record;
  friend bool operator==(const View&, const View&) = default;
};

// Read several file cards once their files hold still.
struct SettledViews {
  std::vector<protocol::FileContent> records;
  friend bool operator==(const SettledViews&, const SettledViews&) = default;
};

// Report the git state of a folder.
struct GitWord {
  std::string folder;
  friend bool operator==(const GitWord&, const GitWord&) = default;
};

// Watch exactly these directories, replacing the previous set.
struct Watch {
  std::vector<std::string> paths;
  friend bool operator==(const Watch&, const Watch&) = default;
};

// List the sessions one bridge sees.
struct Sessions {
  std::size_t bridge = 0;
  friend bool operator==(const Sessions&, const Sessions&) = default;
};

// Deliver a text to one session of one bridge.
struct Deliver {
  std::size_t bridge = 0;
  protocol::SessionHandle handle;
  std::string text;
  friend bool operator==(const Deliver&, const Deliver&) = default;
};

// Check that one bridge is reachable.
struct Probe {
  std::size_t bridge = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// Whether one bridge can start a runtime.
struct CanStart {
  std::size_t bridge = 0;
  protocol::RuntimeId runtime;
  friend bool operator==(const CanStart&, const CanStart&) = default;
};

// Start an agent session through one bridge.
struct Start {
  std::size_t bridge = 0;
  protocol::StartRequest request;
  friend bool operator==(const Start&, const Start&) = default;
};

// Follow these sessions of one bridge.
struct WatchSessions {
  std::size_t bridge = 0;
  std::vector<protocol::SessionHandle> handles;
  friend bool operator==(const WatchSessions&, const WatchSessions&) = default;
};

}  // namespace machine_ask

struct MachineAsk
    : std::variant<machine_ask::ListDirectory, machine_ask::FindFiles, machine_ask::ViewAt,
                   machine_ask::View, machine_ask::SettledViews, machine_ask::GitWord,
                   machine_ask::Watch, machine_ask::Sessions, machine_ask::Deliver,
                   machine_ask::Probe, machine_ask::CanStart, machine_ask::Start,
                   machine_ask::WatchSessions> {
  using variant::variant;
  using ListDirectory = machine_ask::ListDirectory;
  using FindFiles = machine_ask::FindFiles;
  using ViewAt = machine_ask::ViewAt;
  using View = machine_ask::View;
  using SettledViews = machine_ask::SettledViews;
  using GitWord = machine_ask::GitWord;
  using Watch = machine_ask::Watch;
  using Sessions = machine_ask::Sessions;
  using Deliver = machine_ask::Deliver;
  using Probe = machine_ask::Probe;
  using CanStart = machine_ask::CanStart;
  using Start = machine_ask::Start;
  using WatchSessions = machine_ask::WatchSessions;

  friend bool operator==(const MachineAsk&, const MachineAsk&) = default;
};

// What a plugged computer answers. Each answer is an object of two members:
// "answer", naming the kind, and "said", its content (none for "done").
namespace machine_answer {

// A listing, or the listing error's sentence.
struct Directory {
  std::expected<protocol::DirectoryListing, std::string> said;
  friend bool operator==(const Directory&, const Directory&) = default;
};

// Matching paths, relative to the searched folder.
struct Paths {
  std::vector<std::string> said;
  friend bool operator==(const Paths&, const Paths&) = default;
};

struct View {
  protocol::FileView said;
  friend bool operator==(const View&, const View&) = default;
};

// One view per record, in the order of the records.
struct Views {
  std::vector<protocol::FileView> said;
  friend bool operator==(const Views&, const Views&) = default;
};

// Absent: the folder is not in a git repository.
struct Git {
  std::optional<protocol::GitWord> said;
  friend bool operator==(const Git&, const Git&) = default;
};

struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

struct Says {
  bool said = false;
  friend bool operator==(const Says&, const Says&) = default;
};

struct Sessions {
  std::expected<std::vector<protocol::BridgeSession>, protocol::BridgeError> said;
  friend bool operator==(const Sessions&, const Sessions&) = default;
};

struct Delivered {
  std::expected<void, protocol::BridgeError> said;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct Probed {
  std::expected<void, protocol::BridgeError> said;
  friend bool operator==(const Probed&, const Probed&) = default;
};

struct Started {
  std::expected<protocol::Started, protocol::BridgeError> said;
  friend bool operator==(const Started&, const Started&) = default;
};

}  // namespace machine_answer

struct MachineAnswer
    : std::variant<machine_answer::Directory, machine_answer::Paths, machine_answer::View,
                   machine_answer::Views, machine_answer::Git, machine_answer::Done,
                   machine_answer::Says, machine_answer::Sessions, machine_answer::Delivered,
                   machine_answer::Probed, machine_answer::Started> {
  using variant::variant;
  using Directory = machine_answer::Directory;
  using Paths = machine_answer::Paths;
  using View = machine_answer::View;
  using Views = machine_answer::Views;
  using Git = machine_answer::Git;
  using Done = machine_answer::Done;
  using Says = machine_answer::Says;
  using Sessions = machine_answer::Sessions;
  using Delivered = machine_answer::Delivered;
  using Probed = machine_answer::Probed;
  using Started = machine_answer::Started;

  friend bool operator==(const MachineAnswer&, const MachineAnswer&) = default;
};

// Whether `answer` is of the kind that answers `ask`. An answer of another
// kind counts as no answer.
bool answers(const MachineAsk& ask, const MachineAnswer& answer);

// What the host says to a plugged computer. Tagged by "says".
namespace to_machine {

// The plug is accepted: this computer's identity on the host and the project
// the lent folder joined.
struct Plugged {
  protocol::MachineId machine;
  protocol::ProjectId project;
  friend bool operator==(const Plugged&, const Plugged&) = default;
};

// The plug is refused: a sentence for the person and the projects they may
// choose among.
struct Refused {
  std::string message;
  std::vector<PlugProject> projects;
  friend bool operator==(const Refused&, const Refused&) = default;
};

struct Ask {
  std::uint64_t ask = 0;
  MachineAsk of;
  friend bool operator==(const Ask&, const Ask&) = default;
};

}  // namespace to_machine

struct ToMachine : std::variant<to_machine::Plugged, to_machine::Refused, to_machine::Ask> {
  using variant::variant;
  using Plugged = to_machine::Plugged;
  using Refused = to_machine::Refused;
  using Ask = to_machine::Ask;

  friend bool operator==(const ToMachine&, const ToMachine&) = default;
};

// What a plugged computer says to the host. Tagged by "says".
namespace from_machine {

// The first frame of a session.
struct Hello {
  std::optional<protocol::MachineId> machine;  // the identity stored for this link and folder
  std::string name;                            // the computer's host name
  std::string folder;                          // the lent folder
  std::optional<std::string> repository;       // the folder's git repository root
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<protocol::ProjectId> project;  // the project the person named
  std::vector<PlugBridge> bridges;             // numbered from 0 for the whole session
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Answer {
  std::uint64_t ask = 0;
  MachineAnswer answer;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Paths under watched directories changed.
struct Changed {
  std::vector<std::string> paths;
  friend bool operator==(const Changed&, const Changed&) = default;
};

// An event one of this computer's bridges reported.
struct Reported {
  std::size_t bridge = 0;
  protocol::BridgeEvent event;
  friend bool operator==(const Reported&, const Reported&) = default;
};

}  // namespace from_machine

struct FromMachine : std::variant<from_machine::Hello, from_machine::Answer,
                                  from_machine::Changed, from_machine::Reported> {
  using variant::variant;
  using Hello = from_machine::Hello;
  using Answer = from_machine::Answer;
  using Changed = from_machine::Changed;
  using Reported = from_machine::Reported;

  friend bool operator==(const FromMachine&, const FromMachine&) = default;
};

// The text of one frame: compact JSON, members in their declared order.
std::string write_frame(const ToMachine& frame);
std::string write_frame(const FromMachine& frame);

// Reads one frame. Refused, with a sentence naming what was wrong: a text that
// is not one JSON object, a missing or repeated member, an unknown variant (the
// sentence lists the known ones), a value of the wrong JSON type. Members with
// other names are skipped.
json::Result<ToMachine> read_to_machine(std::string_view text);
json::Result<FromMachine> read_from_machine(std::string_view text);

}  // namespace corvane::plug

// ---------------------------------------------------------------------------
// JSON forms.

namespace corvane::json {

// A result crossing the plug wire: a one-member object, {"Ok": value} or
// {"Err": error}; a result without a value is {"Ok": null}. Reading skips
// other members and refuses an object holding both or neither.
template <class T, class E>
struct Codec<std::expected<T, E>> {
  static void write(Writer& w, const std::expected<T, E>& v) {
    w.begin_object();
    if (v) {
      w.key("Ok");
      if constexpr (std::is_void_v<T>) {
        w.null();
      } else {
        Codec<T>::write(w, *v);
      }
    } else {
      w.key("Err");
      Codec<E>::write(w, v.error());
    }
    w.end_object();
  }

  // Generic over the kit's value view, so it reads whatever the kit hands a codec.
  template <class V>
  static Result<std::expected<T, E>> read(const V& v, ReadContext ctx) {
    if (!v.is_object()) return std::unexpected(error::invalid_type(v, "a result"));
    std::optional<std::expected<T, E>> out;
    bool seen_ok = false, seen_err = false;
    for (const auto& [k, x] : v.as_object()) {
      const bool ok = k == "Ok";
      if (!ok && k != "Err") continue;
      bool& seen = ok ? seen_ok : seen_err;
      if (seen) return std::unexpected(error::duplicate_field(k));
      seen = true;
      if (ok) {
        if constexpr (std::is_void_v<T>) {
          if (!x.is_null()) return std::unexpected(error::invalid_type(x, "null"));
          out.emplace();
        } else {
          auto value = Codec<T>::read(x, ctx);
          if (!value) return std::unexpected(std::move(value.error()));
          out.emplace(std::move(*value));
        }
      } else {
        auto failure = Codec<E>::read(x, ctx);
        if (!failure) return std::unexpected(std::move(failure.error()));
        out.emplace(std::unexpect, std::move(*failure));
      }
    }
    if (seen_ok && seen_err) {
      return std::unexpected(Error{"a result holds `Ok` or `Err`, not both"});
    }
    if (!out) return std::unexpected(Error{"missing field `Ok` or `Err`"});
    return std::move(*out);
  }
};

template <>
struct Record<plug::PlugBridge> {
  using T = plug::PlugBridge;
  static constexpr std::string_view name = "PlugBridge";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("address", &T::address),
      required("owns_terminals", &T::owns_terminals),
  };
};

// Asks.

template <>
struct Record<plug::machine_ask::ListDirectory> {
  using T = plug::machine_ask::ListDirectory;
  static constexpr std::string_view name = "ListDirectory";
  static constexpr auto members = Table{optional("path", &T::path)};
};

template <>
struct Record<plug::machine_ask::FindFiles> {
  using T = plug::machine_ask::FindFiles;
  static constexpr std::string_view name = "FindFiles";
  static constexpr auto members = Table{
      required("folder", &T::folder),
      required("query", &T::query),
      required("limit", &T::limit),
  };
};

template <>
struct Record<plug::machine_ask::ViewAt> {
  using T = plug::machine_ask::ViewAt;
  static constexpr std::string_view name = "ViewAt";
  static constexpr auto members = Table{required("path", &T::path)};
};

template <>
struct Record<plug::machine_ask::View> {
  using T = plug::machine_ask::View;
  static constexpr std::string_view name = "View";
  static constexpr auto members = Table{required("record", &T::record)};
};

template <>
struct Record<plug::machine_ask::SettledViews> {
  using T = plug::machine_ask::SettledViews;
  static constexpr std::string_view name = "SettledViews";
  static constexpr auto members = Table{required("records", &T::records)};
};

template <>
struct Record<plug::machine_ask::GitWord> {
  using T = plug::machine_ask::GitWord;
  static constexpr std::string_view name = "GitWord";
  static constexpr auto members = Table{required("folder", &T::folder)};
};

template <>
struct Record<plug::machine_ask::Watch> {
  using T = plug::machine_ask::Watch;
  static constexpr std::string_view name = "Watch";
  static constexpr auto members = Table{required("paths", &T::paths)};
};

template <>
struct Record<plug::machine_ask::Sessions> {
  using T = plug::machine_ask::Sessions;
  static constexpr std::string_view name = "Sessions";
  static constexpr auto members = Table{required("bridge", &T::bridge)};
};

template <>
struct Record<plug::machine_ask::Deliver> {
  using T = plug::machine_ask::Deliver;
  static constexpr std::string_view name = "Deliver";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("handle", &T::handle),
      required("text", &T::text),
  };
};

template <>
struct Record<plug::machine_ask::Probe> {
  using T = plug::machine_ask::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto members = Table{required("bridge", &T::bridge)};
};

template <>
struct Record<plug::machine_ask::CanStart> {
  using T = plug::machine_ask::CanStart;
  static constexpr std::string_view name = "CanStart";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("runtime", &T::runtime),
  };
};

template <>
struct Record<plug::machine_ask::Start> {
  using T = plug::machine_ask::Start;
  static constexpr std::string_view name = "Start";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("request", &T::request),
  };
};

template <>
struct Record<plug::machine_ask::WatchSessions> {
  using T = plug::machine_ask::WatchSessions;
  static constexpr std::string_view name = "WatchSessions";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("handles", &T::handles),
  };
};

template <>
struct Tagged<plug::MachineAsk> {
  using T = plug::MachineAsk;
  static constexpr std::string_view name = "MachineAsk", tag = "ask";
  static constexpr auto variants = Table{
      variant<T::ListDirectory>("list_directory"),
      variant<T::FindFiles>("find_files"),
      variant<T::ViewAt>("view_at"),
      variant<T::View>("view"),
      variant<T::SettledViews>("settled_views"),
      variant<T::GitWord>("git_word"),
      variant<T::Watch>("watch"),
      variant<T::Sessions>("sessions"),
      variant<T::Deliver>("deliver"),
      variant<T::Probe>("probe"),
      variant<T::CanStart>("can_start"),
      variant<T::Start>("start"),
      variant<T::WatchSessions>("watch_sessions"),
  };
};

// Answers: every kind but "done" holds its content under "said".

template <>
struct Record<plug::machine_answer::Directory> {
  using T = plug::machine_answer::Directory;
  static constexpr std::string_view name = "Directory";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Paths> {
  using T = plug::machine_answer::Paths;
  static constexpr std::string_view name = "Paths";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::View> {
  using T = plug::machine_answer::View;
  static constexpr std::string_view name = "View";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Views> {
  using T = plug::machine_answer::Views;
  static constexpr std::string_view name = "Views";
  static constexpr auto members = Table{required("said", &T::said)};
};

// Written as null outside a repository; a missing "said" reads the same.
template <>
struct Record<plug::machine_answer::Git> {
  using T = plug::machine_answer::Git;
  static constexpr std::string_view name = "Git";
  static constexpr auto members = Table{nullable("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Says> {
  using T = plug::machine_answer::Says;
  static constexpr std::string_view name = "Says";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Sessions> {
  using T = plug::machine_answer::Sessions;
  static constexpr std::string_view name = "Sessions";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Delivered> {
  using T = plug::machine_answer::Delivered;
  static constexpr std::string_view name = "Delivered";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Probed> {
  using T = plug::machine_answer::Probed;
  static constexpr std::string_view name = "Probed";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Record<plug::machine_answer::Started> {
  using T = plug::machine_answer::Started;
  static constexpr std::string_view name = "Started";
  static constexpr auto members = Table{required("said", &T::said)};
};

template <>
struct Tagged<plug::MachineAnswer> {
  using T = plug::MachineAnswer;
  static constexpr std::string_view name = "MachineAnswer", tag = "answer";
  static constexpr auto variants = Table{
      variant<T::Directory>("directory"),
      variant<T::Paths>("paths"),
      variant<T::View>("view"),
      variant<T::Views>("views"),
      variant<T::Git>("git"),
      variant<T::Done>("done"),
      variant<T::Says>("says"),
      variant<T::Sessions>("sessions"),
      variant<T::Delivered>("delivered"),
      variant<T::Probed>("probed"),
      variant<T::Started>("started"),
  };
};

// Frames.

template <>
struct Record<plug::to_machine::Plugged> {
  using T = plug::to_machine::Plugged;
  static constexpr std::string_view name = "Plugged";
  static constexpr auto members = Table{
      required("machine", &T::machine),
      required("project", &T::project),
  };
};

template <>
struct Record<plug::to_machine::Refused> {
  using T = plug::to_machine::Refused;
  static constexpr std::string_view name = "Refused";
  static constexpr auto members = Table{
      required("message", &T::message),
      omit_default("projects", &T::projects),
  };
};

template <>
struct Record<plug::to_machine::Ask> {
  using T = plug::to_machine::Ask;
  static constexpr std::string_view name = "Ask";
  static constexpr auto members = Table{
      required("ask", &T::ask),
      required("of", &T::of),
  };
};

template <>
struct Tagged<plug::ToMachine> {
  using T = plug::ToMachine;
  static constexpr std::string_view name = "ToMachine", tag = "says";
  static constexpr auto variants = Table{
      variant<T::Plugged>("plugged"),
      variant<T::Refused>("refused"),
      variant<T::Ask>("ask"),
  };
};

template <>
struct Record<plug::from_machine::Hello> {
  using T = plug::from_machine::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto members = Table{
      optional("machine", &T::machine),
      required("name", &T::name),
      required("folder", &T::folder),
      optional("repository", &T::repository),
      optional("remote", &T::remote),
      optional("branch", &T::branch),
      optional("project", &T::project),
      defaulted("bridges", &T::bridges),
  };
};

template <>
struct Record<plug::from_machine::Answer> {
  using T = plug::from_machine::Answer;
  static constexpr std::string_view name = "Answer";
  static constexpr auto members = Table{
      required("ask", &T::ask),
      required("answer", &T::answer),
  };
};

template <>
struct Record<plug::from_machine::Changed> {
  using T = plug::from_machine::Changed;
  static constexpr std::string_view name = "Changed";
  static constexpr auto members = Table{required("paths", &T::paths)};
};

template <>
struct Record<plug::from_machine::Reported> {
  using T = plug::from_machine::Reported;
  static constexpr std::string_view name = "Reported";
  static constexpr auto members = Table{
      required("bridge", &T::bridge),
      required("event", &T::event),
  };
};

template <>
struct Tagged<plug::FromMachine> {
  using T = plug::FromMachine;
  static constexpr std::string_view name = "FromMachine", tag = "says";
  static constexpr auto variants = Table{
      variant<T::Hello>("hello"),
      variant<T::Answer>("answer"),
      variant<T::Changed>("changed"),
      variant<T::Reported>("reported"),
  };
};

}  // namespace corvane::json
