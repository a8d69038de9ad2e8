/*
 * Cuts JSON-RPC lines into pieces, feeds them to OverLongLine and compares the id it reports with
 * a table of expected ids, then checks the error answer built from such an id. Each case starts a
 * fresh reader for every piece size, so a result that depended on where the input is cut would
 * show as a failure.
 */
#include "corvane/jsonrpc/over_long.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::jsonrpc {
namespace {

std::string described(const std::optional<Id>& id) { return id ? id->text() : "none"; }

// The id read from a long line, whatever pieces it arrives in: a byte at a
// time, in pieces of seven bytes, and whole.
TEST(OverLongLine, FindsTheRequestsIdWhereverItStands) {
  const std::string big(5000, 'x');
  // Holds two decoys: a nested member "id":9 and a string value containing an escaped "id":3. A
  // reader that lost track of depth or of string escapes would report one of them.
  const std::string params = R"("params":{"name":"t","arguments":{"text":")" + big + R"(","list":[1,{"id":9}],"q":"a\"id\":3"}})";
  struct Case {
    const char* name;
    std::string line;
    // The id as JSON text, so a string id keeps its quotes and escapes; "none" when no id may be
    // reported.
    std::string id;
  };
  const std::vector<Case> cases = {
      {"the id first", R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)" + params + "}", "7"},
      {"the id last, as the SDK writes it", R"({"method":"tools/call",)" + params + R"(,"jsonrpc":"2.0","id":12})", "12"},
      {"a text id", R"({"method":"tools/call",)" + params + R"(,"id":"req \"a\"","jsonrpc":"2.0"})", R"("req \"a\"")"},
      {"white space around the members", " \t{ \"method\" : \"m\" , " + params + " , \"id\" : -4 }\r", "-4"},
      {"cut short after its id", R"({"id":5,"method":"tools/call",)" + params.substr(0, 400), "5"},
      {"no id: a notification", R"({"jsonrpc":"2.0","method":"notifications/x",)" + params + "}", "none"},
      {"no method: a response", R"({"jsonrpc":"2.0","id":3,"result":{"text":")" + big + R"("}})", "none"},
      {"an id only inside the params", R"({"method":"m",)" + params + "}", "none"},
      {"an id written twice", R"({"id":1,"method":"m",)" + params + R"(,"id":2})", "none"},
      {"a fractional id", R"({"method":"m","id":1.5,)" + params + "}", "none"},
      {"an object for an id", R"({"method":"m","id":{"a":1},)" + params + "}", "none"},
      {"a null id", R"({"method":"m","id":null,)" + params + "}", "none"},
      {"an escaped name", R"({"method":"m","i\u0064":8,)" + params + "}", "none"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"m",)" + params + "}]", "none"},
      {"no JSON at all", big, "none"},
      {"an id too long to be one", R"({"method":"m","id":")" + std::string(300, 'a') + R"(",)" + params + "}", "none"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.line.size()}) {
      OverLongLine over;
      // substr shortens the last piece to what is left, so a length that is no multiple of seven
      // is still fed to the end.
      for (std::size_t at = 0; at < c.line.size(); at += piece) over.feed(std::string_view(c.line).substr(at, piece));
      EXPECT_EQ(described(over.id()), c.id) << c.name << " in pieces of " << piece;
    }
  }
  // This line has only 23 characters: the 64 given to refusal goes into the message and is not
  // measured against the line.
  OverLongLine over;
  over.feed(R"({"method":"m","id":"x"})");
  EXPECT_EQ(write(Message(over.refusal(64).answer())),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32700,"message":"the line is longer than 64 bytes"}})");
}

}  // namespace
}  // namespace corvane::jsonrpc
