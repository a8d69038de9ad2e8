// A bearer store in memory for tests, which can be told to refuse.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/app/bearer.hpp"

namespace corvane::app::testing {

class MemoryBearers final : public bearer::Bearers {
 public:
  // While set, keep and forget refuse with this explanation.
  std::optional<std::string> refusing;

  std::expected<void, bearer::BearerError> keep(std::string_view router, const bearer::Bearer& bearer) override {
    std::lock_guard lock(mutex_);
    if (refusing) return std::unexpected(bearer::BearerError{*refusing});
    kept_.insert_or_assign(std::string(router), bearer);
    return {};
  }
  std::optional<bearer::Bearer> read(std::string_view router) override {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(std::string(router));
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, bearer::BearerError> forget(std::string_view router) override {
    std::lock_guard lock(mutex_);
    if (refusing) return std::unexpected(bearer::BearerError{*refusing});
    kept_.erase(std::string(router));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, bearer::Bearer> kept_;
};

}  // namespace corvane::app::testing
