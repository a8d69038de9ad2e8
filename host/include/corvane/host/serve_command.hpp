// `corvane serve`: resolve the configuration, open the project stores, and run
// the serving loop on a multi-threaded runtime until the interrupt signal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/host/failure.hpp"
#include "corvane/host/server/canvas.hpp"

namespace corvane::host {

class Hub;
namespace server {
struct Site;
}

struct ServeArgs {
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> token;
  std::optional<std::string> host_url;
  std::optional<std::filesystem::path> web_dir;
};

// `extend` may add routes to the site, over the host's hub, before it is
// served; `parts` are what the canvas sessions take of parts of the host built
// elsewhere.
using ExtendSite = std::function<void(server::Site&, const std::shared_ptr<Hub>&)>;
Outcome run_serve(const ServeArgs& args, const ExtendSite& extend = {}, server::CanvasParts parts = {});

}  // namespace corvane::host
