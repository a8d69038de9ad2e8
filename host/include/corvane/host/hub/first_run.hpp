// `FirstRun`: what a host that holds no project does at its first greeting:
// the project "Unorganised" for the data directory's sample folder of that
// name, the sample files written into it, and a "Welcome" canvas holding the
// first-run scene.
//
// One per hub, made with it and living as long as it (`Hub::first_run`); not
// copyable. Safe on any thread; runs take turns.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/mutex.hpp"
#include "corvane/core/error.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"

namespace corvane::host {

class Hub;

class FirstRun {
 public:
  // `hub` owns the service and outlives it.
  explicit FirstRun(Hub& hub) : hub_(hub) {}
  FirstRun(const FirstRun&) = delete;
  FirstRun& operator=(const FirstRun&) = delete;

  // On a host that holds no project: makes the project "Unorganised" for the
  // data directory's sample folder of that name, writes the sample files into
  // it and applies a "Welcome" canvas with the first-run scene as one batch of
  // the system actor. Each failure is a warning that ends only the first run.
  // Runs take turns; on a host with a project it does nothing.
  boost::asio::awaitable<void> mint();

 private:
  // Writes the sample files into `folder` and stores the scene's blobs (on the
  // blocking pool); the scene's operations on the canvas `canvas`, or the
  // first error.
  boost::asio::awaitable<std::expected<std::vector<protocol::WorkspaceOp>, core::IoError>> write_scene(
      std::filesystem::path folder, protocol::ObjectId canvas);

  Hub& hub_;
  // Makes the minting of the first-run project happen once at a time.
  async::Mutex turn_;
};

}  // namespace corvane::host
