// Test helper: an ES-module registry held in memory, url -> answer or failure
// sentence. It records every url fetched, in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host_core/module_completion.hpp"

namespace corvane::host_core::testing {

// Has no trailing slash, because `serve` appends paths that bring their own leading one.
inline const std::string registry_base = "https://registry.test";

// `fetch` records the URL before looking it up, so failed requests count in `fetched` too. A
// planned failure wins over an answer for the same URL.
class MemoryRegistry final : public modules::ModuleRegistry {
 public:
  std::string_view base() const override { return base_; }
  std::expected<modules::RegistryAnswer, std::string> fetch(const std::string& url) override {
    fetched.push_back(url);
    if (auto failure = failures.find(url); failure != failures.end()) return std::unexpected(failure->second);
    if (auto answer = answers.find(url); answer != answers.end()) return answer->second;
    return std::unexpected("the registry answered 404 (not found)");
  }
  void serve(const std::string& path, std::string body, std::optional<std::string> canonical = {}) {
    // The lookup compares whole URLs, so the path must carry the exact query the code under test
    // will send. Serving a path again replaces its answer.
    answers[registry_base + path] = modules::RegistryAnswer{std::move(canonical), std::move(body)};
  }

  std::map<std::string, modules::RegistryAnswer> answers;
  // Keyed by the full URL, base included, unlike the path that `serve` takes.
  std::map<std::string, std::string> failures;
  std::vector<std::string> fetched;

 private:
  std::string base_ = registry_base;
};

}  // namespace corvane::host_core::testing
