// The program's own URL schemes, answered as the platform hands them their
// requests: the setup page's files, state and acts, the sign-in page, and
// the refusal of every request that no page of the program made.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/app/signin_page.hpp"
#include "corvane/host/hub.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using platform::SchemeRequest;
using platform::SchemeResponse;
using testing::Desk;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The tests compare these types as whole strings, so the charset belongs to the expected value.
// kBinary is what the tables below expect for a file whose extension is not recognised, capital
// spellings included.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kJs = "text/javascript; charset=utf-8";
const std::string kJson = "application/json";
const std::string kPlain = "text/plain";
const std::string kBinary = "application/octet-stream";

// Headers is a vector of pairs, so equality also depends on order: content-type must come before
// cache-control. The sign-in test uses this list for its refusals too, though its pages carry
// content-type alone.
Headers setup_headers(const std::string& type) { return {{"content-type", type}, {"cache-control", "no-store"}}; }

// A request of the setup window's own page.
SchemeRequest own(std::string method, std::string path, std::string body = {}) {
  return SchemeRequest{.method = std::move(method),
                       .address = "corvanesetup://localhost" + path,
                       .origin = std::nullopt,
                       .from_its_window = true,
                       .body = std::move(body)};
}

// The app state of a host whose web directory is `web` (or none), beside
// the desk's own.
std::shared_ptr<shell::App> serving(Desk& desk, std::optional<fs::path> web) {
  // A copy, so the changes below leave the desk's own hub as it was.
  auto config = desk.hub->config;
  // The second hub gets a data directory of its own inside the desk's temporary one, created
  // before the hub is made from this config.
  config.data_dir = desk.dir.path() / "data-of-a-client";
  fs::create_directories(config.data_dir);
  config.web_dir = std::move(web);
  // The hub is new and made from the altered config, with nothing given for its bridges, while the
  // platform, runtime, tasks and clock are the desk's. A test can therefore steer the answers
  // through the desk, as the one without a web directory does with tray_hosted.
  return std::make_shared<shell::App>(shell::App::Parts{
      .platform = desk.platform,
      .running = host::Running{.hub = corvane::host::Hub::with_bridges(config, {}, {}),
                               .runtime = desk.app->running.runtime,
                               .address = config.bind},
      .session = nullptr,
      .tasks = desk.tasks,
      .clock = desk.clock});
}

// The web client's files.
fs::path client(const Desk& desk) {
  const auto web = desk.dir.path() / "web";
  // Beside the ordinary files, three names probe the lookup: logo.PNG has its extension in
  // capitals, LICENSE has none, and the folder %2e%2e is literally so named, so it is found only
  // if the path is not percent-decoded.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<!doctype html>the client"},
      {"assets/app.mjs", "export {}"},
      {"assets/app.js", "classic"},
      {"assets/style.css", "body{}"},
      {"logo.PNG", "capital"},
      {"manifest.webmanifest", "{}"},
      {"LICENSE", "no extension"},
      {"%2e%2e/literal.txt", "a folder named %2e%2e"},
  };
  for (const auto& [name, bytes] : files) {
    // For a name without a folder, such as index.html, the parent is the web directory itself, so
    // this also creates that.
    fs::create_directories((web / name).parent_path());
    host_core::testing::write_bytes(web / name, bytes);
  }
  // A directory whose name looks like a file with an extension: a request for it must give 404,
  // neither a listing nor the index page.
  fs::create_directories(web / "folder.d");
  // This file lies beside the web directory and really exists, so the 404 for "/../outside.txt"
  // shows that the path was refused and not merely that nothing was there.
  host_core::testing::write_bytes(desk.dir.path() / "outside.txt", "not the client's");
  return web;
}

// Each row goes straight through setup_protocol, and its status, headers and body are compared
// whole. The rows share one app, which works because no setup is running: acts sent in the later
// rows change no state that another row reads.
TEST(SetupScheme, AnswersEachRequestWithItsStatusTypeAndBody) {
  Desk desk;
  auto app = serving(desk, client(desk));
  struct Case {
    SchemeRequest request;
    int status;
    std::string type;
    std::string body;
  };
  const std::string index = "<!doctype html>the client";
  // With no setup begun, both members are present and null, and the body is not an empty object.
  const std::string none = R"({"attempt":null,"view":null})";
  // A GET without an extension in its last segment gets the index page, so "/LICENSE" does too
  // although that file exists, and so does "/api/act", which is an act by POST alone. Slashes at
  // the start are dropped, but an empty segment further in, or a slash at the end, gives 404.
  // Methods are matched by exact case, so "get" gives 405. An act must be an object whose "act" is
  // a known name in lower case: other members are ignored, but text after the object makes it 400.
  const std::vector<Case> cases = {
      {own("GET", ""), 200, kHtml, index},
      {own("GET", "/"), 200, kHtml, index},
      {own("GET", "/setup"), 200, kHtml, index},
      {own("GET", "/setup?step=2#top"), 200, kHtml, index},
      {own("GET", "/api/act"), 200, kHtml, index},
      {own("GET", "/assets/app.mjs"), 200, kJs, "export {}"},
      {own("GET", "/assets/app.js"), 200, kJs, "classic"},
      {own("GET", "/assets/style.css"), 200, "text/css; charset=utf-8", "body{}"},
      {own("GET", "/manifest.webmanifest"), 200, kJson, "{}"},
      {own("GET", "/logo.PNG"), 200, kBinary, "capital"},
      {own("GET", "///assets/app.js"), 200, kJs, "classic"},
      {own("GET", "/%2e%2e/literal.txt"), 200, kBinary, "a folder named %2e%2e"},
      {own("GET", "/LICENSE"), 200, kHtml, index},
      {own("GET", "/../outside.txt"), 404, kPlain, ""},
      {own("GET", "/assets/../../outside.txt"), 404, kPlain, ""},
      {own("GET", "/assets//app.js"), 404, kPlain, ""},
      {own("GET", "/assets/app.js/"), 404, kPlain, ""},
      {own("GET", "/missing.js"), 404, kPlain, ""},
      {own("GET", "/folder.d"), 404, kPlain, ""},
      {own("GET", "/%2e%2e/outside.txt"), 404, kPlain, ""},
      {own("GET", "/api/state"), 200, kJson, none},
      {own("GET", "/api/state?fresh=1"), 200, kJson, none},
      {own("POST", "/api/state"), 405, kPlain, ""},
      {own("POST", "/setup", R"({"act":"later"})"), 405, kPlain, ""},
      {own("HEAD", "/"), 405, kPlain, ""},
      {own("HEAD", "/api/act"), 405, kPlain, ""},
      {own("PUT", "/api/act", R"({"act":"later"})"), 405, kPlain, ""},
      {own("OPTIONS", "/api/act"), 405, kPlain, ""},
      {own("get", "/"), 405, kPlain, ""},
      {own("POST", "/api/act", R"({"act":"later"})"), 204, kPlain, ""},
      {own("POST", "/api/act", R"({"act":"retry","why":"ignored"})"), 204, kPlain, ""},
      {own("POST", "/api/act", R"({"act":"continue"})"), 204, kPlain, ""},
      {own("POST", "/api/act", R"({"act":"LATER"})"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", R"({"act":1})"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", R"({"act":null})"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", "{}"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", ""), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", R"(["later"])"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", R"("later")"), 400, kPlain, "an act, by name"},
      {own("POST", "/api/act", R"({"act":"later"} and more)"), 400, kPlain, "an act, by name"},
  };
  for (const auto& c : cases) {
    const auto answer = shell::setup_protocol(*app, c.request);
    // The body is part of the label because many rows differ in nothing else: the refused acts
    // share one method and address.
    const std::string name = c.request.method + " " + c.request.address + " " + c.request.body;
    EXPECT_EQ(answer.status, c.status) << name;
    EXPECT_EQ(answer.headers, setup_headers(c.type)) << name;
    EXPECT_EQ(answer.body, c.body) << name;
  }
}

// A file far longer than any client's is not read into an answer, nor is
// a fifo in a file's place waited on.
TEST(SetupScheme, WhatNoClientHoldsIsNotServed) {
  Desk desk;
  const auto web = client(desk);
  std::ofstream(web / "assets" / "huge.wasm", std::ios::binary) << "\0asm";
  // 65 << 20 is 68,157,440 bytes (65 MiB). Resizing extends the file without the test having to
  // write that much.
  fs::resize_file(web / "assets" / "huge.wasm", std::uintmax_t{65} << 20);
  // Nobody opens the fifo for writing, so a plain blocking open for reading would wait forever and
  // hang the test. The assertion matters: had mkfifo failed, the 404 below would come from a
  // missing file and prove nothing.
  ASSERT_EQ(::mkfifo((web / "assets" / "pipe.js").c_str(), 0600), 0);
  auto app = serving(desk, web);
  for (const std::string path : {"/assets/huge.wasm", "/assets/pipe.js"}) {
    const auto answer = shell::setup_protocol(*app, own("GET", path));
    EXPECT_EQ(answer.status, 404) << path;
    // The size is compared, not the body, so a failure prints a number and not 65 MiB of content.
    EXPECT_EQ(answer.body.size(), 0u) << path;
  }
}

// Without a web directory the file requests say so, and then what to do:
// where a client comes from, and how to quit to start again with one (from
// the tray menu, or, where no tray host shows it, with the termination
// signal to this process).
TEST(SetupScheme, WithoutAWebDirectoryOnlyTheTwoRoutesWork) {
  // The protocol is called within the test's own process, so the process id it puts in its advice
  // must be this one.
  const std::string kill = "kill " + std::to_string(::getpid());
  struct Case {
    bool tray_shows;
    std::string quit;
    std::string not_said;
  };
  // Each case also names the other's advice as text that must be absent: with a tray the kill
  // command is not offered, and without one the tray menu is not mentioned.
  for (const auto& c : {Case{true, "quit Corvane from its tray menu", kill},
                        Case{false, "`" + kill + "` in a terminal", "tray menu"}}) {
    Desk desk;
    desk.platform.tray_hosted = c.tray_shows;
    auto app = serving(desk, std::nullopt);
    // Even "/../x.js", which gets an empty 404 when there is a web directory, gets the full
    // explanation.
    for (const std::string path : {"/", "/setup", "/assets/app.mjs", "/../x.js"}) {
      const auto answer = shell::setup_protocol(*app, own("GET", path));
      EXPECT_EQ(answer.status, 404) << path;
      EXPECT_EQ(answer.headers, setup_headers(kPlain)) << path;
      EXPECT_TRUE(answer.body.starts_with("this build carries no client\n\n")) << path << ": " << answer.body;
      for (const auto& said : {c.quit, std::string("CORVANE_WEB_DIR=DIR"), std::string("as its folder web"),
                                     std::string("open the setup link again")}) {
        EXPECT_NE(answer.body.find(said), std::string::npos) << c.tray_shows << " " << said << ": " << answer.body;
      }
      EXPECT_EQ(answer.body.find(c.not_said), std::string::npos) << c.tray_shows << ": " << answer.body;
    }
    // State and acts need no client files, so both still answer as usual.
    EXPECT_EQ(shell::setup_protocol(*app, own("GET", "/api/state")).status, 200);
    EXPECT_EQ(shell::setup_protocol(*app, own("POST", "/api/act", R"({"act":"later"})")).status, 204);
  }
}

// The state is the attempt and the last view, as the page reads them; a
// valid act reaches the running setup, "later" with its stop flag set.
TEST(SetupScheme, TheStateAndTheActsOfTheRunningSetup) {
  Desk desk;
  auto& app = *desk.app;
  auto [sender, acts] = setup::make_acts();
  // The test keeps its own Stop and gives the app a copy. It reads the flag through its own one
  // below, which relies on copies sharing one flag.
  async::Stop cancel;
  // The state holds the only sending end: once it is let go, the run reads
  // what came and then learns that nothing more will.
  {
    // The block ends the lock before any request is made; the protocol is then free to take it.
    std::lock_guard lock(app.setup_lock);
    app.setup.attempt = "att_8Kq2";
    app.setup.view = setup::View{setup::screen::Failed{.runtime = std::nullopt,
                                                       .step = setup::Step::account,
                                                       .message = "The code expired. Start again."}};
    app.setup.act = std::move(sender);
    app.setup.cancel = cancel;
  }
  // The text is compared exactly, so the order of members counts: attempt before view, and within
  // the view the screen's name before its fields. The absent runtime is written as null and not
  // left out.
  EXPECT_EQ(shell::setup_protocol(app, own("GET", "/api/state")).body,
            R"({"attempt":"att_8Kq2","view":{"screen":"failed","runtime":null,"step":"account",)"
            R"("message":"The code expired. Start again."}})");

  EXPECT_EQ(shell::setup_protocol(app, own("POST", "/api/act", R"({"act":"continue"})")).status, 204);
  // Checked between the two acts, to show that it is "later" that raises the flag and not just any
  // act.
  EXPECT_FALSE(cancel.raised());
  EXPECT_EQ(shell::setup_protocol(app, own("POST", "/api/act", R"({"act":"later"})")).status, 204);
  EXPECT_TRUE(cancel.raised());
  EXPECT_EQ(shell::setup_protocol(app, own("POST", "/api/act", R"({"act":"sideways"})")).status, 400);
  {
    // Replacing the state destroys the sender moved into it. Without this the third receive below
    // would wait for an act that cannot come, since it reports the end only once no sender is
    // left.
    std::lock_guard lock(app.setup_lock);
    app.setup = {};
  }
  // The acts sent before the sender went are still delivered, in the order they were posted.
  // "sideways" was answered 400 and must not appear, so the third receive finds the end.
  EXPECT_EQ(acts.receive(), setup::Act::continue_);
  EXPECT_EQ(acts.receive(), setup::Act::later);
  EXPECT_EQ(acts.receive(), std::nullopt) << "nothing else reached the run";
  // With no setup running, an act goes nowhere and the answer does not say so.
  EXPECT_EQ(shell::setup_protocol(app, own("POST", "/api/act", R"({"act":"retry"})")).status, 204);
}

// WebKit hands a custom scheme the request of any page, with its body: a
// page of another origin posts into it without reading the answer, and then
// its request carries that page's Origin, or none at all from another view.
TEST(SetupScheme, RequestsNoPageOfOursMadeAreRefused) {
  Desk desk;
  auto app = serving(desk, client(desk));
  auto [sender, acts] = setup::make_acts();
  {
    // A setup is made to look as if it were running, so that an act wrongly let through would land
    // in the channel and be seen at the end of the test.
    std::lock_guard lock(app->setup_lock);
    app->setup.attempt = "att_8Kq2";
    app->setup.act = std::move(sender);
  }
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    bool from_its_window;
    // The page or frame that asked, as its Referer names it.
    std::optional<std::string> referrer = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a page on the loopback host, in its own view", "http://127.0.0.1:4517", false},
      {"a page on the loopback host, without an Origin", std::nullopt, false},
      {"another origin inside the setup window", "https://example.com", true},
      {"an opaque origin inside the setup window", "null", true},
      {"the sign-in page's origin", std::string(shell::kSignInOrigin), true},
      {"the setup page's origin from another view", std::string(shell::kSetupOrigin), false},
      {"the setup origin with a port", "corvanesetup://localhost:1", true},
      // A post of a frame carries no Origin, only the frame's address.
      {"a frame of the loopback host inside the setup window", std::nullopt, true,
       "http://127.0.0.1:4517/p/prj_x?act=later"},
      {"a frame of another host of the setup scheme", std::nullopt, true, "corvanesetup://elsewhere/setup"},
      {"a frame of the setup host with a port", std::nullopt, true, "corvanesetup://localhost:1/setup"},
      {"a frame of the sign-in page", std::nullopt, true, "corvanesignin://code"},
  };
  for (const auto& c : cases) {
    // Eleven cases with four requests each make 44 refusals. HEAD gives 405 when the page itself
    // asks, but 403 here, so who asks is judged before the method is, and a stranger learns
    // nothing of which requests exist.
    for (auto request : {own("POST", "/api/act", R"({"act":"continue"})"), own("GET", "/api/state"),
                         own("GET", "/"), own("HEAD", "/")}) {
      request.origin = c.origin;
      request.from_its_window = c.from_its_window;
      request.referrer = c.referrer;
      // The whole response is compared, so a refusal must also have an empty body and the plain
      // type, whatever was asked for.
      EXPECT_EQ(shell::setup_protocol(*app, request), (SchemeResponse{403, setup_headers(kPlain), ""}))
          << c.name << ": " << request.method << " " << request.address;
    }
  }
  {
    // This lets go of the sender, so the receive below returns at once; an empty result as the
    // very first one means that none of the posted acts came through.
    std::lock_guard lock(app->setup_lock);
    app->setup = {};
  }
  EXPECT_EQ(acts.receive(), std::nullopt) << "no refused act reached the run";

  // The page's own Origin, as WebKit sends it on its module scripts and on
  // its requests across origins, is the page's.
  auto module = own("GET", "/assets/app.mjs");
  module.origin = std::string(shell::kSetupOrigin);
  EXPECT_EQ(shell::setup_protocol(*app, module).status, 200);
  // Every request of the page names it as its Referer.
  for (const auto* page : {"corvanesetup://localhost/setup", "corvanesetup://localhost/", "corvanesetup://localhost"}) {
    auto state = own("GET", "/api/state");
    state.referrer = page;
    EXPECT_EQ(shell::setup_protocol(*app, state).status, 200) << page;
  }
  // A body longer than the platform reads is no act.
  auto cut = own("POST", "/api/act", R"({"act":"later"})");
  // The body is itself a valid act that would give 204, so the 400 comes from the flag alone.
  cut.body_cut = true;
  EXPECT_EQ(shell::setup_protocol(*app, cut).status, 400);
}

// The page depends on the code held in the app at the time of each request: none held gives an
// empty page, a held one its waiting page, and none again once it is reset. Method, host and path
// make no difference to it, but who asks does, as with the setup scheme.
TEST(SignInScheme, ThePageOfTheHeldCodeWhateverThePath) {
  Desk desk;
  auto& app = *desk.app;
  // The user code is for the person to type and must appear on the page; the device code must not,
  // so its value is a text that can be searched for in the answer.
  const device_flow::DeviceCode code{.device_code = "dev-secret",
                                     .user_code = "WDJB-MJHT",
                                     .verification_uri = "https://router.test/device",
                                     .verification_uri_complete = "https://router.test/device?code=WDJB-MJHT",
                                     .expires_in = std::nullopt,
                                     .interval = std::nullopt};
  // Unlike own() this takes the whole address, since the host varies here too. The defaults, no
  // Origin and from its window, make an accepted request.
  const auto request = [](std::string method, std::string address, std::optional<std::string> origin = {},
                          bool from_its_window = true) {
    return SchemeRequest{.method = std::move(method),
                         .address = std::move(address),
                         .origin = std::move(origin),
                         .from_its_window = from_its_window};
  };
  const Headers page{{"content-type", kHtml}};
  // Without a code the answer is still 200 with the page's type, not an error.
  EXPECT_EQ(shell::signin_protocol(app, request("GET", "corvanesignin://code")), (SchemeResponse{200, page, ""}))
      << "no code held";
  {
    std::lock_guard lock(app.code_lock);
    app.code = code;
  }
  for (const auto& asked : {request("GET", "corvanesignin://code"), request("POST", "corvanesignin://code/x?y"),
                            request("GET", "corvanesignin://other/path"),
                            request("GET", "corvanesignin://code", std::string(shell::kSignInOrigin))}) {
    const auto answer = shell::signin_protocol(app, asked);
    EXPECT_EQ(answer.status, 200) << asked.address;
    EXPECT_EQ(answer.headers, page) << asked.address;
    EXPECT_EQ(answer.body, signin_page::waiting(code)) << asked.address;
    EXPECT_NE(answer.body.find("WDJB-MJHT"), std::string::npos);
    EXPECT_EQ(answer.body.find("dev-secret"), std::string::npos) << "the device code stays out of pages";
  }
  // The three are a foreign web origin, the program's other scheme, which is foreign here as well,
  // and a request with no Origin that did not come from the sign-in window.
  for (const auto& asked : {request("GET", "corvanesignin://code", std::string("http://127.0.0.1:4517")),
                            request("GET", "corvanesignin://code", std::string(shell::kSetupOrigin)),
                            request("GET", "corvanesignin://code", std::nullopt, false)}) {
    EXPECT_EQ(shell::signin_protocol(app, asked), (SchemeResponse{403, setup_headers(kPlain), ""}))
        << asked.origin.value_or("none");
  }
  // A frame of the page asks with its own address as the Referer.
  auto framed = request("GET", "corvanesignin://code/frame");
  framed.referrer = "corvanesignin://code";
  EXPECT_EQ(shell::signin_protocol(app, framed).status, 200);
  framed.referrer = "http://127.0.0.1:4517/";
  EXPECT_EQ(shell::signin_protocol(app, framed).status, 403) << "a frame of another origin";
  {
    // The same lock guards clearing the code as setting it. The next request must find nothing, so
    // no page made earlier may be kept and served again.
    std::lock_guard lock(app.code_lock);
    app.code.reset();
  }
  EXPECT_EQ(shell::signin_protocol(app, request("GET", "corvanesignin://code/later")).body, "");
}

// The schemes are made before there is an app and ask for it through the function at each request.
// The lambda captures the local pointer by reference, so the assignment further down reaches
// schemes that already exist.
TEST(Schemes, TheTwoSchemesInOrderAnsweredFromTheAppState) {
  Desk desk;
  std::shared_ptr<shell::App> app;
  const auto schemes = shell::schemes([&app] { return app; });
  // An assertion and not an expectation, because the lines below index both entries.
  ASSERT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes[0].name, "corvanesignin");
  EXPECT_EQ(schemes[1].name, "corvanesetup");
  // The pointer is still empty, so even a request that is otherwise acceptable is refused, and
  // nothing is read through it.
  EXPECT_EQ(schemes[1].answer(own("GET", "/api/state")).status, 403) << "before the app state is made";
  app = desk.app;
  EXPECT_EQ(schemes[1].answer(own("GET", "/api/state")).body, R"({"attempt":null,"view":null})");
  EXPECT_EQ(schemes[0].answer(SchemeRequest{.method = "GET", .address = "corvanesignin://code", .from_its_window = true})
                .status,
            200);
}

TEST(Schemes, TheRequestsPathAsReceived) {
  // The path runs from the end of the host to the first "?" or "#", and an empty one becomes "/".
  // In "/setup?x=/y#z" the slash after "x=" belongs to the query, leaving "/setup". Percent
  // escapes and doubled slashes stay as they came, so the file lookup judges the same text that
  // was sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvanesetup://localhost", "/"},
      {"corvanesetup://localhost?x=1", "/"},
      {"corvanesetup://localhost#top", "/"},
      {"corvanesetup://localhost/", "/"},
      {"corvanesetup://localhost/setup?x=/y#z", "/setup"},
      {"corvanesetup://localhost/a%2Fb/%2e%2e", "/a%2Fb/%2e%2e"},
      {"corvanesetup://localhost//twice", "//twice"},
  };
  for (const auto& [address, path] : cases) EXPECT_EQ(shell::request_path(address), path) << address;
}

TEST(Schemes, ContentTypesByExtension) {
  // The part after the last dot decides, compared by exact case: "a.tar.gz" is judged by "gz", and
  // "a.Js" is not "js". A name that merely begins with a dot, like ".js", counts as having no
  // extension, and a dot in a folder's name, as in "dir.js/LICENSE", does not count for the file.
  // The byte 0xff is not valid UTF-8 and must fall to the default like any unknown extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", kJs},
      {"a.mjs", kJs},
      {"a.css", "text/css; charset=utf-8"},
      {"a.html", kHtml},
      {"a.json", kJson},
      {"a.webmanifest", kJson},
      {"a.wasm", "application/wasm"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.woff2", "font/woff2"},
      {"a.PNG", kBinary},
      {"a.Js", kBinary},
      {"a.htm", kBinary},
      {"a.", kBinary},
      {".js", kBinary},
      {"dir.js/LICENSE", kBinary},
      {"a.tar.gz", kBinary},
      {std::string("a.\xff"), kBinary},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(shell::content_type(name), type) << name;
}

}  // namespace
}  // namespace corvane::app
