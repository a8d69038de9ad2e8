/*
 * Turns a store failure of whatever kind into one line of text, by visiting the error as a variant
 * with one overload per alternative.
 */
#include "corvane/core/error.hpp"


namespace corvane::core {

std::string StoreError::message() const {
  struct Text {
    std::string operator()(const Invalid& e) const { return e.error.message(); }
    std::string operator()(const Log& e) const { return e.error.message(); }
    std::string operator()(const Io& e) const { return e.error.message; }
    std::string operator()(const UnknownProject& e) const {
      return "this host does not serve project " + e.project.text();
    }
    std::string operator()(const AlreadyApplied& e) const {
      return "batch " + e.batch.text() + " is already recorded";
    }
    std::string operator()(const ProjectMoved& e) const {
      return e.project.text() + " is not on this host any more; it is " + protocol::display(e.place);
    }
  };
  // Text has no catch-all overload, so an alternative that none of its overloads accepts stops the
  // build here.
  return std::visit(Text{}, as_variant());
}

}  // namespace corvane::core
