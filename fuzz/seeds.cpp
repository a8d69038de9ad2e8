// Writes the fuzz targets' seed corpora from the tests' generators:
//   corvane_fuzz_seeds DIR   writes DIR/reducer/seed-N, DIR/markdown/seed-N,
//                            DIR/json/seed-N, DIR/messages/seed-N and
//                            DIR/toml/seed-N
// The reducer's seeds are the choices of seeded sequences like the property
// tests', recorded as the bytes that replay them; the markdown seeds are the
// rich-text tests' generated markdown and the markdown written from their
// generated documents; the messages' seeds are generated batches sent as a
// canvas client and as an agent send them, and the JSON seeds those with
// the events they made and the state's snapshot; the TOML seeds are
// configuration files in the forms people write them. The same seeds give
// the same files on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/richtext/serialize.hpp"
#include "generator.hpp"
#include "reducer_sequence.hpp"
#include "richtext/tests/generator.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir(argv[1]);
  fs::create_directories(dir / "reducer");
  fs::create_directories(dir / "markdown");
  fs::create_directories(dir / "json");
  fs::create_directories(dir / "messages");
  fs::create_directories(dir / "toml");

  using corvane::reducer::generator::RecordedChoices;
  using corvane::reducer::generator::SeededChoices;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SeededChoices seeded(seed);
    RecordedChoices recorded(seeded);
    const std::string finding = corvane::fuzz::run_sequence(recorded, [] { return false; });
    if (!finding.empty()) std::fprintf(stderr, "seed %u already shows: %s\n", seed, finding.c_str());
    const std::vector<std::uint8_t>& bytes = recorded.bytes();
    write(dir / "reducer" / ("seed-" + std::to_string(seed)),
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  namespace rt = corvane::richtext;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    write(dir / "markdown" / ("seed-md-" + std::to_string(seed)), rt::testing::awkward_markdown(seed));
  }
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    write(dir / "markdown" / ("seed-doc-" + std::to_string(seed)),
          rt::serialize::to_markdown(rt::testing::canonical_document(seed)));
    write(dir / "markdown" / ("seed-awkward-" + std::to_string(seed)),
          rt::serialize::to_markdown(rt::testing::awkward_document(seed)));
  }

  namespace protocol = corvane::protocol;
  namespace json = corvane::json;
  const auto both = [&](const std::string& name, const std::string& text) {
    write(dir / "json" / name, text);
    write(dir / "messages" / name, text);
  };
  both("seed-hello", R"({"type":"hello","protocol_version":"0","after":12,"log":"log_abc"})");
  both("seed-ping", R"({"type":"ping"})");
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SeededChoices choices(seed);
    corvane::reducer::generator::World world(choices);
    world.grow(12);
    const std::string n = std::to_string(seed);
    const auto ops = world.propose_batch();
    both("seed-apply-" + n, json::to_text(protocol::ClientMessage(protocol::ClientMessage::ApplyOps{
                                .project = world.state().project, .ops = ops, .batch = protocol::BatchId("bch_seed")})));
    protocol::AgentOpsRequest request;
    request.hello.session = protocol::SessionId("ses_seed");
    request.hello.runtime = protocol::RuntimeId("claude");
    request.ops = ops;
    both("seed-agent-" + n, json::to_text(request));
    for (std::size_t i = 0; i < world.log().events.size(); i += 4) {
      write(dir / "json" / ("seed-event-" + n + "-" + std::to_string(i)), json::to_text(world.log().events[i]));
    }
    write(dir / "json" / ("seed-snapshot-" + n), json::to_text(world.state().snapshot()));
  }

  const char* tomls[] = {
      "model = \"o3\"\napproval_policy = \"on-request\"\n\n[mcp_servers.other]\ncommand = \"npx\"\nargs = [\"-y\", \"x\"]\n",
      "# settings\r\n[profiles.fast]\r\nmodel = \"m\"\r\n\r\n[hooks]\r\n",
      "mcp_servers.corvane.command = \"old\"\nmcp_servers.corvane.args = [\"mcp\"]\n[tools]\nweb_search = true",
      ("[mcp_servers.corvane]\ncommand = \"/old/corvane\"\n\n[mcp_servers.corvane.env]\nA = \"b\"\n\n"
       "[hooks.state.\"/h/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:00\"\n"),
      "[mcp_servers]\nother = { command = \"x\", args = [] }\n\n[[skills]]\nname = 'a'\n[[skills]]\nname = 'b'\n",
      "title = \"\"\"\nmany\nlines\"\"\"\n[\"quoted key\".\"x y\"]\nz = 1979-05-27T07:32:00Z\n",
  };
  for (std::size_t i = 0; i < std::size(tomls); ++i) write(dir / "toml" / ("seed-" + std::to_string(i)), tomls[i]);
  return 0;
}
