#include "corvane/host/ledger_writer.hpp"

#include <utility>

#include "corvane/host_core/sessions.hpp"
#include "hub_log.hpp"

namespace corvane::host {

LedgerWriter::LedgerWriter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

LedgerWriter::~LedgerWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LedgerWriter::offer(host_core::LedgerText text) {
  {
    const std::lock_guard lock(mutex_);
    waiting_ = std::move(text);
    ++offered_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void LedgerWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t wanted = offered_;
  written_.wait(lock, [&] { return done_ >= wanted; });
}

void LedgerWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return waiting_ || stopping_; });
    if (!waiting_) return;  // stopping, with nothing left to write
    auto taken = std::move(*waiting_);
    waiting_.reset();
    const std::uint64_t covers = offered_;
    lock.unlock();
    const std::string text = taken.joined();
    taken = {};
    if (auto saved = host_core::SessionLedger::write_text(data_dir_, text); !saved) {
      hub_log().warn("could not write the session ledger err={}", saved.error().message);
    }
    lock.lock();
    done_ = covers;
    written_.notify_all();
  }
}

}  // namespace corvane::host
