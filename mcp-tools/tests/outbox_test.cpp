/*
 * Checks the outbox, an SQLite queue that keeps agent events until the host has dealt with them.
 * deliver stores an event and then drains the queue in order, so a backlog goes out ahead of the
 * new event; if the database cannot be opened, the event is sent directly. A row leaves when the
 * host accepts it, already has it or refuses the event itself, or when it grows too old. The tests
 * share one stub host, reset before each test, and compare what it applied with the rows still in
 * the database. The last group runs several processes on one database file, or kills one midway,
 * to check order and loss.
 */
#include "corvane/mcp_tools/keep/outbox.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stub_host/stub_host.hpp"
#include "support.hpp"

namespace corvane::mcp_tools::keep::outbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::AgentEventKind;
using protocol::ProjectId;
using protocol::SessionId;
using mcp_tools::testing::Applied;
using mcp_tools::testing::EnvVar;
using mcp_tools::testing::StubHost;
using mcp_tools::testing::TempDir;

// Runs `work` in a child process; its result is the child's exit status.
pid_t in_child(const std::function<int()>& work) {
  // The child ends with _exit, so it runs no exit handlers or static destructors inherited from
  // the test program. An exit status keeps only the low eight bits, so the result of the work must
  // lie between 0 and 255.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  return pid;
}

// Waits for the child and reaps it. A normal exit gives its status, a death by signal gives 128
// plus the signal, so SIGKILL (9) reads as 137, and a failed wait gives -1.
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class OutboxTest : public ::testing::Test {
 protected:
  // The stub is started once for the whole suite and shared through a static pointer; SetUp clears
  // its state, so tests must not rely on what an earlier one left in it.
  static void SetUpTestSuite() { stub_ = new StubHost(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a stub
    // that did not start.
    ASSERT_TRUE(stub_->ok()) << "the stub host did not start";
    ASSERT_TRUE(stub_->reset());
  }

  protocol::AdapterContext context() const {
    protocol::AdapterContext context;
    context.data_dir = dir_.path();
    context.host_url = stub_->base();
    return context;
  }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  Outbox opened() const {
    auto outbox = Outbox::open(dir_.path(), "claude");
    EXPECT_TRUE(outbox) << (outbox ? "" : outbox.error().message);
    return std::move(outbox).value();
  }
  HostResult<void> drain(Outbox& outbox) const { return outbox.drain(stub_->base(), "claude-code", 2s); }
  // Opens a separate connection to the same file, so tests can inspect or alter rows behind the
  // outbox's back. Without OPEN_CREATE it throws if the file does not exist yet.
  SQLite::Database database() const {
    return SQLite::Database(outbox_path(dir_.path(), "claude").string(), SQLite::OPEN_READWRITE);
  }
  // Counts raw rows, including those that waiting() leaves out because their event no longer
  // decodes.
  std::int64_t kept() const { return database().execAndGet("SELECT count(*) FROM outbox").getInt64(); }

  // Lists the events the stub applied, in order. Refused requests are absent here but do count in
  // seen(), which is why some tests check both.
  static std::vector<Applied> events() {
    std::vector<Applied> events;
    for (Applied& applied : stub_->applied()) {
      if (applied.route == "/v0/agent/events") events.push_back(std::move(applied));
    }
    return events;
  }
  // Gives an empty string when the event has no text, as with turn_started.
  static std::string event_text(const Applied& applied) {
    const json::Value* event = applied.body.find("event");
    const json::Value* text = event != nullptr ? event->find("text") : nullptr;
    return text != nullptr && text->is_string() ? text->as_string() : "";
  }
  static AgentEventKind ended(std::string text) { return AgentEventKind::TurnEnded{std::move(text)}; }

  static StubHost* stub_;
  TempDir dir_;
  // Unsets both variables for the test, so values from the surrounding shell cannot end up in the
  // events.
  EnvVar no_project_{"CORVANE_PROJECT", std::nullopt};
  EnvVar no_token_{"CORVANE_TOKEN", std::nullopt};
};
StubHost* OutboxTest::stub_ = nullptr;

// ---------------------------------------------------------------------------
// The database.

TEST_F(OutboxTest, FirstUseCreatesTheTableAtVersionOne) {
  {
    // The inner scope closes this outbox before the checks, so what they see has to come from the
    // file.
    Outbox outbox = opened();
    ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, AgentEventKind::TurnStarted{}));
  }
  ASSERT_TRUE(fs::exists(dir_.path() / "adapters" / "claude" / "outbox.db"));
  // The second round shows that opening an existing database leaves its version and its waiting
  // row as they were.
  for (int open = 0; open < 2; ++open) {
    Outbox again = opened();
    SQLite::Database db = database();
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // Each column is described as name, type, not-null flag and primary key position: "id INTEGER
    // 0 1" is the key, and "project TEXT 0 0" may be null. The name notnull is quoted because it
    // is an SQLite keyword.
    SQLite::Statement columns(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('outbox')");
    std::vector<std::string> described;
    while (columns.executeStep()) {
      described.push_back(columns.getColumn(0).getString() + " " + columns.getColumn(1).getString() + " " +
                          columns.getColumn(2).getString() + " " + columns.getColumn(3).getString());
    }
    EXPECT_EQ(described, (std::vector<std::string>{"id INTEGER 0 1", "batch TEXT 1 0", "session TEXT 1 0",
                                                   "project TEXT 0 0", "at TEXT 1 0", "event TEXT 1 0"}));
    EXPECT_EQ(again.waiting().size(), 1u);
  }
}

TEST_F(OutboxTest, AnOutboxThatCannotBeOpenedSendsDirectly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    int code;
    std::string message;  // empty: any
  };
  // The first database is valid SQLite but carries version 2, which is reported under the code
  // SQLITE_NOTADB with a message of its own. In the second, a plain file stands where the
  // directory should be, so the database cannot be created.
  const std::vector<Case> cases{
      {"newer",
       [](const fs::path& data) {
         fs::create_directories(data / "adapters" / "claude");
         SQLite::Database db((data / "adapters" / "claude" / "outbox.db").string(),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("PRAGMA user_version = 2");
       },
       SQLITE_NOTADB, "outbox version 2 was written by a newer build; this one understands 1"},
      {"directory is a file",
       [](const fs::path& data) {
         fs::create_directories(data / "adapters");
         std::ofstream(data / "adapters" / "claude") << "not a directory";
       },
       SQLITE_CANTOPEN, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    const TempDir data;
    c.spoil(data.path());
    auto outbox = Outbox::open(data.path(), "claude");
    ASSERT_FALSE(outbox) << c.name;
    EXPECT_EQ(outbox.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(outbox.error().message, c.message);
    }

    protocol::AdapterContext direct = context();
    direct.data_dir = data.path();
    const auto before = protocol::Timestamp::now();
    ASSERT_TRUE(deliver(direct, "claude", "claude-code", SessionId("ses_a"), AgentEventKind::TurnStarted{}, 2s))
        << c.name;
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // A batch id belongs to a stored row, so an event sent directly has none. Its time is taken
    // during the call, and comparing it with the earlier time as text works because timestamps
    // have a fixed width and run from year to milliseconds.
    EXPECT_EQ(sent[0].batch, std::nullopt) << c.name;
    const json::Value* at = sent[0].body.find("at");
    ASSERT_NE(at, nullptr) << c.name;
    EXPECT_GE(at->as_string(), before.text()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Draining.

TEST_F(OutboxTest, EventsKeptWhileTheHostIsAwayArriveInOrderLater) {
  ASSERT_TRUE(stub_->down());
  // The call reports the failure to its caller, yet the event has already been stored, as the row
  // read below shows.
  auto away = deliver(context(), "claude", "claude-code", SessionId("ses_a"), AgentEventKind::TurnStarted{}, 2s);
  ASSERT_FALSE(away);
  EXPECT_TRUE(std::holds_alternative<HostError::Unreachable>(away.error()));
  const std::vector<Row> waiting = opened().waiting();
  ASSERT_EQ(waiting.size(), 1u);

  ASSERT_TRUE(stub_->up());
  ASSERT_TRUE(deliver(context(), "claude", "claude-code", SessionId("ses_a"), ended("bye"), 2s));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // The stored batch id and time are sent, not fresh ones, so the host learns when the event
  // happened and can recognise it if it comes again.
  EXPECT_EQ(sent[0].batch, waiting[0].batch.text());
  EXPECT_EQ(sent[0].body.find("at")->as_string(), waiting[0].at.text());
  EXPECT_EQ(json::write(*sent[0].body.find("event")), R"({"event":"turn_started"})");
  EXPECT_EQ(event_text(sent[1]), "bye");
  EXPECT_NE(sent[1].batch, sent[0].batch);
  EXPECT_EQ(sent[0].runtime, "claude-code");
  EXPECT_EQ(kept(), 0);
}

// A refusal about the event drops it; a refusal of the caller's token or a
// failure of the host itself says nothing about the event, which stays.
TEST_F(OutboxTest, ARefusedFirstEventIsDroppedOrKeptByItsStatus) {
  struct Case {
    int status;
    bool dropped;
  };
  for (const Case& c : std::vector<Case>{{400, true}, {403, true}, {404, true}, {422, true},
                                         {401, false}, {500, false}, {503, false}}) {
    ASSERT_TRUE(stub_->reset());
    const TempDir data;
    auto outbox = Outbox::open(data.path(), "claude");
    ASSERT_TRUE(outbox);
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(outbox->enqueue(SessionId("ses_a"), std::nullopt, ended(text)));
    // With "times" at 1 only the first request, the one for "one", meets the status; later
    // requests are accepted.
    ASSERT_TRUE(stub_->rules("[{\"path\": \"/v0/agent/events\", \"times\": 1, \"status\": " +
                             std::to_string(c.status) + ", \"json\": {\"error\": \"no\"}}]"));
    auto drained = drain(*outbox);
    const auto sent = events();
    if (c.dropped) {
      EXPECT_TRUE(drained) << c.status;
      ASSERT_EQ(sent.size(), 2u) << c.status;
      EXPECT_EQ(event_text(sent[0]), "two");
      EXPECT_EQ(event_text(sent[1]), "three");
      EXPECT_TRUE(outbox->waiting().empty()) << c.status;
    } else {
      // The drain stops at the kept event and returns its refusal. Going on would let "two" and
      // "three" overtake "one".
      ASSERT_FALSE(drained) << c.status;
      ASSERT_NE(drained.error().refusal(), nullptr);
      EXPECT_EQ(drained.error().refusal()->status, c.status);
      EXPECT_TRUE(sent.empty()) << c.status;
      EXPECT_EQ(stub_->seen().size(), 1u) << "nothing after the kept event is sent; " << c.status;
      EXPECT_EQ(outbox->waiting().size(), 3u) << c.status;
    }
  }
}

TEST_F(OutboxTest, AnEventTheHostAlreadyHasIsDone) {
  // The stub now refuses a batch it has already applied, so the drain below gets a refusal for
  // this row and must count it as delivered.
  ASSERT_TRUE(stub_->config(R"({"duplicates": "refuse"})"));
  Outbox outbox = opened();
  ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended("one")));
  const Row row = outbox.waiting().at(0);
  // An earlier drain sent it and ended before it could drop the row.
  ASSERT_TRUE(HostClient(stub_->base(), "ses_a", "claude-code", std::nullopt, 2s).send_event(row.event, row.batch, row.at));
  EXPECT_TRUE(drain(outbox));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(outbox.waiting().empty());
}

TEST_F(OutboxTest, EventsKeptThirtyDaysAgoAreDroppedUnsent) {
  Outbox outbox = opened();
  for (const char* text : {"too old", "old enough", "new"}) ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended(text)));
  {
    SQLite::Database db = database();
    // Ages the rows directly in the table, since enqueue takes no time. The first lands one minute
    // past the limit and the second one hour inside it, which leaves room for the time the test
    // itself takes.
    SQLite::Statement age(db, "UPDATE outbox SET at = ?1 WHERE id = ?2");
    age.bind(1, protocol::Timestamp::ago(kept_for + 1min).text());
    age.bind(2, outbox.waiting().at(0).id);
    age.exec();
    // SQLite rejects new bindings on a statement that has been stepped until it is reset.
    age.reset();
    age.bind(1, protocol::Timestamp::ago(kept_for - 1h).text());
    age.bind(2, outbox.waiting().at(1).id);
    age.exec();
  }
  ASSERT_TRUE(drain(outbox));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(event_text(sent[0]), "old enough");
  EXPECT_EQ(event_text(sent[1]), "new");
  EXPECT_EQ(kept(), 0);
}

TEST_F(OutboxTest, ARowThatNoLongerDecodesWaitsForEviction) {
  Outbox outbox = opened();
  ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended("spoilt")));
  ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended("fine")));
  // Gives the oldest row an event kind that does not exist. waiting() skips it, and the newer row
  // behind it must still be sent.
  database().exec("UPDATE outbox SET event = '{\"event\":\"no_such_event\"}' WHERE id = (SELECT min(id) FROM outbox)");
  EXPECT_EQ(outbox.waiting().size(), 1u);
  // Draining twice shows that the undecodable row neither fails a drain nor is removed by one.
  for (int drains = 0; drains < 2; ++drains) ASSERT_TRUE(drain(outbox));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(event_text(events()[0]), "fine");
  EXPECT_EQ(kept(), 1);
  database().exec("UPDATE outbox SET at = '2000-01-01T00:00:00.000Z'");
  // Eviction goes by the "at" column alone, so it also clears a row whose event cannot be read.
  outbox.evict();
  EXPECT_EQ(kept(), 0);
}

TEST_F(OutboxTest, AKeptEventSpeaksForTheProjectItWasKeptIn) {
  {
    // The variable holds only in this scope, while deliver stores the event, so the project has to
    // be saved with the row to be known later.
    const EnvVar project("CORVANE_PROJECT", "prj_kept");
    ASSERT_TRUE(stub_->down());
    EXPECT_FALSE(deliver(context(), "claude", "claude-code", SessionId("ses_a"), ended("with"), 2s));
  }
  Outbox outbox = opened();
  ASSERT_TRUE(outbox.enqueue(SessionId("ses_b"), std::nullopt, ended("without")));
  ASSERT_TRUE(stub_->up());
  // Neither row may pick up this project: the first keeps "prj_kept", and the second, stored with
  // none, is sent with none.
  const EnvVar other("CORVANE_PROJECT", "prj_other");
  ASSERT_TRUE(drain(outbox));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].project, "prj_kept");
  EXPECT_EQ(sent[0].session, "ses_a");
  EXPECT_EQ(sent[1].project, std::nullopt);
  EXPECT_EQ(sent[1].session, "ses_b");
}

// The token is read from the environment when an event goes out and lands in
// no file.
TEST_F(OutboxTest, TheTokenIsSentButNeverKept) {
  // The stub now demands a token, and the fixture has unset CORVANE_TOKEN, so this first delivery
  // is refused and its event stays.
  ASSERT_TRUE(stub_->config(R"({"token": "tok-kept-nowhere"})"));
  auto refused = deliver(context(), "claude", "claude-code", SessionId("ses_a"), ended("first"), 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid or missing token");
  EXPECT_EQ(opened().waiting().size(), 1u) << "a refused token says nothing about the event";

  const EnvVar token("CORVANE_TOKEN", "tok-kept-nowhere");
  ASSERT_TRUE(stub_->down());
  EXPECT_FALSE(deliver(context(), "claude", "claude-code", SessionId("ses_a"), ended("second"), 2s));
  // Searches each file in the directory, not just outbox.db, because in WAL mode recent writes can
  // sit in a companion file beside the database.
  for (const auto& file : fs::directory_iterator(dir_.path() / "adapters" / "claude")) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("tok-kept-nowhere"), std::string::npos) << file.path();
  }
  ASSERT_TRUE(stub_->up());
  // Both waiting events go out with the token now in the environment, including "first", which was
  // stored when there was none.
  drain_quietly(context(), "claude", "claude-code");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].token, "tok-kept-nowhere");
  EXPECT_EQ(event_text(sent[0]), "first");
  EXPECT_EQ(event_text(sent[1]), "second");
  EXPECT_EQ(kept(), 0);
}

// ---------------------------------------------------------------------------
// Several processes.

TEST_F(OutboxTest, FourProcessesDrainingAtOnceSendEveryEventOnceInOrder) {
  std::vector<std::string> batches;
  {
    // The inner scope closes the connection before the forks, because an SQLite connection must
    // not be carried into a child process. Each child opens its own.
    Outbox outbox = opened();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended(std::to_string(i))));
    for (const Row& row : outbox.waiting()) batches.push_back(row.batch.text());
  }
  std::vector<pid_t> drainers;
  for (int i = 0; i < 4; ++i) {
    drainers.push_back(in_child([&] {
      auto outbox = Outbox::open(dir_.path(), "claude");
      return outbox && outbox->drain(stub_->base(), "claude-code", 2s) ? 0 : 1;
    }));
  }
  for (const pid_t pid : drainers) EXPECT_EQ(exit_status(pid), 0);
  std::vector<std::string> sent;
  for (const Applied& applied : events()) sent.push_back(applied.batch.value_or(""));
  // Comparing the complete lists checks for loss, repetition and order in one step.
  EXPECT_EQ(sent, batches);
  EXPECT_EQ(stub_->seen().size(), 200u) << "no event was sent twice";
  EXPECT_EQ(kept(), 0);
}

TEST_F(OutboxTest, FourProcessesDeliveringAtOnceLoseNothing) {
  std::vector<pid_t> hooks;
  for (int p = 0; p < 4; ++p) {
    hooks.push_back(in_child([&, p] {
      // A forked child starts with a copy of its parent's unused random bytes
      // for identifiers (a started program has none); drawing past them
      // makes its batch ids its own.
      for (int i = 0; i < 40; ++i) protocol::BatchId::mint();
      // The count of failed deliveries becomes the exit status; at most 30, it fits in eight bits.
      int failed = 0;
      for (int i = 0; i < 30; ++i) {
        const auto text = std::to_string(p) + "-" + std::to_string(i);
        if (!deliver(context(), "claude", "claude-code", SessionId("ses_" + std::to_string(p)), ended(text), 2s)) ++failed;
      }
      return failed;
    }));
  }
  for (const pid_t pid : hooks) EXPECT_EQ(exit_status(pid), 0);
  // The processes interleave freely, so order is only promised within each one. Every process uses
  // its own session id, which lets its events be sorted out again here.
  std::map<std::string, std::vector<std::string>> by_session;
  std::set<std::string> batches;
  for (const Applied& applied : events()) {
    by_session[applied.session.value_or("")].push_back(event_text(applied));
    batches.insert(applied.batch.value_or(""));
  }
  // Four processes times 30 events gives 120 distinct ids; two children minting the same id would
  // make the set smaller.
  EXPECT_EQ(batches.size(), 120u);
  EXPECT_EQ(stub_->seen().size(), 120u) << "no event was sent twice";
  for (int p = 0; p < 4; ++p) {
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(std::to_string(p) + "-" + std::to_string(i));
    EXPECT_EQ(by_session["ses_" + std::to_string(p)], expected) << "process " << p;
  }
  EXPECT_EQ(kept(), 0);
}

TEST_F(OutboxTest, ADrainKilledMidwayLosesNothing) {
  std::vector<std::string> batches;
  {
    Outbox outbox = opened();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(outbox.enqueue(SessionId("ses_a"), std::nullopt, ended(std::to_string(i))));
    for (const Row& row : outbox.waiting()) batches.push_back(row.batch.text());
  }
  // Slows the first 40 requests by 25 ms each. The kill comes after about 20, so some 20 × 25 ms,
  // half a second, of slowed work is still ahead and the drain cannot finish first.
  ASSERT_TRUE(stub_->rules(R"([{"path": "/v0/agent/events", "delay_ms": 25, "times": 40}])"));
  const pid_t drainer = in_child([&] {
    auto outbox = Outbox::open(dir_.path(), "claude");
    return outbox && outbox->drain(stub_->base(), "claude-code", 2s) ? 0 : 1;
  });
  // The deadline keeps the loop from waiting forever if the child ends early.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stub_->seen().size() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(drainer, SIGKILL), 0);
  // A status of 137 proves that the signal ended the child and it did not finish by itself.
  // Waiting here also makes sure it is gone before the database is opened again.
  EXPECT_EQ(exit_status(drainer), 128 + SIGKILL);
  EXPECT_GT(kept(), 0) << "the drain was killed before its end";
  EXPECT_EQ(database().execAndGet("PRAGMA integrity_check").getString(), "ok");

  Outbox outbox = opened();
  ASSERT_TRUE(drain(outbox));
  std::vector<std::string> sent;
  for (const Applied& applied : events()) sent.push_back(applied.batch.value_or(""));
  EXPECT_EQ(sent, batches) << "every event reached the host once, in order";
  // The kill may fall after the host took an event but before its row was deleted. That event is
  // then sent again under the same batch id, so the stub may see 61 requests for 60 events while
  // applying each once.
  EXPECT_LE(stub_->seen().size(), batches.size() + 1) << "at most the event in flight went twice";
  EXPECT_EQ(kept(), 0);
}

}  // namespace
}  // namespace corvane::mcp_tools::keep::outbox
