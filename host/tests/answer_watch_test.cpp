// The answer watch: which published messages wake which waits.
#include "corvane/host/hub/answer_watch.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::host {
namespace {

namespace asio = boost::asio;
using protocol::ObjectId;
using protocol::ServerMessage;

// Has no exit of its own: it counts until dropping the waiter ends `changed`, and `detached`
// discards however that ends it.
asio::awaitable<void> count_wakes(AnswerWatch::Waiter& waiter, int& woken) {
  for (;;) {
    co_await waiter.changed();
    ++woken;
  }
}

protocol::WorkspaceObject object(std::string id) {
  protocol::WorkspaceObject made;
  made.id = ObjectId(std::move(id));
  return made;
}

ServerMessage applied(std::vector<std::string> changed, std::vector<std::string> removed = {}) {
  ServerMessage::Applied message;
  for (auto& id : changed) message.delta.objects.push_back(object(std::move(id)));
  for (auto& id : removed) message.delta.removed_objects.emplace_back(std::move(id));
  return message;
}

TEST(AnswerWatch, AChangeWakesTheWaitsOfTheQuestionsItNamesAndNoOthers) {
  struct Case {
    std::string name;
    ServerMessage message;
    int a;  // the wakes of each of the two waits of obj_a
    int b;  // the wakes of the wait of obj_b
  };
  // A delta wakes only the waits of objects it names, changed or removed. Session and intent
  // updates wake nobody, while the two project messages wake every wait.
  const std::vector<Case> cases{
      {"an answer of obj_a", applied({"obj_a"}), 1, 0},
      {"obj_b removed beside another change", applied({"obj_other"}, {"obj_b"}), 0, 1},
      {"both in one change", applied({"obj_b", "obj_a"}), 1, 1},
      {"other objects", applied({"obj_c"}, {"obj_d"}), 0, 0},
      {"a session's change", ServerMessage::SessionUpdated{}, 0, 0},
      {"an intent's change", ServerMessage::IntentUpdated{}, 0, 0},
      {"a project opened", ServerMessage::ProjectOpened{}, 1, 1},
      {"the projects reordered", ServerMessage::ProjectsOrdered{}, 1, 1},
  };
  for (const Case& c : cases) {
    // The counters stand before the loop, so they outlive the coroutines that hold references to
    // them.
    int woken_a1 = 0, woken_a2 = 0, woken_b = 0;
    asio::io_context loop;
    AnswerWatch watch;
    auto a1 = watch.watch(ObjectId("obj_a"));
    auto a2 = watch.watch(ObjectId("obj_a"));
    auto b = watch.watch(ObjectId("obj_b"));
    EXPECT_EQ(watch.waiting(), 3u);
    asio::co_spawn(loop, count_wakes(*a1, woken_a1), asio::detached);
    asio::co_spawn(loop, count_wakes(*a2, woken_a2), asio::detached);
    asio::co_spawn(loop, count_wakes(*b, woken_b), asio::detached);
    // Runs each coroutine up to its wait, so that the message finds them waiting; the second poll
    // resumes those it woke.
    loop.poll();
    watch.seen(c.message);
    loop.poll();
    EXPECT_EQ(woken_a1, c.a) << c.name;
    EXPECT_EQ(woken_a2, c.a) << c.name;
    EXPECT_EQ(woken_b, c.b) << c.name;
    // Dropping a waiter ends its wait.
    a1.reset();
    a2.reset();
    b.reset();
    // Lets the coroutines whose waits have ended finish before the loop goes away.
    loop.poll();
    EXPECT_EQ(watch.waiting(), 0u);
  }
}

// Two changes arrive before anything waits. The first wait ends on the stored wake, and the
// coroutine then waits again and finds nothing left, so `woken` stays 1.
TEST(AnswerWatch, AChangeBeforeTheWaitIsKeptOnce) {
  int woken = 0;
  asio::io_context loop;
  AnswerWatch watch;
  auto waiter = watch.watch(ObjectId("obj_a"));
  // Seen between the look and the wait after it: the wait still ends.
  watch.seen(applied({"obj_a"}));
  watch.seen(applied({"obj_a"}));
  asio::co_spawn(loop, count_wakes(*waiter, woken), asio::detached);
  loop.poll();
  EXPECT_EQ(woken, 1) << "one stored wake, however many changes";
  waiter.reset();
  loop.poll();
  // Nobody waits: a change wakes nothing.
  EXPECT_EQ(watch.waiting(), 0u);
  // Passes simply by returning, as no wait is left whose count could be checked.
  watch.seen(applied({"obj_a"}));
}

}  // namespace
}  // namespace corvane::host
