// The move-project client: how this host talks to a far host (in practice the
// cloud host) when a project moves. Four blocking calls over HTTP — let a
// project depart, fetch one page of its carried batches, hand over a run of
// batches, upload one blob — and the local helpers that build the batches a
// push carries and list the blobs they name.
//
// `FarHost` is a plain value built once per move and copied into each call;
// the calls share nothing, so any thread may make them. Each call blocks its
// thread (run it on the blocking pool) and makes one exchange through the
// HTTP kit, with a fresh connection: it gives up when the far host cannot be
// connected to in time or its exchange stalls below a slowest rate, when it
// takes too long as a whole, and when the answer grows too long; redirects
// are not followed; plain http, and so a token over it, goes only to this
// computer. Errors are chains whose outermost sentence names the failure;
// the token never appears in them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host/failure.hpp"
#include "corvane/http/client.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/transfer.hpp"

namespace corvane::host::move_project {

// Batches asked for per page, in both directions of a move.
inline constexpr std::uint64_t kPageSize = 200;

// The longest answer taken from a far host, and the longest run another host
// may hand over here.
inline constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;

// When a far-host exchange is given up: the connection (TLS included) not
// made within `connect`; fewer than `slowest_bytes` a second moving for
// `stall`, waiting for an answer included; the whole exchange longer than
// `whole`, however steadily it moves; an answer body longer than
// `answer_bytes`.
using FarHostLimits = http::Limits;
inline constexpr FarHostLimits kFarHostLimits{.connect = std::chrono::seconds(10),
                                              .stall = std::chrono::seconds(30),
                                              .slowest_bytes = 100,
                                              .whole = std::chrono::seconds(900),
                                              .answer_bytes = kAnswerLimit};

// Set once by the host when it stops: every exchange still in flight then
// ends within about a second, so no far host holds a stopping host up.
using Abandoned = std::shared_ptr<const std::atomic<bool>>;

class FarHost {
 public:
  // `base` with every trailing "/" removed; `token`, when present, is sent as
  // a bearer token with every request.
  FarHost(std::string_view base, std::optional<std::string> token, FarHostLimits limits = kFarHostLimits,
          Abandoned abandoned = nullptr);

  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }
  const FarHostLimits& limits() const { return limits_; }
  // Whether the exchanges were given up before they ended.
  bool abandoned() const { return abandoned_ && abandoned_->load(); }
  const Abandoned& abandoned_flag() const { return abandoned_; }

 private:
  std::string base_;
  std::optional<std::string> token_;
  FarHostLimits limits_;
  Abandoned abandoned_;
};

// The machine a pushed project's folder lies on, as the far host will plug it.
using MachineRecord = protocol::ops::PlugMachine;

// POST "/v0/projects/{project}/depart" with {"into": place}; the answer must
// be JSON and is otherwise ignored.
std::expected<void, Failure> ask_to_depart(const FarHost& far, const protocol::ProjectId& project,
                                           const protocol::Place& into);

// GET "/v0/projects/{project}/batches?after={after}&limit=200". A page that
// names a blob by a text that is not a blob name cannot be read.
std::expected<protocol::CarriedBatches, Failure> ask_run(const FarHost& far, const protocol::ProjectId& project,
                                                         std::uint64_t after);

// POST "/v0/projects/{project}/arrive" with the arrival.
std::expected<protocol::ProjectArrived, Failure> send_run(const FarHost& far, const protocol::ProjectId& project,
                                                          const protocol::ProjectArrival& arrival);

// POST "/v0/blobs" with the bytes, sent as the blob's media type. Only the
// answer's status is looked at.
std::expected<void, Failure> send_blob(const FarHost& far, const protocol::BlobRef& blob, std::string_view bytes);

// {log, place}.
protocol::ProjectOrigin origin(protocol::LogId log, protocol::Place place);

// One batch creating each template in the given order, stamped with the
// template's time and maker; nothing without templates.
std::optional<protocol::CarriedBatch> the_templates(const protocol::BatchId& batch,
                                                    const std::vector<protocol::WorkspaceObject>& templates);

// The batch that ends a push on the far host, made by the person "move" now:
// the machine plugged in (only with a record), then the project moved in from
// `from`.
protocol::CarriedBatch the_arrival(const protocol::BatchId& batch, const protocol::ProjectId& project,
                                   const protocol::ProjectOrigin& from, const std::optional<MachineRecord>& machine);

// Every distinct blob the batches' created and updated images, attachments
// and mini apps name, as first mentioned, in order of first mention.
std::vector<protocol::BlobRef> blobs_named(const std::vector<protocol::CarriedBatch>& batches);

// The error sentences.
inline constexpr std::string_view kUnreachable = "the far host could not be reached";
std::string unreachable_for_blob(std::string_view hash);
std::string refused(long status, std::string_view message);
std::string refused_blob(std::string_view hash, long status);
std::string unreadable(std::string_view why);

}  // namespace corvane::host::move_project
