// `Locked<T>`: a value behind a plain mutex, reached only through `with`, which
// runs one short operation on it with the mutex held. The hub keeps its small
// maps this way: each is held for one look-up, insertion, removal or whole
// replacement, never across a wait and never while another lock is taken.
// Safe on any thread; not copyable.
#pragma once

#include <mutex>
#include <utility>

namespace corvane::host {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `operation(value)` under the mutex and answers what it answers. The
  // operation must not wait, and must not throw after it changed the value.
  template <class Operation>
  decltype(auto) with(Operation&& operation) {
    std::lock_guard lock(mutex_);
    return std::forward<Operation>(operation)(value_);
  }
  template <class Operation>
  decltype(auto) with(Operation&& operation) const {
    std::lock_guard lock(mutex_);
    return std::forward<Operation>(operation)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace corvane::host
