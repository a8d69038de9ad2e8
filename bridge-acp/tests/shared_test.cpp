// A session's shared state on its own, with no agent behind it: when a
// prompt may go out and what a refused one leaves behind, the session's end
// told once, and the agent's updates turned into the turn's text and its
// commands. The inbox stands in for the session thread.
#include <poll.h>

#include <thread>

#include "acp_support.hpp"
#include "corvane/bridge_acp/shared.hpp"

namespace corvane::bridge_acp {
namespace shared_test {

using namespace testing;
using protocol::AgentState;
using protocol::BridgeError;

// Calls `Shared` directly, with the test playing both the host and the session thread. `deliver`
// posts a prompt to the inbox and waits for its reply, and only an accepted prompt leaves the
// state at working. The calls a session thread would make, from `started` through updates and
// turns to `left`, appear as words in the recorder. Nothing is reported until `started`, which
// also releases commands that came early.
json::Value update_of(std::string_view text) { return *json::parse(text); }

class SharedState : public ::testing::Test {
 protected:
  // The launch only supplies ids and settings here; no process is started from it.
  std::shared_ptr<Shared> make(Waits waits = {}) {
    return std::make_shared<Shared>(fake_launch("none", scratch_.path()), recorder_.sink(), waits);
  }
  Scratch scratch_;
  Recorder recorder_;
};

// What the session thread does with a prompt it takes from its inbox.
enum class Reader { nobody, accepts, refuses, drops };

TEST_F(SharedState, DeliveriesAndWhatARefusalLeaves) {
  struct Case {
    std::string name;
    bool inbox;
    Reader reader;
    Delivered expected;
    AgentState after;
  };
  // The same error serves a prompt nobody read and one dropped unanswered, since the caller learns
  // the same thing from both: the prompt did not go out.
  const BridgeError late = BridgeError::Protocol{"the prompt was not put on the wire in time"};
  const BridgeError ended = BridgeError::Gone{"the agent's process has ended"};
  const BridgeError refused = BridgeError::Protocol{"the session is not open yet"};
  // In each case but the accepted one the state must be idle again. If a failed delivery left it
  // at working, every later prompt would be refused as busy.
  const std::vector<Case> cases = {
      {"no session thread yet", false, Reader::nobody, std::unexpected(ended), AgentState::idle},
      {"a thread that stopped reading", true, Reader::nobody, std::unexpected(late), AgentState::idle},
      {"a thread that puts it on the wire", true, Reader::accepts, Delivered{}, AgentState::working},
      {"a thread that refuses it", true, Reader::refuses, std::unexpected(refused), AgentState::idle},
      {"a thread that ends with it unsent", true, Reader::drops, std::unexpected(late), AgentState::idle},
  };
  for (const auto& c : cases) {
    // Keeps the case of the thread that stopped reading short: with no reply coming, `deliver`
    // gives up after 300 ms.
    auto shared = make(Waits{.deliver = 300ms});
    auto inbox = std::make_shared<Inbox>();
    if (c.inbox) shared->open_inbox(inbox);
    // `deliver` blocks until it has a reply or runs out of time, so the reader must run beside it.
    // The jthread joins at the end of each round, before the inbox and the case's other locals are
    // destroyed.
    std::jthread thread([&] {
      if (c.reader == Reader::nobody) return;
      // The inbox's descriptor becomes readable once a letter is waiting, so the reader can sleep
      // in poll, here for five seconds at most.
      pollfd ready{inbox->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 5000), 1) << c.name;
      // The letter owns the promise behind the reply. For `drops`, neither branch below sets it,
      // and it is destroyed with the letters, which must end the wait with an error.
      for (auto& letter : inbox->take()) {
        auto& prompt = std::get<command::Prompt>(std::get<Command>(letter));
        EXPECT_EQ(prompt.text, "hi") << c.name;
        if (c.reader == Reader::accepts) prompt.reply.set_value({});
        if (c.reader == Reader::refuses) prompt.reply.set_value(std::unexpected(refused));
      }
    });
    EXPECT_EQ(shared->deliver("hi"), c.expected) << c.name;
    EXPECT_EQ(shared->state(), c.after) << c.name;
  }
  EXPECT_TRUE(recorder_.events().empty()) << "nothing is reported before the session opened";
}

TEST_F(SharedState, PromptsWaitForTheTurnAndThePermissionAndEndWithTheSession) {
  auto shared = make();
  auto inbox = std::make_shared<Inbox>();
  shared->open_inbox(inbox);
  // Before `started` there is neither a handle nor an agent's id, although the session id is
  // already known from the launch.
  EXPECT_EQ(shared->debug(), "Child { session: ses_acp_0123456789ab, handle: None, agent's: None, .. }");
  shared->started("sess-1");
  // Known by the id minted for its start, not by the one its agent gave.
  EXPECT_EQ(shared->handle(), "ses_acp_0123456789ab");
  std::jthread thread([&] {
    pollfd ready{inbox->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    for (auto& letter : inbox->take()) std::get<command::Prompt>(std::get<Command>(letter)).reply.set_value({});
  });
  ASSERT_TRUE(shared->deliver("first"));
  thread.join();
  // The reader thread has finished, so nobody could answer through the inbox: the refusal has to
  // come from the state itself, still working from the accepted first prompt.
  EXPECT_EQ(shared->deliver("second"), Delivered(std::unexpected(BridgeError::Busy{"a turn is in flight"})));

  // Working underneath, the session reads blocked while a request stands.
  shared->blocked();
  EXPECT_EQ(shared->state(), AgentState::blocked);
  EXPECT_EQ(shared->deliver("third"),
            Delivered(std::unexpected(BridgeError::Blocked{"a permission request stands in its conversation"})));
  // The turn never ended, so lifting the block must bring back working and not idle.
  shared->unblocked();
  EXPECT_EQ(shared->state(), AgentState::working);

  // Ended twice, told once; a request answered afterwards changes nothing.
  shared->blocked();
  shared->left("the agent's process ended");
  shared->left("again");
  shared->unblocked();
  EXPECT_TRUE(shared->is_gone());
  EXPECT_EQ(shared->deliver("late"), Delivered(std::unexpected(BridgeError::Gone{"the agent's process has ended"})));
  // The accepted prompt adds no words of its own, as `turn_started` is not called here; the one
  // "working" comes from `unblocked`. Nothing follows the session's end, despite the second `left`
  // and the late `unblocked`.
  EXPECT_EQ(recorder_.words(), (std::vector<std::string>{"session_started", "idle", "blocked", "working", "blocked",
                                                         "gone", "session_ended the agent's process ended"}));
  EXPECT_EQ(shared->debug(), "Child { session: ses_acp_0123456789ab, handle: ses_acp_0123456789ab, agent's: sess-1, .. }");
}

TEST_F(SharedState, UpdatesMakeTheTurnsTextAndTheCommands) {
  auto shared = make();
  // Splits the names at spaces into one command each. For "review plan" the first name ends at 6
  // and the next starts at 7; no further space is found, so the end is capped at the length, 11,
  // and the loop stops at 12.
  const auto commands = [](std::string_view names) {
    std::string listed;
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = std::min(names.find(' ', at), names.size());
      if (!listed.empty()) listed += ",";
      listed += R"({"name":")" + std::string(names.substr(at, end - at)) + R"(","description":"d"})";
      at = end + 1;
    }
    return update_of(R"({"sessionUpdate":"available_commands_update","availableCommands":[)" + listed + "]}");
  };
  // Early commands are held, the later report replacing the earlier.
  shared->update(commands("early"));
  shared->update(commands("review plan"));
  shared->started("sess-1");
  // Once the session has started, a report is passed on immediately, so it gets a "commands" word
  // of its own.
  shared->update(commands("later"));

  // Only the two text chunks of the agent's message count towards the turn. The updates between
  // them, including an unknown kind and one with no kind, must neither add text nor stop the later
  // chunk from being read.
  const std::vector<std::string_view> turn = {
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, "}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run ls"})",
      R"({"sessionUpdate":"something_new","text":"?"})",
      R"({"text":"no kind"})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"world"}})",
  };
  shared->turn_started();
  for (const auto& update : turn) shared->update(update_of(update));
  shared->turn_ended({});
  // A turn without text ends with none.
  shared->turn_started();
  // This turn follows one that said "Hello, world", so an empty ending also proves that the text
  // is cleared between turns.
  shared->turn_ended({});
  EXPECT_EQ(recorder_.words(),
            (std::vector<std::string>{"session_started", "idle", "commands review plan", "commands later",
                                      "turn_started", "working", "turn_ended Hello, world", "idle", "turn_started",
                                      "working", "turn_ended", "idle"}));
}

}  // namespace shared_test
}  // namespace corvane::bridge_acp
