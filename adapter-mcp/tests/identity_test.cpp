// Client identity: the digits of session ids, the session start prepared at
// introduction and told until heard, the end told only after a heard start,
// and borrowed identities that never tell anything.
#include "corvane/adapter_mcp/identity.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

namespace corvane::adapter_mcp {
namespace {

// Checks the padding at both ends of the range: 255 needs only two hex digits and gets fourteen
// zeros in front, while the largest 64-bit number fills all sixteen.
TEST(MintTest, SixteenLowercaseDigitsWithLeadingZeros) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0000000000000000"},
      {255, "00000000000000ff"},
      {0xfedcba9876543210ULL, "fedcba9876543210"},
      {~std::uint64_t{0}, "ffffffffffffffff"},
  };
  for (const auto& [number, digits] : cases) EXPECT_EQ(identity::digits(number), digits) << number;
  std::set<std::string> minted;
  for (int i = 0; i < 64; ++i) {
    const auto one = identity::mint();
    ASSERT_EQ(one.size(), 16u);
    ASSERT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos) << one;
    minted.insert(one);
  }
  // The set drops duplicates, so 64 entries mean that no id came twice.
  EXPECT_EQ(minted.size(), 64u);
}

// Builds identities that speak to the stub host and hand their pauses to `pauses_`, where a test
// can count them.
class IdentityTest : public testing::StubHostSuite<IdentityTest> {
 protected:
  std::shared_ptr<Identity> make(std::string session, bool borrowed) {
    auto made = std::make_shared<Identity>(std::move(session), mcp_tools::tools::Host{stub_->base(), std::nullopt},
                                           borrowed);
    made->set_pause(pauses_.recorder());
    return made;
  }
  testing::Pauses pauses_;
};

TEST_F(IdentityTest, TheStartCarriesTheClientsNameAndVersionAndTheEndFollowsIt) {
  auto identity = make("ses_mcp_0123456789abcdef", false);
  EXPECT_EQ(identity->runtime(), "mcp") << "before the client introduced itself";
  // Neither call may send anything yet, nor spoil what follows: the start and the end further down
  // must still go out.
  identity->end("too early");
  identity->tell();
  EXPECT_TRUE(stub_->applied().empty()) << "nothing is told before the introduction";

  // The empty version leaves the label as "probe " with its trailing space, which the expected
  // event below spells out.
  identity->announce(ClientInfo{"probe", ""}, std::string("/work/here"));
  EXPECT_EQ(identity->runtime(), "probe");
  identity->tell();
  // The repeat must add no event, or the count below would be three.
  identity->tell();
  identity->end("the client closed the connection");
  const auto events = stub_->applied("/v0/agent/events");
  ASSERT_EQ(events.size(), 2u) << "one start, however often told, then the end";
  EXPECT_EQ(events[0].session, "ses_mcp_0123456789abcdef");
  EXPECT_EQ(events[0].runtime, "probe");
  EXPECT_EQ(testing::text(*events[0].body.find("event")),
            R"({"event":"session_started","runtime":"probe","origin":"/work/here","label":"probe ","capabilities":[]})");
  EXPECT_EQ(testing::text(*events[1].body.find("event")),
            R"({"event":"session_ended","reason":"the client closed the connection"})");
  // Start and end travel under different batch ids, so the end cannot be taken for a repeat of the
  // start.
  EXPECT_NE(events[0].batch, events[1].batch);
}

// Takes the host away before the first telling and brings it back for the second, so the start has
// to survive a failed `tell`.
TEST_F(IdentityTest, AStartTheHostMissedIsToldAgainWithItsBatchAndTime) {
  auto identity = make("ses_mcp_00000000000000ff", false);
  identity->announce(ClientInfo{"probe", "2"}, std::nullopt);
  ASSERT_TRUE(stub_->down());
  identity->tell();
  // An end without a heard start is dropped, and it must not cancel the start: the next `tell`
  // still delivers it.
  identity->end("not heard");
  EXPECT_FALSE(identity->told());
  ASSERT_TRUE(stub_->up());
  identity->tell();
  ASSERT_TRUE(identity->told());
  const auto seen_first = stub_->applied("/v0/agent/events");
  ASSERT_EQ(seen_first.size(), 1u) << "the end of an unheard start is never sent";
  // An absent origin is sent as an explicit JSON null, not left out of the event.
  EXPECT_EQ(testing::text(*seen_first[0].body.find("event")->find("origin")), "null");
  EXPECT_EQ(pauses_.seen->size(), 2u) << "the tools' client retried the start while the host was away";
}

// Goes through the same calls as an owned identity and expects only the runtime name to change.
TEST_F(IdentityTest, ABorrowedIdentityTakesTheNameButTellsNothing) {
  auto identity = make("ses_given", true);
  identity->announce(ClientInfo{"probe", "1"}, std::nullopt);
  identity->tell();
  identity->end("gone");
  EXPECT_EQ(identity->runtime(), "probe");
  EXPECT_EQ(identity->session(), "ses_given");
  // Looks at `seen` without a path, so a request to any address of the stub would fail this.
  EXPECT_TRUE(stub_->seen().empty());

  auto detached = Identity::detached(mcp_tools::tools::Host{stub_->base(), std::nullopt});
  EXPECT_TRUE(detached->borrowed());
  EXPECT_TRUE(detached->session().starts_with("ses_detached_"));
  // The 16 is the length of a minted id, as checked in MintTest.
  EXPECT_EQ(detached->session().size(), std::string("ses_detached_").size() + 16);
  // An identity made for a transport puts the prefix before the transport's own id, "6f1c" giving
  // "ses_mcp_6f1c", and is not borrowed.
  auto transport = Identity::for_transport("6f1c", mcp_tools::tools::Host{stub_->base(), std::nullopt});
  EXPECT_EQ(transport->session(), "ses_mcp_6f1c");
  EXPECT_FALSE(transport->borrowed());
}

}  // namespace
}  // namespace corvane::adapter_mcp
