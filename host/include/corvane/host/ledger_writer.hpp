// Writes the session ledger off the host lock. The hub hands over the
// ledger's text, in the pieces it shares with the ledger, after every call
// that changed it; one thread of the writer's own joins and writes the texts
// in turn (through a flushed temporary file and a
// rename), and when several arrive while it writes, only the latest is
// written next: a burst of changes costs one write per write's time, and no
// caller waits for the disk. Whatever is still waiting is written before the
// writer goes. Where the system starts no thread for it, the caller writes the
// text itself. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/host_core/sessions.hpp"

namespace corvane::host {

class LedgerWriter {
 public:
  explicit LedgerWriter(std::filesystem::path data_dir);
  // Writes the text still waiting, if any, then ends the thread.
  ~LedgerWriter();
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  // The ledger's text as it now stands; replaces a text still waiting.
  void offer(host_core::LedgerText text);
  // Returns once every text offered before the call is written, or was
  // replaced by a later one that is.
  void flush();

 private:
  void run();
  // Takes the text waiting, if any, and writes it.
  void write_waiting();

  const std::filesystem::path data_dir_;
  std::mutex mutex_;
  // Held from taking a text to its end on the disk, so that texts land in the
  // order they were offered, whichever thread writes them.
  std::mutex writing_;
  std::condition_variable wake_;
  std::condition_variable written_;
  // Guarded by mutex_:
  std::optional<host_core::LedgerText> waiting_;
  std::uint64_t offered_ = 0;  // texts offered so far
  std::uint64_t done_ = 0;     // of those, how many are written or replaced
  bool stopping_ = false;
  std::thread thread_;  // started with the first text
};

}  // namespace corvane::host
