/*
 * Makes a machine reached through a plug, and its bridges, look like local ones by turning calls
 * into asks on one shared Asker. A call builds a MachineAsk, waits for the MachineAnswer, and
 * unpacks the kind it expects. No answer and an answer of another kind are treated alike: as an
 * error, an empty result or a fallback, depending on the return type. The plain methods block
 * their thread, while the awaited ones suspend a coroutine and share the same unpacking helpers.
 */
#include "corvane/host/machine/plugged.hpp"

#include "corvane/folder/views.hpp"

namespace corvane::host::machine {

using plug::MachineAnswer;
using plug::MachineAsk;
using protocol::BridgeError;

namespace {

class UnlistedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane machine"; }
  std::string message(int reason) const override {
    switch (static_cast<Unlisted>(reason)) {
      case Unlisted::did_not_answer: return "the machine did not answer";
      case Unlisted::could_not_read: return "the machine could not read it";
    }
    // Reached only for a number outside the enum, which an error_code can carry; the switch has no
    // default.
    return "the machine could not list it";
  }
};

// The answer when it is of kind `Kind`.
template <class Kind>
std::optional<Kind> kind_of(std::optional<MachineAnswer> answer) {
  if (!answer) return std::nullopt;
  if (auto* kind = std::get_if<Kind>(&*answer)) return std::move(*kind);
  return std::nullopt;
}

// The answer of kind `Kind`, when the ask was answered with that kind.
template <class Kind>
std::optional<Kind> answer_of(Asker& asker, MachineAsk ask) {
  return kind_of<Kind>(asker.ask(std::move(ask)));
}

std::vector<std::string> paths_of(std::optional<MachineAnswer> answer) {
  auto paths = kind_of<MachineAnswer::Paths>(std::move(answer));
  // An empty list can thus mean that nothing was found or that the machine did not answer; the
  // return type cannot tell them apart.
  if (!paths) return {};
  return std::move(paths->said);
}

protocol::FileView view_of(std::optional<MachineAnswer> answer) {
  auto view = kind_of<MachineAnswer::View>(std::move(answer));
  // A FileView has to be returned even without an answer, so this one is made by the host's own
  // folder code and the machine is not asked again.
  if (!view) return folder::view_at("");
  return std::move(view->said);
}

std::optional<protocol::GitWord> word_of(std::optional<MachineAnswer> answer) {
  auto git = kind_of<MachineAnswer::Git>(std::move(answer));
  if (!git) return std::nullopt;
  return std::move(git->said);
}

std::vector<std::shared_ptr<protocol::Bridge>> plugged_bridges(const std::vector<plug::PlugBridge>& announced,
                                                               const std::shared_ptr<Asker>& asker) {
  std::vector<std::shared_ptr<protocol::Bridge>> bridges;
  bridges.reserve(announced.size());
  for (std::size_t i = 0; i < announced.size(); ++i) {
    // A bridge's place in the announced list is the index its asks carry: the second one announced
    // asks with 1. Sorting or filtering here would send asks to the wrong bridge.
    bridges.push_back(std::make_shared<PluggedBridge>(i, announced[i], asker));
  }
  return bridges;
}

}  // namespace

std::error_code make_error_code(Unlisted reason) {
  // An error_code keeps a pointer to its category and compares categories by address, so there
  // must be one object that outlives the codes.
  static const UnlistedCategory category;
  return {static_cast<int>(reason), category};
}

// Bridges.

PluggedBridge::PluggedBridge(std::size_t index, const plug::PlugBridge& announced, std::shared_ptr<Asker> asker)
    : index_(index),
      name_(announced.name),
      address_(announced.address),
      owns_terminals_(announced.owns_terminals),
      asker_(std::move(asker)) {}

// Stands for a missing answer and for one of the wrong kind. Errors the machine reports itself are
// passed on as they came.
BridgeError PluggedBridge::silent() const {
  return BridgeError::Unreachable{name_, address_, "its machine did not answer"};
}

std::string PluggedBridge::debug() const {
  return "plugged bridge " + std::to_string(index_) + " " + name_ + " at " + address_;
}

std::expected<void, BridgeError> PluggedBridge::probe() {
  auto probed = answer_of<MachineAnswer::Probed>(*asker_, MachineAsk::Probe{index_});
  if (!probed) return std::unexpected(silent());
  // Two layers are at work: the optional tells whether a fitting answer came, and the expected
  // inside it is what the machine said about the probe.
  return std::move(probed->said);
}

bool PluggedBridge::can_start(const protocol::RuntimeId& runtime) const {
  auto says = answer_of<MachineAnswer::Says>(*asker_, MachineAsk::CanStart{index_, runtime});
  // Silence counts as no, so a bridge whose machine does not answer is not offered as able to
  // start the runtime.
  return says && says->said;
}

std::expected<protocol::Started, BridgeError> PluggedBridge::start(const protocol::StartRequest& request) {
  auto started = answer_of<MachineAnswer::Started>(*asker_, MachineAsk::Start{index_, request});
  // Unreachable does not prove that nothing was started: an ask that was sent and then ran out of
  // time ends here too. The same holds for deliver().
  if (!started) return std::unexpected(silent());
  return std::move(started->said);
}

std::expected<std::vector<protocol::BridgeSession>, BridgeError> PluggedBridge::sessions() {
  auto sessions = answer_of<MachineAnswer::Sessions>(*asker_, MachineAsk::Sessions{index_});
  if (!sessions) return std::unexpected(silent());
  return std::move(sessions->said);
}

std::expected<void, BridgeError> PluggedBridge::deliver(const protocol::SessionHandle& handle, std::string_view text) {
  auto delivered =
      answer_of<MachineAnswer::Delivered>(*asker_, MachineAsk::Deliver{index_, handle, std::string(text)});
  if (!delivered) return std::unexpected(silent());
  return std::move(delivered->said);
}

void PluggedBridge::watch(Watcher watcher) { (void)watcher; }

void PluggedBridge::watch_sessions(std::vector<protocol::SessionHandle> handles) {
  // The answer is dropped, but this is the blocking ask(), so the caller still waits until the ask
  // ends.
  asker_->ask(MachineAsk::WatchSessions{index_, std::move(handles)});
}

std::vector<std::string> PluggedBridge::report(const std::vector<protocol::RuntimeId>& runtimes) const {
  (void)runtimes;
  // Asks directly because probe() is not const. The result is one line: the silence, the machine's
  // own error, or that the bridge answers.
  auto probed = answer_of<MachineAnswer::Probed>(*asker_, MachineAsk::Probe{index_});
  if (!probed) return {silent().message()};
  if (!probed->said) return {probed->said.error().message()};
  return {"answers on " + name_};
}

// The machine.

PluggedMachine::PluggedMachine(PluggedFacts facts, std::shared_ptr<Asker> asker,
                               const std::vector<plug::PlugBridge>& announced)
    : facts_(std::move(facts)), asker_(std::move(asker)), bridges_(plugged_bridges(announced, asker_)) {}

std::string PluggedMachine::debug() const {
  return "plugged machine " + facts_.id.text() + " " + facts_.name + " lending " + facts_.folder;
}

// Turns an answer into a listing or one of two errors: did_not_answer under the machine's name, or
// could_not_read with the sentence the plug sent. Blocking and awaited listings both end here, so
// they report alike.
std::expected<protocol::DirectoryListing, protocol::ListError> PluggedMachine::listing_of(
    std::optional<MachineAnswer> answer) const {
  using Kind = protocol::ListError::Kind;
  auto directory = kind_of<MachineAnswer::Directory>(std::move(answer));
  if (!directory) {
    // The enum becomes a std::error_code through make_error_code() above.
    return std::unexpected(protocol::ListError{Kind::unreadable, facts_.name, Unlisted::did_not_answer});
  }
  if (!directory->said) {
    // The plug's own sentence stands first in what people read.
    return std::unexpected(
        protocol::ListError{Kind::unreadable, std::move(directory->said.error()), Unlisted::could_not_read});
  }
  return std::move(*directory->said);
}

std::expected<protocol::DirectoryListing, protocol::ListError> PluggedMachine::list_directory(
    const std::optional<std::string>& path) {
  return listing_of(asker_->ask(MachineAsk::ListDirectory{path}));
}

std::vector<std::string> PluggedMachine::find_files(const std::string& folder, const std::string& query,
                                                    std::size_t limit) {
  return paths_of(asker_->ask(MachineAsk::FindFiles{folder, query, limit}));
}

protocol::FileView PluggedMachine::view_at(const std::string& path) {
  return view_of(asker_->ask(MachineAsk::ViewAt{path}));
}

protocol::FileView PluggedMachine::view(const protocol::FileContent& file) {
  // The whole file content travels with the ask, whereas view_at() sends just a path.
  return view_of(asker_->ask(MachineAsk::View{file}));
}

std::optional<std::vector<protocol::FileView>> PluggedMachine::settled_views(
    const std::vector<protocol::FileContent>& files) {
  auto views = answer_of<MachineAnswer::Views>(*asker_, MachineAsk::SettledViews{files});
  // The caller gets one view for each file or nothing: three files answered with two views give
  // nullopt, not a short list.
  if (!views || views->said.size() != files.size()) return std::nullopt;
  return std::move(views->said);
}

std::optional<protocol::GitWord> PluggedMachine::git_word(const std::string& folder) {
  return word_of(asker_->ask(MachineAsk::GitWord{folder}));
}

void PluggedMachine::watch_directories(std::set<std::string> directories) {
  // Sends the full set in one ask and waits for it to end, though the answer is not used.
  asker_->ask(MachineAsk::Watch{{directories.begin(), directories.end()}});
}

// The awaited methods take their arguments by value, since a reference could dangle once the
// coroutine is suspended and the caller has gone on.
boost::asio::awaitable<std::expected<protocol::DirectoryListing, protocol::ListError>>
PluggedMachine::list_directory_awaited(std::optional<std::string> path) {
  MachineAsk ask = MachineAsk::ListDirectory{std::move(path)};
  // listing_of() reads facts_ after the wait, so the machine must stay alive until this coroutine
  // finishes.
  co_return listing_of(co_await asker_->ask_awaited(std::move(ask)));
}

boost::asio::awaitable<std::vector<std::string>> PluggedMachine::find_files_awaited(std::string folder,
                                                                                   std::string query,
                                                                                   std::size_t limit) {
  MachineAsk ask = MachineAsk::FindFiles{std::move(folder), std::move(query), limit};
  // As in find_files(), a silent machine gives an empty list.
  co_return paths_of(co_await asker_->ask_awaited(std::move(ask)));
}

boost::asio::awaitable<protocol::FileView> PluggedMachine::view_at_awaited(std::string path) {
  MachineAsk ask = MachineAsk::ViewAt{std::move(path)};
  co_return view_of(co_await asker_->ask_awaited(std::move(ask)));
}

boost::asio::awaitable<protocol::FileView> PluggedMachine::view_awaited(protocol::FileContent file) {
  MachineAsk ask = MachineAsk::View{std::move(file)};
  co_return view_of(co_await asker_->ask_awaited(std::move(ask)));
}

boost::asio::awaitable<std::optional<protocol::GitWord>> PluggedMachine::git_word_awaited(std::string folder) {
  MachineAsk ask = MachineAsk::GitWord{std::move(folder)};
  // Here nullopt covers silence as well as a machine that answered with no git word.
  co_return word_of(co_await asker_->ask_awaited(std::move(ask)));
}

}  // namespace corvane::host::machine
