// Bodies that carry a project's log outside the canvas protocol: the batches
// of a project moving between this host and a far host, and the window of
// log events the history route answers. Plain values with one JSON form
// each; safe to share read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::protocol {

// One log row of a carried batch.
struct CarriedEvent {
  Timestamp at;  // when it was logged
  Actor actor;
  EventPayload payload;

  friend bool operator==(const CarriedEvent&, const CarriedEvent&) = default;
};

// One batch of a project's log, its rows in log order.
struct CarriedBatch {
  BatchId batch;
  std::vector<CarriedEvent> events;

  friend bool operator==(const CarriedBatch&, const CarriedBatch&) = default;
};

// The body posted to a far host to hand a project over.
struct ProjectArrival {
  // The media type the body is sent with.
  static constexpr std::string_view content_type = "application/json; charset=utf-8";

  ProjectOrigin from;
  std::vector<CarriedBatch> batches;  // the whole log grouped by batch, in log order

  // The body as sent: indented by two spaces per level, a space after each
  // colon.
  std::string body() const;

  friend bool operator==(const ProjectArrival&, const ProjectArrival&) = default;
};

// The receiver's account of carried batches.
struct ProjectArrived {
  std::vector<BatchId> applied;    // applied now
  std::vector<BatchId> delivered;  // already there, skipped

  friend bool operator==(const ProjectArrived&, const ProjectArrived&) = default;
};

// One page of a project's batches, as a far host answers a batches request.
struct CarriedBatches {
  std::vector<CarriedBatch> batches;
  bool more = false;        // whether further batches follow this page
  std::uint64_t after = 0;  // the position to ask with for the next page

  friend bool operator==(const CarriedBatches&, const CarriedBatches&) = default;
};

// The answer of the history route: log rows with the base they replay on.
struct HistoryWindow {
  // The newest keyframe below the position asked for; absent for a run of
  // events after a given position.
  std::optional<Floor> floor;
  std::vector<WorkspaceEvent> events;  // in log order
  // The position to ask with for the window before this one.
  std::optional<std::int64_t> earlier;

  friend bool operator==(const HistoryWindow&, const HistoryWindow&) = default;
};

}  // namespace corvane::protocol

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::CarriedEvent> {
  using T = corvane::protocol::CarriedEvent;
  static constexpr std::string_view name = "CarriedEvent";
  static constexpr auto members = Table{
      required("at", &T::at),
      required("actor", &T::actor),
      required("payload", &T::payload),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::CarriedBatch> {
  using T = corvane::protocol::CarriedBatch;
  static constexpr std::string_view name = "CarriedBatch";
  static constexpr auto members = Table{
      required("batch", &T::batch),
      required("events", &T::events),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ProjectArrival> {
  using T = corvane::protocol::ProjectArrival;
  static constexpr std::string_view name = "ProjectArrival";
  static constexpr auto members = Table{
      required("from", &T::from),
      required("batches", &T::batches),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ProjectArrived> {
  using T = corvane::protocol::ProjectArrived;
  static constexpr std::string_view name = "ProjectArrived";
  static constexpr auto members = Table{
      required("applied", &T::applied),
      required("delivered", &T::delivered),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::CarriedBatches> {
  using T = corvane::protocol::CarriedBatches;
  static constexpr std::string_view name = "CarriedBatches";
  static constexpr auto members = Table{
      required("batches", &T::batches),
      required("more", &T::more),
      required("after", &T::after),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::HistoryWindow> {
  using T = corvane::protocol::HistoryWindow;
  static constexpr std::string_view name = "HistoryWindow";
  static constexpr auto members = Table{
      optional("floor", &T::floor),
      required("events", &T::events),
      optional("earlier", &T::earlier),
  };
};
