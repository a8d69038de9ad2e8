/*
 * Checks who closes a descriptor as its ownership moves between `Descriptor` values. Each case
 * gets the two ends of a new pipe and acts on them through its own function. The test then asks
 * the system which of the two is still open, while `kept` is alive and again after it is reset.
 * Whatever no value owns at that point is closed by hand.
 */
#include "corvane/file/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::file {
namespace {

// F_GETFD only reads the descriptor's flags and fails for a number that is not open. Closed
// numbers are handed out again, so ask before anything else is opened.
bool open_now(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors, the ends of a pipe.
std::pair<int, int> two() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(Descriptor, ClosesWhatItHoldsExactlyOnceWhereverTheDutyGoes) {
  struct Case {
    std::string name;
    // Does something with descriptors over `a` and `b`; `kept` is what the
    // test holds afterwards, so it has not been dropped yet.
    std::function<void(int a, int b, Descriptor& kept)> act;
    // What must be open once `act` has returned and its local values are gone, but while `kept`
    // still lives.
    bool a_open, b_open;
  };
  const std::vector<Case> cases = {
      {"dropped", [](int a, int, Descriptor&) { Descriptor held(a); }, false, true},
      {"moved into a value that is kept",
       [](int a, int, Descriptor& kept) {
         Descriptor held(a);
         // `held` is destroyed when the function returns; `a` stays open only if the move left it
         // empty.
         kept = std::move(held);
       },
       true, true},
      {"moved over one that holds another",
       [](int a, int b, Descriptor& kept) {
         kept.reset(b);
         Descriptor held(a);
         // The assignment has to close `b`, which `kept` held until now, before or as it takes
         // over `a`.
         kept = std::move(held);
       },
       true, false},
      {"moved onto itself",
       [](int a, int, Descriptor& kept) {
         kept.reset(a);
         // Going through a reference keeps compilers from warning about the move onto itself.
         Descriptor& same = kept;
         kept = std::move(same);
       },
       true, true},
      {"reset to another",
       [](int a, int b, Descriptor& kept) {
         kept.reset(a);
         kept.reset(b);
       },
       false, true},
      {"reset to the one it holds",
       [](int a, int, Descriptor& kept) {
         kept.reset(a);
         kept.reset(a);
       },
       true, true},
      {"released",
       [](int a, int, Descriptor&) {
         Descriptor held(a);
         EXPECT_EQ(held.release(), a);
         EXPECT_FALSE(held);
       },
       true, true},
      {"move-constructed and both dropped",
       [](int a, int, Descriptor&) {
         Descriptor held(a);
         const Descriptor taken(std::move(held));
         EXPECT_EQ(held.get(), -1);
         EXPECT_EQ(taken.get(), a);
       },
       false, true},
  };
  for (const auto& c : cases) {
    const auto [a, b] = two();
    Descriptor kept;
    c.act(a, b, kept);
    EXPECT_EQ(open_now(a), c.a_open) << c.name << ": the first";
    EXPECT_EQ(open_now(b), c.b_open) << c.name << ": the second";
    // Noted before the reset, since afterwards `kept` no longer tells which number it held.
    const bool a_kept = kept.get() == a, b_kept = kept.get() == b;
    kept.reset();
    EXPECT_FALSE(kept) << c.name;
    if (a_kept) EXPECT_FALSE(open_now(a)) << c.name << ": the first, once the kept value let go";
    if (b_kept) EXPECT_FALSE(open_now(b)) << c.name << ": the second, once the kept value let go";
    // Closes what was never handed to a `Descriptor` or was released from it, so one case leaves
    // nothing open for the next.
    if (open_now(a) && !a_kept) ::close(a);
    if (open_now(b) && !b_kept) ::close(b);
  }
}

}  // namespace
}  // namespace corvane::file
