/*
 * Exercises the calls that move a project to or from a far host, over real HTTP against a fake one
 * on this computer. One fake server serves the whole suite: the first path segment, the mode,
 * picks how it answers, and each request it receives waits to be read back by the test. A test
 * must therefore take the requests it caused, through seen() or next(), or a later test would read
 * them as its own. The tests at the end call local helpers and need no server.
 */
#include "corvane/host/move_project.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "corvane/core/blobs.hpp"
#include "../../http/tests/loopback_socket.hpp"
#include "far_host_fake.hpp"
#include "corvane/json/json.hpp"

namespace corvane::host::move_project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::BatchId;
using protocol::BlobRef;
using protocol::CarriedBatch;
using protocol::CarriedEvent;
using protocol::ProjectId;
using testing::FakeFarHost;
using testing::Seen;

// The server and its page directory are static, so they are started once and shared by the tests
// of this suite. State left on the server by one test is visible to the next.
class MoveProjectTest : public ::testing::Test {
 protected:
  // The directory is made before the server that is given its path, and its name holds the process
  // id so that parallel runs do not share pages.
  static void SetUpTestSuite() {
    pages_ = new fs::path(fs::temp_directory_path() / ("corvane-far-pages-" + std::to_string(::getpid())));
    fs::create_directories(*pages_);
    server_ = new FakeFarHost(*pages_);
  }
  static void TearDownTestSuite() {
    // The server goes first, so it is no longer running when its pages are removed.
    delete server_;
    server_ = nullptr;
    fs::remove_all(*pages_);
    delete pages_;
    pages_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to a
  // server that is not there.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the fake far host did not start"; }

  // Limits short enough for a test to see a stall end it.
  static FarHostLimits quick() { return FarHostLimits{.connect = 1000ms, .stall = 1s, .slowest_bytes = 100}; }
  // The mode becomes part of the base address, so the fake's behaviour is chosen without any
  // change to the calls under test.
  static FarHost far(std::string_view mode, std::optional<std::string> token = std::nullopt) {
    return FarHost(server_->base(mode), std::move(token), quick());
  }
  // Takes one request off the fake's record. When none came, the failure is noted and an empty
  // Seen is returned, so the caller's comparisons fail one by one instead of reading an empty
  // optional.
  static Seen seen() {
    auto request = server_->next();
    EXPECT_TRUE(request) << "the far host saw no request";
    return request.value_or(Seen{});
  }
  // Sets what the `file` mode answers for this project. The stream is a temporary, closed at the
  // end of the statement, so the page is complete on disk before a request can ask for it.
  static void write_page(const std::string& project, std::string_view text) {
    std::ofstream(*pages_ / (project + ".json"), std::ios::binary) << text;
  }

  static FakeFarHost* server_;
  static fs::path* pages_;
};
FakeFarHost* MoveProjectTest::server_ = nullptr;
fs::path* MoveProjectTest::pages_ = nullptr;

const ProjectId kProject("prj_moving");

// Repeats one digit 64 times, which has the form of a hash as long as the digit is lowercase
// hexadecimal. Neither the hash nor the size of 10 describes real content; tests use it for its
// name and media type.
BlobRef blob(char digit, std::string media = "image/png") {
  return BlobRef{std::string(64, digit), std::move(media), 10};
}

// The payload names batch `bch_a` whatever batch the event is later placed in, so tests should not
// expect the two to agree.
CarriedEvent op_event(protocol::WorkspaceOp op) {
  return CarriedEvent{protocol::Timestamp("2026-01-02T03:04:05.000Z"), protocol::Actor::human("web"),
                      protocol::EventPayload::Op{std::move(op), BatchId("bch_a"), std::nullopt}};
}

CarriedEvent create(const char* id, protocol::ObjectContent content) {
  return op_event(protocol::ops::CreateObject{.id = protocol::ObjectId(id), .label = id, .content = std::move(content)});
}

// ---------------------------------------------------------------------------
// The four calls, answered.

TEST_F(MoveProjectTest, DepartSendsThePlacePrettyAndReadsAnyJson) {
  // Two slashes are added to the base on purpose; the exact path below shows that they are dropped
  // before the call's own path is joined on.
  const auto done = ask_to_depart(FarHost(server_->base("ok") + "//", "tok-1", quick()), kProject,
                                  protocol::Place(protocol::Place::Cloud{}));
  ASSERT_TRUE(done) << done.error().chain();
  const Seen request = seen();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/ok/v0/projects/prj_moving/depart");
  EXPECT_EQ(request.authorization, "Bearer tok-1");
  EXPECT_EQ(request.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(request.body, "{\n  \"into\": {\n    \"place\": \"cloud\"\n  }\n}");
}

TEST_F(MoveProjectTest, WithoutATokenNoAuthorizationIsSent) {
  ASSERT_TRUE(ask_to_depart(far("ok"), kProject, protocol::Place(protocol::Place::Cloud{})));
  EXPECT_EQ(seen().authorization, std::nullopt);
}

TEST_F(MoveProjectTest, AProjectIdStaysOnePathSegment) {
  // The id holds every character that would change the address: a slash would split the segment,
  // `..` would climb, `?` would start a query and `#` a fragment. Slashes become %2F, `?` becomes
  // %3F and `#` becomes %23; the dots can stay, since they no longer stand alone between slashes.
  ASSERT_TRUE(ask_to_depart(far("ok"), ProjectId("prj_a/../b?c#d"), protocol::Place(protocol::Place::Cloud{})));
  EXPECT_EQ(seen().path, "/ok/v0/projects/prj_a%2F..%2Fb%3Fc%23d/depart");
}

// The far host holds 450 batches: pages of 200, 200 and 50.
TEST_F(MoveProjectTest, RunsArePagesOfTwoHundred) {
  // `after` is the cursor sent and `next` the one read back, which a caller passes on to get the
  // following page. From 400 the far host has 50 batches left, 400 to 449, so `more` is false and
  // the cursor moves to 450; asking from 450 gives an empty page and leaves it there.
  struct Case {
    std::uint64_t after;
    std::size_t count;
    std::string first;
    bool more;
    std::uint64_t next;
  };
  const std::vector<Case> cases{
      {0, 200, "bch_000000", true, 200},
      {200, 200, "bch_000200", true, 400},
      {400, 50, "bch_000400", false, 450},
      {450, 0, "", false, 450},
  };
  for (const auto& c : cases) {
    const auto page = ask_run(far("ok", "tok-2"), kProject, c.after);
    ASSERT_TRUE(page) << c.after << ": " << page.error().chain();
    const Seen request = seen();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/ok/v0/projects/prj_moving/batches?after=" + std::to_string(c.after) + "&limit=200");
    EXPECT_EQ(request.authorization, "Bearer tok-2");
    EXPECT_EQ(request.content_type, std::nullopt);
    ASSERT_EQ(page->batches.size(), c.count) << c.after;
    // front() on an empty vector is undefined, and the last case has no batches.
    if (c.count > 0) {
      EXPECT_EQ(page->batches.front().batch.text(), c.first);
    }
    EXPECT_EQ(page->more, c.more) << c.after;
    EXPECT_EQ(page->after, c.next) << c.after;
  }
}

TEST_F(MoveProjectTest, ARunIsSentPrettyAndItsAccountRead) {
  // The second batch has no events, yet its id must come back as applied like the first one's.
  const protocol::ProjectArrival arrival{
      origin(protocol::LogId("log_here"), protocol::Place(protocol::Place::Cloud{})),
      {CarriedBatch{BatchId("bch_one"), {create("obj_1", protocol::ImageContent{blob('a'), std::nullopt})}},
       CarriedBatch{BatchId("bch_two"), {}}}};
  const auto arrived = send_run(far("ok", "tok-3"), kProject, arrival);
  ASSERT_TRUE(arrived) << arrived.error().chain();
  EXPECT_EQ(arrived->applied, (std::vector<BatchId>{BatchId("bch_one"), BatchId("bch_two")}));
  EXPECT_TRUE(arrived->delivered.empty());
  const Seen request = seen();
  EXPECT_EQ(request.path, "/ok/v0/projects/prj_moving/arrive");
  EXPECT_EQ(request.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(request.body, json::to_text(arrival, json::Style::pretty));
  // The comparison above uses the same writer as the code under test, so this literal start pins
  // the layout and puts `from` first independently of it.
  EXPECT_TRUE(request.body->starts_with("{\n  \"from\": {\n    \"log\": \"log_here\",")) << *request.body;
}

TEST_F(MoveProjectTest, ABlobGoesUnchangedUnderItsMediaType) {
  std::string bytes;
  // Each run of 256 bytes holds every byte value, zero included, so treating the body as text
  // would damage it. The i / 256 term shifts each run by one: byte 0 is 0, but byte 256 is 1792 +
  // 1, which is 1 modulo 256. A lost or swapped run therefore changes the hash.
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  const BlobRef ref{core::hash_of(bytes), "image/webp", bytes.size()};
  const auto sent = send_blob(far("ok", "tok-4"), ref, bytes);
  ASSERT_TRUE(sent) << sent.error().chain();
  const Seen request = seen();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/ok/v0/blobs");
  EXPECT_EQ(request.authorization, "Bearer tok-4");
  EXPECT_EQ(request.content_type, "image/webp");
  // With an Expect header a client may hold back a large body until the server says to go on; the
  // body has to be sent without asking.
  EXPECT_EQ(request.expect, std::nullopt);
  EXPECT_EQ(request.sha256, ref.hash);
}

// A media type that cannot stand in a header as it is goes as plain bytes.
TEST_F(MoveProjectTest, AMediaTypeNeverAddsAHeader) {
  // The first value would end its line and begin a header of its own. The last needs the explicit
  // length 3, as a string built from the literal alone would stop at the zero byte and be just
  // `a`.
  for (const std::string& media : std::vector<std::string>{"text/plain\r\nx-injected: 1", "", std::string("a\0b", 3)}) {
    ASSERT_TRUE(send_blob(far("ok"), blob('b', media), "bytes"));
    EXPECT_EQ(seen().content_type, "application/octet-stream") << json::to_text(media);
  }
}

// ---------------------------------------------------------------------------
// The far host refusing, or answering what cannot be read.

using Call = std::function<std::expected<void, Failure>(const FarHost&)>;

// The three calls whose answers are read, reduced to one signature by dropping the value and
// keeping the failure. send_blob is left out because its failures name the blob and so read
// differently. The list is built on first use, and its order matters: one test below counts on
// these being the first three failures.
const std::vector<std::pair<std::string, Call>>& reading_calls() {
  static const std::vector<std::pair<std::string, Call>> calls{
      {"depart",
       [](const FarHost& far) { return ask_to_depart(far, kProject, protocol::Place(protocol::Place::Cloud{})); }},
      {"batches",
       [](const FarHost& far) -> std::expected<void, Failure> {
         auto page = ask_run(far, kProject, 0);
         if (!page) return std::unexpected(page.error());
         return {};
       }},
      {"arrive",
       [](const FarHost& far) -> std::expected<void, Failure> {
         auto account = send_run(far, kProject, protocol::ProjectArrival{});
         if (!account) return std::unexpected(account.error());
         return {};
       }},
  };
  return calls;
}

TEST_F(MoveProjectTest, RefusalsCarryTheFarHostsText) {
  // The sentence ends with whatever text the far host gave, so an empty answer leaves it ending in
  // a colon and a space.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"status-409-json", "the far host refused it (409): the project is busy"},
      {"status-502-html", "the far host refused it (502): <html><body>Bad gateway</body></html>"},
      {"status-404-plain", "the far host refused it (404): no such project"},
      {"status-500-empty", "the far host refused it (500): "},
      {"redirect", "the far host refused it (302): "},  // not followed
  };
  for (const auto& [mode, sentence] : cases) {
    for (const auto& [name, call] : reading_calls()) {
      const auto done = call(far(mode, "secret-token"));
      ASSERT_FALSE(done) << mode << " " << name;
      // Comparing the whole message also shows that the token sent with the call does not turn up
      // in it.
      EXPECT_EQ(done.error().message, sentence) << mode << " " << name;
      // A refusal is an answer, so there is no underlying cause to list, unlike a far host that
      // could not be reached.
      EXPECT_TRUE(done.error().causes.empty()) << mode << " " << name;
      EXPECT_TRUE(seen().path.starts_with("/" + mode + "/")) << mode << " " << name;
    }
  }
  // The redirects were not followed: nothing more reached the far host.
  EXPECT_EQ(server_->next(300ms), std::nullopt);
}

TEST_F(MoveProjectTest, BlobRefusalsNameTheBlobAndStatus) {
  // Unlike the other calls, a refused blob is reported by hash and status only, without the far
  // host's text.
  const std::vector<std::pair<std::string, long>> cases{{"status-403-json", 403}, {"status-500-empty", 500},
                                                       {"redirect", 302}};
  for (const auto& [mode, status] : cases) {
    const auto sent = send_blob(far(mode), blob('c'), "bytes");
    ASSERT_FALSE(sent) << mode;
    EXPECT_EQ(sent.error().message, "the far host refused blob " + std::string(64, 'c') + " (" +
                                        std::to_string(status) + ")");
    // Takes the request so that the final check finds only what a followed redirect would have
    // added.
    seen();
  }
  EXPECT_EQ(server_->next(300ms), std::nullopt);
}

TEST_F(MoveProjectTest, AnswersThatCannotBeRead) {
  const std::string prefix = "the far host's answer could not be read: ";
  // mode, call, readable?
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"empty", "depart", false},   {"object", "depart", true},   {"array", "depart", true},
      {"trailing", "depart", false}, {"empty", "batches", false}, {"object", "batches", false},
      {"array", "arrive", false},   {"trailing", "arrive", false},
  };
  for (const auto& [mode, name, readable] : cases) {
    // The result of the search is used unchecked, so each name in the cases must be one that
    // reading_calls() lists.
    const auto& call = std::ranges::find(reading_calls(), name, &std::pair<std::string, Call>::first)->second;
    const auto done = call(far(mode));
    seen();
    if (readable) {
      EXPECT_TRUE(done) << mode << " " << name << ": " << done.error().chain();
      continue;
    }
    ASSERT_FALSE(done) << mode << " " << name;
    EXPECT_TRUE(done.error().message.starts_with(prefix)) << mode << " " << name << ": " << done.error().message;
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(done.error().message.size(), prefix.size()) << mode << " " << name;
  }
}

TEST_F(MoveProjectTest, APageMustCarryAllThreeMembers) {
  write_page("prj_no_after", R"({"batches": [], "more": false})");
  write_page("prj_no_more", R"({"batches": [], "after": 3})");
  // White space around the JSON is allowed. The cursor is 3 although the page has no batches, so
  // it must be read from the page and not counted.
  write_page("prj_whole", " \n{\"batches\": [], \"more\": false, \"after\": 3}\n ");
  const auto no_after = ask_run(far("file"), ProjectId("prj_no_after"), 0);
  ASSERT_FALSE(no_after);
  EXPECT_EQ(no_after.error().message, "the far host's answer could not be read: missing field `after`");
  const auto no_more = ask_run(far("file"), ProjectId("prj_no_more"), 0);
  ASSERT_FALSE(no_more);
  EXPECT_EQ(no_more.error().message, "the far host's answer could not be read: missing field `more`");
  const auto whole = ask_run(far("file"), ProjectId("prj_whole"), 0);
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(whole->after, 3u);
  // One request for each of the three pages, taken together at the end.
  for (int i = 0; i < 3; ++i) seen();
}

// Blob names from afar later become file names: a page naming a blob by
// anything but 64 lowercase hexadecimal characters is not taken.
TEST_F(MoveProjectTest, APageNamingABlobByABadHashIsNotTaken) {
  // The hash under test goes into the most deeply nested place, a module of an earlier app
  // version, while the app's own document has a well-formed one. A check that looked only at the
  // document would let the bad cases pass.
  const auto page_naming = [](std::string hash) {
    protocol::MiniAppContent app{.blob = blob('d')};
    app.history_modules = {{protocol::ModuleRef{"x", "1.0.0", BlobRef{std::move(hash), "text/javascript", 1}}}};
    return json::to_text(protocol::CarriedBatches{
        {CarriedBatch{BatchId("bch_far"), {create("obj_app", std::move(app))}}}, false, 1});
  };
  // The cases around the accepted one differ in a single respect each: uppercase, one character
  // short, one too many, and the right length of 64 but ending in `/x`.
  const std::vector<std::pair<std::string, bool>> cases{
      {std::string(64, 'e'), true},
      {"../../../../etc/passwd", false},
      {std::string(64, 'E'), false},
      {std::string(63, 'e'), false},
      {std::string(65, 'e'), false},
      {std::string(62, 'e') + "/x", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [hash, taken] = cases[i];
    // A page of its own for each case, so that no case can read the answer written for another.
    const std::string project = "prj_hash_" + std::to_string(i);
    write_page(project, page_naming(hash));
    const auto page = ask_run(far("file"), ProjectId(project), 0);
    seen();
    if (taken) {
      ASSERT_TRUE(page) << hash << ": " << page.error().chain();
      // The app's document is mentioned first and the module after it, so the last blob named is
      // the one under test.
      EXPECT_EQ(blobs_named(page->batches).back().hash, hash);
      continue;
    }
    ASSERT_FALSE(page) << hash;
    EXPECT_EQ(page.error().message,
              "the far host's answer could not be read: a blob is named by a text that is not 64 lowercase "
              "hexadecimal characters")
        << hash;
  }
}

// ---------------------------------------------------------------------------
// A far host that answers late, slowly or never.

TEST_F(MoveProjectTest, ALateAnswerWithinTheLimitsIsTaken) {
  // The stall limit is 4 s in place of the 1 s of quick(), leaving room for the delay.
  const FarHost late(server_->base("late"), std::nullopt, FarHostLimits{.connect = 1000ms, .stall = 4s});
  const auto page = ask_run(late, kProject, 0);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_EQ(page->batches.size(), 200u);
  seen();
}

TEST_F(MoveProjectTest, AFarHostThatNeverAnswersIsGivenUp) {
  const auto started = std::chrono::steady_clock::now();
  const auto page = ask_run(far("never"), kProject, 0);
  ASSERT_FALSE(page);
  // The connection was made and the request received, as seen() confirms, but without any answer
  // the failure still counts as not reached.
  EXPECT_EQ(page.error().message, "the far host could not be reached");
  ASSERT_EQ(page.error().causes.size(), 1u);
  EXPECT_FALSE(page.error().causes[0].empty());
  seen();
  const auto sent = send_blob(far("never"), blob('f'), "bytes");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the far host could not be reached for blob " + std::string(64, 'f'));
  ASSERT_EQ(sent.error().causes.size(), 1u);
  seen();
  // Both calls together have to end in this time. Each should take about the 1 s stall limit, so
  // the bound is wide enough for a busy machine and still catches a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(MoveProjectTest, AnAnswerThatTrickles) {
  const auto started = std::chrono::steady_clock::now();
  const auto page = ask_run(far("slow"), kProject, 0);
  ASSERT_FALSE(page);
  // Part of the answer had arrived, so this is a failure to read it and not one to reach the far
  // host. With quick(), fewer than 100 bytes a second over 1 s counts as a stall.
  EXPECT_TRUE(page.error().message.starts_with("the far host's answer could not be read: ")) << page.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the whole body would take 200 s
  seen();
}

// A far host that keeps sending, fast enough never to count as stalled, is
// still given up once the whole exchange takes too long.
TEST_F(MoveProjectTest, AnExchangeThatNeverEndsIsGivenUp) {
  // One byte a second is enough here and the stall limit is 30 s, so neither can end the exchange
  // before the `whole` limit of 2 s does. The 10 s bound below tells the two apart.
  const FarHost dripping(server_->base("slow"), std::nullopt,
                         FarHostLimits{.connect = 1000ms, .stall = 30s, .slowest_bytes = 1, .whole = 2s});
  const auto started = std::chrono::steady_clock::now();
  const auto page = ask_run(dripping, kProject, 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().message.starts_with("the far host's answer could not be read: ")) << page.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  seen();
}

// An answer longer than the cap is not read on, whatever its status; shorter
// answers under the same cap are taken.
TEST_F(MoveProjectTest, AnAnswerLongerThanTheCapIsNotTaken) {
  FarHostLimits capped = quick();
  // A page of 200 batches cannot fit: the ids alone, at 10 characters each, make 2000 bytes.
  capped.answer_bytes = 1000;
  const auto page = ask_run(FarHost(server_->base("ok"), std::nullopt, capped), kProject, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "the far host's answer could not be read: the answer is longer than 1000 bytes");
  seen();
  const auto departed = ask_to_depart(FarHost(server_->base("ok"), std::nullopt, capped), kProject,
                                      protocol::Place(protocol::Place::Cloud{}));
  EXPECT_TRUE(departed) << departed.error().chain();
  seen();
  // The refusal's text is longer than 10 bytes, so it is left out, but the status is still
  // reported: a cap must not hide that the far host refused.
  capped.answer_bytes = 10;
  const auto refused = ask_to_depart(FarHost(server_->base("status-409-json"), std::nullopt, capped), kProject,
                                     protocol::Place(protocol::Place::Cloud{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the far host refused it (409): ");
  seen();
}

// Once the host stops, an exchange in flight ends within about a second and
// none starts.
TEST_F(MoveProjectTest, AnAbandonedExchangeEndsAtOnce) {
  // The flag is shared between the test, the stopping thread and the FarHost. Once set it stays
  // set, which the send_blob call further down relies on.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const FarHost waiting(server_->base("never"), std::nullopt,
                        FarHostLimits{.connect = 1000ms, .stall = 30s, .slowest_bytes = 100}, abandoned);
  // The host stops once the exchange is in flight: when the far host has its request.
  std::optional<Seen> reached;
  // Waiting for the request before setting the flag makes sure the exchange has begun; setting it
  // earlier would only test that none starts.
  std::thread stopper([abandoned, &reached] {
    reached = server_->next();
    abandoned->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto page = ask_run(waiting, kProject, 0);
  // The join comes before the first ASSERT, which returns from the test on failure: destroying a
  // thread still joinable ends the process. It also makes `reached`, written by the thread, ready
  // to be read here.
  stopper.join();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "the far host could not be reached");
  EXPECT_EQ(page.error().causes, std::vector<std::string>{"this host is stopping"});
  // Far below the 30 s stall limit, so it was the flag that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(reached) << "the far host saw no request";
  EXPECT_TRUE(reached->path.starts_with("/never/")) << reached->path;
  const auto sent = send_blob(waiting, blob('a'), "bytes");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().causes, std::vector<std::string>{"this host is stopping"});
  // Nothing of the blob reached the far host: the next request it sees is
  // one sent after it.
  (void)ask_run(far("ok"), kProject, 0);
  EXPECT_TRUE(seen().path.starts_with("/ok/"));
}

// A listener whose queue is full never completes a handshake: the connect
// limit ends the wait.
TEST_F(MoveProjectTest, AConnectionThatIsNeverMadeIsGivenUp) {
  const http::testing::FullListener listener;
  // With a stall limit of 30 s, ending within the 10 s checked below can only be due to the
  // connect limit. The fake far host is not involved, so there is no request to take.
  const FarHost stuck(listener.base(), std::nullopt, FarHostLimits{.connect = 500ms, .stall = 30s});
  const auto started = std::chrono::steady_clock::now();
  const auto done = ask_to_depart(stuck, kProject, protocol::Place(protocol::Place::Cloud{}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "the far host could not be reached");
  EXPECT_LT(took, 10s);
}

// ---------------------------------------------------------------------------
// Where a token, and anything else, may go. These refusals come before any
// connection is made.

TEST_F(MoveProjectTest, ATokenNeverGoesOverPlainHttpAway) {
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::string cause;
  };
  const std::string plain = "the address must use https, as plain http goes only to this computer";
  const std::string none = "the address is not an absolute http or https address";
  // A private network address counts as away just like a public name, and `127.0.0.1.far.example`
  // is a name that merely begins like the loopback address, so comparing the start of the host is
  // not enough. Plain http is refused even without a token. The token with a line break is tried
  // against the fake itself, where the address is not the reason.
  const std::vector<Case> cases{
      {"http://far.example", "tok", plain},
      {"http://10.0.0.1:4517/", "tok", plain},
      {"HTTP://Far.Example:80", "tok", plain},
      {"http://127.0.0.1.far.example", "tok", plain},
      {"http://far.example", std::nullopt, plain},
      {server_->base("ok"), "tok\r\nx-injected: 1", "the token cannot be sent in a header"},
      {"ftp://127.0.0.1/", std::nullopt, none},
      {"file:///etc/passwd", std::nullopt, none},
      {"far.example", std::nullopt, none},
  };
  for (const auto& c : cases) {
    const FarHost away(c.base, c.token, quick());
    const auto started = std::chrono::steady_clock::now();
    std::vector<Failure> failures;
    for (const auto& [name, call] : reading_calls()) {
      if (auto done = call(away); !done) failures.push_back(done.error());
    }
    if (auto sent = send_blob(away, blob('1'), "bytes"); !sent) failures.push_back(sent.error());
    // No network wait fits into this: all four calls are refused on the address or token alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.base;
    ASSERT_EQ(failures.size(), 4u) << c.base;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      // Failures 0 to 2 come from reading_calls() and the fourth from send_blob, whose message
      // names the blob. The count of 4 checked above keeps these positions right.
      EXPECT_EQ(failures[i].message, i < 3 ? std::string(kUnreachable) : unreachable_for_blob(std::string(64, '1')))
          << c.base;
      EXPECT_EQ(failures[i].causes, std::vector<std::string>{c.cause}) << c.base;
    }
  }
  // Covers the case aimed at the fake far host, which must not have received anything either.
  EXPECT_EQ(server_->next(300ms), std::nullopt);
}

TEST_F(MoveProjectTest, ATokenGoesOverPlainHttpToThisComputer) {
  // Cuts off the known start of the address to get at the port, so that the same server can be
  // addressed under both host names.
  const std::string port = server_->base("").substr(std::string("http://127.0.0.1:").size());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const FarHost here("http://" + host + ":" + port + "/ok", "tok-5", quick());
    const auto done = ask_to_depart(here, kProject, protocol::Place(protocol::Place::Cloud{}));
    ASSERT_TRUE(done) << host << ": " << done.error().chain();
    EXPECT_EQ(seen().authorization, "Bearer tok-5") << host;
  }
}

// ---------------------------------------------------------------------------
// The local helpers.

TEST(MoveProjectHelpers, TheBaseLosesEveryTrailingSlash) {
  for (const std::string base : {"https://far.example", "https://far.example/", "https://far.example///"}) {
    EXPECT_EQ(FarHost(base, std::nullopt).base(), "https://far.example") << base;
  }
}

TEST(MoveProjectHelpers, TemplatesTravelAsOneBatchInOrder) {
  // With no templates there is no batch at all, not one without events.
  EXPECT_EQ(the_templates(BatchId("bch_t"), {}), std::nullopt);

  // Creation is fixed in 2020 while the update time varies, so the checks below can tell which of
  // the two an event is stamped with.
  const auto make = [](const char* id, const char* at, protocol::Actor actor, std::optional<std::string> fill) {
    protocol::WorkspaceObject made;
    made.id = protocol::ObjectId(id);
    made.project = ProjectId("prj_global");
    made.label = std::string("label of ") + id;
    made.content = protocol::ComponentTemplateContent{.name = id, .versions = {{.source = "<div/>"}}};
    made.fill = std::move(fill);
    made.provenance = protocol::Provenance{std::move(actor), protocol::Timestamp("2020-01-01T00:00:00.000Z"), {}};
    made.updated_at = protocol::Timestamp(at);
    return made;
  };
  // The later update comes first on purpose: the events must keep the order given and not be
  // sorted by time. The two also differ in actor and fill, so a value taken from the wrong
  // template would show.
  const std::vector<protocol::WorkspaceObject> templates{
      make("obj_t2", "2026-02-02T00:00:00.000Z", protocol::Actor::agent(protocol::SessionId("s1"),
                                                                        protocol::RuntimeId("claude")),
           "yellow"),
      make("obj_t1", "2026-01-01T00:00:00.000Z", protocol::Actor::human("web"), std::nullopt),
  };
  const auto carried = the_templates(BatchId("bch_t"), templates);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->batch, BatchId("bch_t"));
  ASSERT_EQ(carried->events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& event = carried->events[i];
    const auto& made = templates[i];
    EXPECT_EQ(event.at, made.updated_at);
    EXPECT_EQ(event.actor, made.provenance.actor);
    const auto* payload = std::get_if<protocol::EventPayload::Op>(&event.payload);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->batch, BatchId("bch_t"));
    EXPECT_EQ(payload->cause, std::nullopt);
    EXPECT_EQ(payload->op, protocol::WorkspaceOp(protocol::ops::CreateObject{
                               .id = made.id, .label = made.label, .content = made.content, .fill = made.fill}));
  }
}

TEST(MoveProjectHelpers, TheArrivalPlugsTheMachineOnlyWhenThereIsOne) {
  const auto from = origin(protocol::LogId("log_here"),
                           protocol::Place(protocol::Place::Machine{protocol::host_machine(), "studio"}));
  EXPECT_EQ(from.log, protocol::LogId("log_here"));
  const MachineRecord machine{protocol::MachineId("mch_log_here"), "studio", "/home/p/work", "git@x:y.git"};
  const auto moved_in = protocol::WorkspaceOp(protocol::ops::MoveProjectIntoHost{kProject, from});

  // The arrival is stamped with the clock's time when it is made, which a test cannot know
  // exactly; these two readings enclose it.
  const auto before = protocol::Timestamp::now();
  const auto bare = the_arrival(BatchId("bch_arr"), kProject, from, std::nullopt);
  const auto plugged = the_arrival(BatchId("bch_arr"), kProject, from, machine);
  const auto after = protocol::Timestamp::now();

  ASSERT_EQ(bare.events.size(), 1u);
  ASSERT_EQ(plugged.events.size(), 2u);
  // The machine has to come before the move in the same batch, and without a machine the move
  // stands alone. The pointers lead into `bare` and `plugged`, which outlive the loop.
  const std::vector<std::pair<const CarriedEvent*, protocol::WorkspaceOp>> expected{
      {&bare.events[0], moved_in}, {&plugged.events[0], protocol::WorkspaceOp(machine)}, {&plugged.events[1], moved_in}};
  for (const auto& [event, op] : expected) {
    EXPECT_EQ(event->actor, protocol::Actor::human("move"));
    EXPECT_GE(event->at, before);
    EXPECT_LE(event->at, after);
    const auto* payload = std::get_if<protocol::EventPayload::Op>(&event->payload);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->op, op);
    EXPECT_EQ(payload->batch, BatchId("bch_arr"));
  }
  EXPECT_EQ(bare.batch, BatchId("bch_arr"));
}

TEST(MoveProjectHelpers, BlobsAreNamedOnceInOrderOfFirstMention) {
  // Digit 1 turns up three times: as the first image, in this app's history, and in the second
  // batch under another media type. Only the first mention may count.
  protocol::MiniAppContent app{.blob = blob('3'), .history = {blob('4'), blob('1')}};
  app.modules = {protocol::ModuleRef{"react", "18.0.0", blob('5', "text/javascript")}};
  app.history_modules = {{protocol::ModuleRef{"vue", "3.0.0", blob('6', "text/javascript")}},
                         {protocol::ModuleRef{"react", "17.0.0", blob('7', "text/javascript")}}};
  const std::vector<CarriedBatch> batches{
      CarriedBatch{BatchId("bch_1"),
                   {create("obj_img", protocol::ImageContent{blob('1'), std::nullopt}),
                    create("obj_text", protocol::TextContent::markdown("see blob")),
                    op_event(protocol::ops::DeleteObject{protocol::ObjectId("obj_gone")}),
                    create("obj_app", app)}},
      CarriedBatch{BatchId("bch_2"),
                   {create("obj_img2", protocol::ImageContent{blob('1', "image/other"), "again"}),
                    op_event(protocol::ops::UpdateObject{.id = protocol::ObjectId("obj_doc"),
                                                         .content = protocol::AttachmentContent{blob('2')}})}},
  };
  std::vector<std::string> hashes;
  for (const auto& named : blobs_named(batches)) hashes.push_back(named.hash);
  std::vector<std::string> expected;
  // Batch one gives 1 from the image, nothing from the text or the deletion, then from the app its
  // document 3, history 4 (1 is known already), module 5 and earlier modules 6 and 7. Batch two
  // repeats 1 and adds 2 from the updated attachment.
  for (char digit : std::string("1345672")) expected.emplace_back(64, digit);
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(blobs_named(batches).front().media_type, "image/png");  // the first mention's
  EXPECT_TRUE(blobs_named({}).empty());
}

}  // namespace
}  // namespace corvane::host::move_project
