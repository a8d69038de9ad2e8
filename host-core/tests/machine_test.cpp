/*
 * Checks that bridge keys compare and hash by machine and number together, and that a machine
 * error becomes one readable sentence, whether it holds a finished sentence or a listing error.
 */
#include "corvane/host_core/machine.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace corvane::host_core {
namespace {

using protocol::ListError;
using protocol::MachineId;

TEST(BridgeKey, HostKeysNameTheHostMachine) {
  EXPECT_EQ(BridgeKey::host(2), (BridgeKey{MachineId("mch_host"), 2}));
  EXPECT_NE(BridgeKey::host(2), BridgeKey::host(1));
  EXPECT_NE(BridgeKey::host(0), (BridgeKey{MachineId("mch_far"), 0}));
  // The two equal host keys collapse into one entry, which needs hash and equality to agree; the
  // far key with the same number stays apart, giving 2.
  const std::unordered_set<BridgeKey> keys{BridgeKey::host(0), BridgeKey::host(0), BridgeKey{MachineId("mch_far"), 0}};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(MachineError, SaysItsSentence) {
  EXPECT_EQ((MachineError{std::string("the plug of mch_far is closed")}).message(), "the plug of mch_far is closed");
  EXPECT_EQ((MachineError{ListError{ListError::Kind::not_a_folder, "/w/a.txt", {}}}).message(),
            "/w/a.txt is a file, not a folder");
  EXPECT_EQ((MachineError{ListError{ListError::Kind::unreadable, "/root",
                                    std::make_error_code(std::errc::permission_denied)}})
                .message(),
            "/root could not be read: Permission denied");
}

}  // namespace
}  // namespace corvane::host_core
