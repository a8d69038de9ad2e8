// Writes the fuzz targets' seed corpora from the tests' generators:
//   corvane_fuzz_seeds DIR   writes DIR/reducer/seed-N, DIR/markdown/seed-N,
//                            DIR/json/seed-N, DIR/messages/seed-N,
//                            DIR/toml/seed-N and DIR/persistent/seed-N
// The reducer's seeds are the choices of seeded sequences like the property
// tests', recorded as the bytes that replay them; the markdown seeds are the
// rich-text tests' generated markdown and the markdown written from their
// generated documents; the messages' seeds are generated batches sent as a
// canvas client and as an agent send them, and the JSON seeds those with
// the events they made and the state's snapshot; the TOML seeds are
// configuration files in the forms people write them; the persistent
// collections' seeds are seeded random operations on each collection after
// runs of entries that make its tree three levels high. The same seeds give
// the same files on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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
  fs::create_directories(dir / "persistent");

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

  // The first byte chooses the collection; two runs of 400 entries in order
  // (the maps' and sets' run operation, the vectors' run of pushes) make its
  // tree three levels high, then come random operations.
  const std::string int_runs("\x07\0\0\xff\x8f\x01\0\x07\x90\x01\xff\x8f\x01\0", 14);
  const std::string text_runs("\x07\0\0\0\xff\x8f\x01\0\x07\0\x90\x01\xff\x8f\x01\0", 16);
  const std::string vector_runs("\x06\0\xff\x8f\x01\0\x06\x01\xff\x8f\x01\0", 12);
  const std::string set_runs[] = {std::string(int_runs).replace(0, 1, "\x04").replace(7, 1, "\x04"),
                                  std::string(text_runs).replace(0, 1, "\x04").replace(8, 1, "\x04")};
  const std::string prefixes[8] = {int_runs, text_runs, text_runs, text_runs, set_runs[0], set_runs[1],
                                   vector_runs, vector_runs};
  for (std::uint32_t family = 0; family < 8; ++family) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      std::mt19937 rng(seed * 8 + family);
      std::string bytes = static_cast<char>(family) + prefixes[family];
      for (int i = 0; i < 600; ++i) bytes += static_cast<char>(rng());
      write(dir / "persistent" / ("seed-" + std::to_string(family) + "-" + std::to_string(seed)), bytes);
    }
  }
  return 0;
}
