/*
 * Words a failed listing by its kind, starting with the path; unreadable also adds the error's
 * message.
 */
#include "corvane/protocol/views.hpp"

namespace corvane::protocol {

std::string ListError::message() const {
  switch (kind) {
    case Kind::missing:
      return path + " does not exist";
    case Kind::not_a_folder:
      return path + " is a file, not a folder";
    case Kind::unreadable:
      return path + " could not be read: " + error.message();
  }
  return path + " could not be read";
}

}  // namespace corvane::protocol
