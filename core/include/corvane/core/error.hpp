// `StoreError`, the one error of the event store, and `IoError`, a failure of
// the file system as the store reports it. Plain values; their texts are
// complete lower-case sentences that reach agents, clients and logs unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "corvane/core/log.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/error.hpp"

namespace corvane::core {

// A file-system failure: the operating system's code and its text, which
// names the path involved.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError of(const std::filesystem::filesystem_error& e) { return IoError{e.code(), e.what()}; }
  static IoError of(std::error_code code, const std::filesystem::path& path) {
    return IoError{code, code.message() + ": \"" + path.string() + "\""};
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

namespace store_error {
// A rule of the reducer refused an operation or a batch.
struct Invalid {
  reducer::ReducerError error;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Log {
  LogError error;
  friend bool operator==(const Log&, const Log&) = default;
};
struct Io {
  IoError error;
  friend bool operator==(const Io&, const Io&) = default;
};
// The host core has no store for the project.
struct UnknownProject {
  protocol::ProjectId project;
  friend bool operator==(const UnknownProject&, const UnknownProject&) = default;
};
// The batch id is held by the memory of recorded batches.
struct AlreadyApplied {
  protocol::BatchId batch;
  friend bool operator==(const AlreadyApplied&, const AlreadyApplied&) = default;
};
// The project left this host.
struct ProjectMoved {
  protocol::ProjectId project;
  protocol::Place place;
  friend bool operator==(const ProjectMoved&, const ProjectMoved&) = default;
};
}  // namespace store_error

struct StoreError : std::variant<store_error::Invalid, store_error::Log, store_error::Io, store_error::UnknownProject,
                                 store_error::AlreadyApplied, store_error::ProjectMoved> {
  using Invalid = store_error::Invalid;
  using Log = store_error::Log;
  using Io = store_error::Io;
  using UnknownProject = store_error::UnknownProject;
  using AlreadyApplied = store_error::AlreadyApplied;
  using ProjectMoved = store_error::ProjectMoved;
  using variant::variant;

  const variant& as_variant() const noexcept { return *this; }

  // Invalid: the reducer error's text; Log: the log error's; Io: the I/O
  // error's; "this host does not serve project {}"; "batch {} is already
  // recorded"; "{} is not on this host any more; it is {}".
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace corvane::core
