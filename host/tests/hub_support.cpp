// What of the hub's tests' support reaches into the hub's services.
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "hub_support.hpp"

namespace corvane::host::testing {

HubOver::HubOver(std::vector<std::string> letters, HubParts parts, std::vector<std::shared_ptr<Bridge>> bridges) {
  const auto config = config_in(dir_.path());
  std::vector<core::Store> stores;
  for (const auto& letter : letters) stores.push_back(open_store(config.data_dir, "prj_" + letter));
  hub_ = Hub::with_bridges(config, std::move(stores), std::move(bridges), std::move(parts));
  for (const auto& letter : letters) {
    const auto made = run(io_, hub_->apply_ops(ProjectId("prj_" + letter), Actor::system(),
                                               {canvas("obj_canvas_" + letter)}, std::nullopt));
    EXPECT_TRUE(made) << made.error().message();
  }
  // Wake-ups of the set-up are not the tests' business.
  file_watch_woken();
  hub_->live_mode().wake.try_take();
}

bool HubOver::file_watch_woken() {
  asio::cancellation_signal stop;
  auto waiting = async::testing::spawn(io_, hub_->file_watch().files.records_notified(), &stop);
  async::testing::settle(io_);
  if (!waiting->done) {
    stop.emit(asio::cancellation_type::terminal);
    async::testing::settle(io_);
  }
  return waiting->succeeded();
}

}  // namespace corvane::host::testing
