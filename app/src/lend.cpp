// The account session's lending: the command line's machine plug, run on a
// thread of its own for each lent folder, into the cloud host.
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/app/account.hpp"
#include "corvane/app/cloud.hpp"
#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"
#include "corvane/plug/daemon.hpp"

namespace corvane::app::account {

namespace {

spdlog::logger& lending_log() { return log::target("corvane_app::lending"); }

}  // namespace

std::string LendError::what() const {
  switch (kind) {
    case Kind::not_a_folder: return text + " is not a folder on this machine";
    case Kind::signed_out: return "no account is signed in";
    case Kind::not_started: return "the folder's plug could not be started: " + text;
    case Kind::unfit_cloud: break;
  }
  return text;
}

std::expected<void, LendError> Session::lend(std::string_view cloud, const std::filesystem::path& folder,
                                             protocol::ProjectId project, std::filesystem::path data_dir,
                                             std::vector<std::shared_ptr<protocol::Bridge>> bridges,
                                             BeforeStart before_start) {
  std::error_code unresolved;
  const auto canonical = std::filesystem::canonical(folder, unresolved);
  if (unresolved) return std::unexpected(LendError{LendError::Kind::not_a_folder, folder.string()});
  // The bearer goes to the cloud in the plug's link: only where it may go.
  if (auto fit = cloud::socket_of(cloud); !fit) {
    return std::unexpected(LendError{LendError::Kind::unfit_cloud, std::move(fit.error().text)});
  }

  // The held bearer is copied before the lent folders are locked: no one holds both locks.
  const auto held = bearer();
  // What is lent and the new lend are one step: two lends of one folder never both start a plug.
  std::lock_guard lock(lent_->lock);
  if (lent_->lent.contains(canonical)) return {};
  if (!held) return std::unexpected(LendError{LendError::Kind::signed_out, {}});

  std::string_view base = cloud;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string link = std::string(base) + "#" + held->text();
  plug::daemon::Plug settings{.folder = canonical,
                              .identity_dir = std::move(data_dir),
                              .bridges = std::move(bridges),
                              .project = project,
                              .before_start = std::move(before_start)};
  auto stop = std::make_shared<plug::daemon::Stop>();
  try {
    std::thread([lent = lent_, settings = std::move(settings), link = std::move(link), stop, canonical,
                 bearer = *held]() mutable {
      auto ran = plug::daemon::run(std::move(settings), link, *stop);
      if (!ran) {
        lending_log().warn("the folder stopped being lent err={} folder={}",
                           cloud::redacted(ran.error().message(), bearer), json::lossy_utf8(canonical.native()));
      }
      std::lock_guard lock(lent->lock);
      if (auto found = lent->lent.find(canonical); found != lent->lent.end() && found->second.task == stop) {
        lent->lent.erase(found);
      }
      --lent->running;
      lent->ended.notify_all();
    }).detach();
  } catch (const std::system_error& failed) {
    return std::unexpected(LendError{LendError::Kind::not_started, failed.what()});
  }
  ++lent_->running;
  lent_->lent.insert_or_assign(canonical, Lent{.folder = canonical, .project = std::move(project), .task = stop});
  return {};
}

Session::~Session() { (void)end_lending(kLendingBound); }

bool Session::end_lending(std::chrono::milliseconds bound) {
  std::unique_lock lock(lent_->lock);
  for (const auto& [folder, lent] : lent_->lent) lent.task->stop();
  return lent_->ended.wait_for(lock, bound, [&] { return lent_->running == 0; });
}

}  // namespace corvane::app::account
