// The host's client of the ES-module registry: one blocking GET per module,
// through the HTTP kit. The registry's address must be https (plain http is
// accepted only on a loopback address, for tests); redirects are followed
// only within the registry's own scheme, host and port. The whole exchange,
// redirects included, has one time limit, and the body a size limit; the
// kit's connect and stall limits hold too.
//
// A plain value; `fetch` holds no state between calls, so one client may
// serve several threads. Each call blocks its thread for up to the time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/host_core/module_completion.hpp"

namespace corvane::host_core::modules {

struct RegistryLimits {
  std::chrono::milliseconds time{30'000};  // the whole exchange
  std::size_t redirects = 10;
  std::size_t body_bytes = 10 * 1024 * 1024;
};

class ModuleRegistryClient final : public ModuleRegistry {
 public:
  // Every trailing "/" of `base` is dropped.
  explicit ModuleRegistryClient(std::string_view base, RegistryLimits limits = {});

  std::string_view base() const override { return base_; }

  // The module at `url`, which must be an address on the registry. Fails
  // with "the registry answered 404 (not found)", "the registry answered
  // {status}", "the registry did not answer in time", "the registry could
  // not be reached ({why})" or "the registry's answer could not be read
  // ({why})". The canonical path is the "x-esm-path" header when it holds
  // only visible ASCII and tabs.
  std::expected<RegistryAnswer, std::string> fetch(const std::string& url) override;

 private:
  std::string base_;
  RegistryLimits limits_;
};

}  // namespace corvane::host_core::modules
