/*
 * Writes the session ledger's text to disk on a background thread, so that a caller normally only
 * leaves its text and goes on. One slot holds the newest text, and an offer made before the last
 * one was taken replaces it. Two counters, of offers made and offers dealt with, let a flush know
 * when its text has had its turn.
 */
#include "corvane/host/ledger_writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "corvane/host_core/sessions.hpp"
#include "hub_log.hpp"

namespace corvane::host {

LedgerWriter::LedgerWriter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

LedgerWriter::~LedgerWriter() {
  {
    // Text still waiting is written before the thread ends, as run returns only once the slot is
    // empty.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LedgerWriter::offer(host_core::LedgerText text) {
  bool alone = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_ = std::move(text);
    ++offered_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        // Where the system starts no thread, the text is written here: late
        // for the caller, but neither lost nor left for a flush to wait on.
        hub_log().warn("the session ledger's writer could not start a thread; written by its caller err={}",
                       e.what());
        alone = true;
      }
    }
  }
  if (alone) {
    write_waiting();
    return;
  }
  wake_.notify_one();
}

void LedgerWriter::flush() {
  std::unique_lock lock(mutex_);
  // Later offers don't prolong the wait. With offers 1 to 3 made before a write, that write covers
  // 3 and also frees a flush wanting 2.
  const std::uint64_t wanted = offered_;
  written_.wait(lock, [&] { return done_ >= wanted; });
}

void LedgerWriter::run() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return waiting_ || stopping_; });
      if (!waiting_) return;  // stopping, with nothing left to write
    }
    write_waiting();
  }
}

void LedgerWriter::write_waiting() {
  const std::lock_guard writing(writing_);
  std::optional<host_core::LedgerText> taken;
  std::uint64_t covers = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!waiting_) return;  // another writer took it
    taken = std::move(waiting_);
    waiting_.reset();
    covers = offered_;
  }
  const std::string text = taken->joined();
  taken.reset();
  if (auto saved = host_core::SessionLedger::write_text(data_dir_, text); !saved) {
    hub_log().warn("could not write the session ledger err={}", saved.error().message);
  }
  {
    const std::lock_guard lock(mutex_);
    // Advanced after a failed write too, or a flush would wait forever.
    done_ = std::max(done_, covers);
  }
  written_.notify_all();
}

}  // namespace corvane::host
