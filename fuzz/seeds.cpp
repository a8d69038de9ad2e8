// Writes the fuzz targets' seed corpora from the tests' generators:
//   corvane_fuzz_seeds DIR   writes DIR/reducer/seed-N, DIR/markdown/seed-N,
//                            DIR/markdown_document/seed-N,
//                            DIR/json/seed-N, DIR/messages/seed-N,
//                            DIR/toml/seed-N, DIR/persistent/seed-N,
//                            DIR/wire/seed-N, DIR/mcp/seed-N, DIR/hook/seed-N,
//                            DIR/agent_answers/seed-N, DIR/acp/seed-N,
//                            DIR/tavix/seed-N, DIR/transcripts/seed-N,
//                            DIR/mcp_headers/seed-N, DIR/refusal/seed-N,
//                            DIR/mcp_endpoint/seed-N, DIR/acp_connection/seed-N,
//                            DIR/tavix_start/seed-N, DIR/setup_link/seed-N,
//                            DIR/update_signature/seed-N, DIR/own_pages/seed-N,
//                            DIR/update_manifest/seed-N and DIR/archive/seed-N
// The reducer's seeds are the choices of seeded sequences like the property
// tests', recorded as the bytes that replay them; the markdown seeds are the
// rich-text tests' generated markdown and the markdown written from their
// generated documents, and the markdown_document seeds those documents (and
// a few of every block, mark and shape markdown changes) as the bytes that
// build them; the messages' seeds are generated batches sent as a
// canvas client and as an agent send them, and the JSON seeds those with
// the events they made and the state's snapshot; the TOML seeds are
// configuration files in the forms people write them; the persistent
// collections' seeds are seeded random operations on each collection after
// runs of entries that make its tree three levels high. The plug wire's,
// MCP's and the hook's seeds are frames, requests and payloads of each kind
// as the tests write them; the agent side's are read views, intent claims and
// contents made from the generated worlds. An ACP agent's answers and
// updates, tavix's replies and events, transcripts of both runtimes, MCP
// header fields and host refusals are written as each peer writes them; so
// are whole exchanges: an MCP client's requests to the endpoint, an ACP
// agent's side of a session, tavix's answers to a start. The archive seeds
// are tar archives built as the archive reader's tests build them, releases as
// a packer writes them and ones no packer writes. The same seeds give
// the same files on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/richtext/serialize.hpp"
#include "document_bytes.hpp"
#include "generator.hpp"
#include "gzip.hpp"
#include "archive/tests/tar_members.hpp"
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
  fs::create_directories(dir / "markdown_document");
  fs::create_directories(dir / "json");
  fs::create_directories(dir / "messages");
  fs::create_directories(dir / "toml");
  fs::create_directories(dir / "persistent");
  for (const char* target : {"wire", "mcp", "hook", "agent_answers", "acp", "tavix", "transcripts", "mcp_headers", "refusal",
                             "mcp_endpoint", "acp_connection", "tavix_start", "setup_link", "update_signature",
                             "own_pages", "update_manifest", "archive"}) {
    fs::create_directories(dir / target);
  }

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
  // The bytes build the documents back as they are, but for the awkward
  // documents' NULs, built as U+FFFD.
  const auto document_seed = [&](const std::string& name, const rt::Document& document, bool exact = true) {
    const std::string bytes = corvane::fuzz::document_bytes(document);
    if (exact && corvane::fuzz::document_from_bytes(bytes) != document) {
      std::fprintf(stderr, "the bytes of document seed %s build another document\n", name.c_str());
    }
    write(dir / "markdown_document" / ("seed-" + name), bytes);
  };
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const std::string n = std::to_string(seed);
    if (const rt::Document document = rt::testing::canonical_document(seed); !rt::testing::has_quoted_task_list(document))
      document_seed("doc-" + n, document);
    if (const rt::Document document = rt::testing::awkward_document(seed); !rt::testing::has_quoted_task_list(document))
      document_seed("awkward-" + n, document, false);
    if (seed <= 50) document_seed("dense-" + n, rt::testing::dense_marks_document(seed, 1 + seed % 30));
  }
  {
    using namespace rt;
    const std::vector<Mark> bold{Bold{}}, linked{Link{"a b()"}, Italic{}};
    const Document shapes[] = {
        Document{{ObjectReference{"obj_1a"}, Paragraph{{Text{"a", {}}}}}, {"x", "y"}},
        Document{{Heading{0, {Text{"a", {}}, HardBreak{}, Text{"b", {}}}}, Heading{6, {Text{"c", {}}}}}, {}},
        Document{{Table{{TableRow{{TableCell{false, {Paragraph{{Text{"a", {}}}}, Rule{}}}}},
                         TableRow{{TableCell{true, {}}, TableCell{true, {CodeBlock{"js", "x\ny"}}}}}}}},
                 {}},
        Document{{BulletList{{ListItem{{Paragraph{{Text{"a", {}}}}}}}}, BulletList{{ListItem{{}}}},
                  OrderedList{4294967295u, {ListItem{{Rule{}, Blockquote{{}}}}}}},
                 {}},
        Document{{Paragraph{{Text{" x ", bold}, Text{"y\nz", linked}, Text{"", {}}, HardBreak{}}}, Paragraph{{}},
                  Paragraph{{Text{"t", {Code{}, Italic{}, Bold{}, Bold{}}}}}},
                 {}},
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      // The bytes carry no block ids, and marks in their canonical order.
      document_seed("shape-" + std::to_string(i), shapes[i], i != 0 && i != 4);
    }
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
    const protocol::WorkspaceSnapshot snapshot = world.state().snapshot();
    write(dir / "json" / ("seed-snapshot-" + n), json::to_text(snapshot));

    protocol::AgentReadView view{.project = snapshot.project};
    for (const protocol::WorkspaceObject& object : snapshot.objects) {
      view.objects.push_back(protocol::ObjectSummary{.version = object.version,
                                                     .id = object.id,
                                                     .kind = object.kind,
                                                     .label = object.label,
                                                     .created_by = "agent",
                                                     .updated_at = object.updated_at,
                                                     .content = json::to_value(object.content)});
      if (view.objects.size() % 3 == 1) {
        write(dir / "agent_answers" / ("seed-content-" + n + "-" + std::to_string(view.objects.size())),
              json::to_text(object.content));
      }
    }
    view.pending_intents = snapshot.intents.size();
    write(dir / "agent_answers" / ("seed-read-" + n), json::to_text(view));
    if (!snapshot.intents.empty()) {
      const protocol::IntentBatch batch{protocol::ClaimId("clm_seed"), snapshot.intents, "the intents"};
      write(dir / "agent_answers" / ("seed-claim-" + n), json::to_text(batch));
    }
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

  const auto examples = [&](const char* target, std::initializer_list<std::string_view> texts) {
    std::size_t i = 0;
    for (const std::string_view text : texts) write(dir / target / ("seed-" + std::to_string(i++)), text);
  };
  examples("agent_answers", {
      R"(null)",
      R"({"object":"obj_q"})",
      R"({"object":"obj_q","answered":true,"option":"this one","chose":"obj_c","text":"and why"})",
      R"({"hash":"sha256:00","media_type":"image/png","size":12})",
  });
  examples("wire", {
      R"({"says":"plugged","machine":"mch_ab12","project":"prj_one"})",
      R"({"says":"refused","message":"name a project","projects":[{"id":"prj_one","name":"One","folder":"/srv/one"}]})",
      R"({"says":"ask","ask":3,"of":{"ask":"find_files","folder":"/r","query":"ma","limit":0}})",
      R"({"says":"ask","ask":6,"of":{"ask":"settled_views","records":[{"path":"a.md","anchor":null,"hash":"h1"}]}})",
      R"({"says":"ask","ask":12,"of":{"ask":"deliver","bridge":0,"handle":"pane:3","text":"go\n"}})",
      R"({"says":"ask","ask":15,"of":{"ask":"start","bridge":1,"request":{"runtime":"claude","directory":"/r"}}})",
      R"({"says":"ask","ask":16,"of":{"ask":"watch_sessions","bridge":0,"handles":["a","b"]}})",
      R"({"says":"hello","machine":"mch_ab12","name":"ada-laptop","folder":"/home/ada/repo",)"
      R"("repository":"/home/ada/repo","remote":"git@example.org:ada/repo.git","branch":"main","project":"prj_one",)"
      R"("bridges":[{"name":"acp","address":"local","owns_terminals":false}]})",
      R"({"says":"answer","ask":1,"answer":{"answer":"directory","said":{"Ok":{"path":"/r",)"
      R"("entries":[{"name":"docs","directory":true},{"name":"a.md","directory":false,"media":"markdown"}]}}}})",
      R"({"says":"answer","ask":2,"answer":{"answer":"directory","said":{"Err":"/nope does not exist"}}})",
      R"({"says":"answer","ask":5,"answer":{"answer":"view","said":)"
      R"({"status":"ok","text":"# A\n","hash":"h2","media_type":"markdown","language":null}}})",
      R"({"says":"answer","ask":7,"answer":{"answer":"git","said":{"branch":"main","added":3,"removed":1,"files":{"a.md":"M"}}}})",
      R"({"says":"answer","ask":9,"answer":{"answer":"done"}})",
      R"({"says":"answer","ask":11,"answer":{"answer":"sessions","said":{"Ok":[{"handle":"pane:3",)"
      R"("runtime":"claude","session":null,"directory":"/r","state":"idle","title":null}]}}})",
      R"({"says":"answer","ask":16,"answer":{"answer":"probed","said":{"Err":{"refused":"unreachable",)"
      R"("bridge":"tavix","address":"/run/t.sock","detail":"no socket"}}}})",
      R"({"says":"answer","ask":17,"answer":{"answer":"started","said":{"Ok":{"handle":"pane:4","session":null,"workspace":"ws-1"}}}})",
      R"({"says":"changed","paths":["/r/a.md"]})",
      R"({"says":"reported","bridge":1,"event":{"reported":"gone","handle":"pane:3"}})",
  });
  examples("mcp", {
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"cli","version":"1"}}})",
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"a-1","method":"tools/list"}])",
      R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":"s"}})",
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Authentication required","data":{"a":1}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"workspace_show","arguments":)"
      R"({"kind":"note","label":"Plan","text":"- one\n- two","x":10.5,"y":-3,"fill":"yellow",)"
      R"("relates_to":[{"object":"obj_a","kind":"depends_on","run":"straight","end":"none"}]}}})",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"workspace_update","arguments":)"
      R"({"object_id":"obj_a","version":3,"fill":null,"layout":{"width":800,"overlap":"avoid","compact":true}}}})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"workspace_arrange","arguments":)"
      R"({"moves":[{"object_id":"obj_a","x":1,"y":2,"rotation":90},{"object_id":"obj_b","canvas_id":"obj_c","x":0,"y":0}]}}})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"workspace_ask","arguments":)"
      R"({"prompt":"Which?","options":["this",{"label":"that","object_id":"obj_b"}],"allow_free_text":true,"wait_seconds":30}}})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"workspace_group","arguments":{"object_ids":["obj_a","obj_b"]}}})",
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"workspace_read","arguments":{"object_ids":["obj_a"]}}})",
  });
  examples("hook", {
      R"({"session_id":"ses_1","cwd":"/r","source":"startup","transcript_path":"/h/.claude/projects/r/ses_1.jsonl"})",
      R"({"session_id":"ses_1","stop_hook_active":false,"last_assistant_message":"Done.\n"})",
      R"({"session_id":"ses_1","reason":"exit","hook_event_name":"SessionEnd"})",
      R"({"type":"assistant","timestamp":"2026-01-02T03:04:05.678Z","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"Here it is."},{"type":"tool_use","name":"x"}]}})"
      "\n"
      R"({"type":"user","timestamp":"2026-01-02T03:04:06Z","message":{"role":"user","content":"thanks"}})",
      R"({"timestamp":"2026-01-02T03:04:05.678Z","type":"response_item","payload":{"type":"message","role":"assistant",)"
      R"("content":[{"type":"output_text","text":"Done."}]}})"
      "\n"
      R"({"timestamp":"2026-01-02T03:04:06Z","type":"response_item","payload":{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"<hook_prompt>go on</hook_prompt>"}]}})"
      "\n"
      R"({"timestamp":"2026-01-02T03:04:07Z","type":"event_msg","payload":{"type":"task_started"}})",
  });

  examples("acp", {
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"authMethods":[{"id":"claude-login",)"
      R"("name":"Log in with Claude","description":"Run `claude /login`"},{"id":"term","name":"Terminal",)"
      R"("type":"terminal","args":["--login"],"env":{"A":"b"}}]})",
      R"({"sessionId":"sess_0a1b","modes":{"currentModeId":"default"}})",
      R"({"sessionId":"sess_0a1b","toolCall":{"toolCallId":"t1","title":"Write a.md"},)"
      R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"deny","name":"Deny"}]})",
      R"({"outcome":{"outcome":"selected","optionId":"allow"}})",
      R"({"outcome":{"outcome":"cancelled"}})",
      R"({"sessionId":"sess_0a1b","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}})",
      R"({"sessionId":"sess_0a1b","update":{"sessionUpdate":"available_commands_update","availableCommands":)"
      R"([{"name":"review","description":"Review the change","input":{"hint":"what to look at"}},{"name":"init"}]}})",
      R"([{"name":"compact","description":"","input":null}])",
  });
  examples("tavix", {
      R"({"id":"corvane","result":{"type":"pong","version":"0.9.1","protocol":21}})"
      "\n"
      R"({"id":"corvane","result":{"agents":[{"pane_id":"w:2","agent":"claude","cwd":"/r",)"
      R"("agent_status":"working","terminal_title_stripped":"  fix it  ","agent_session":{"kind":"id","value":"ses_1"}},)"
      R"({"pane_id":"w:3","agent_status":"done"}]}})",
      R"({"id":"corvane","error":{"code":"agent_pane_busy","message":"the pane is busy"}})"
      "\r\n"
      R"({"id":"corvane","result":{"type":"pong","protocol":19}})",
      R"({"id":"corvane-watch","result":{"type":"subscription_started"}})"
      "\n"
      R"({"event":"pane.agent_status_changed","data":{"pane_id":"w:2","agent_status":"blocked"}})"
      "\n"
      R"({"event":"pane.closed","data":{"pane_id":"pane:1"}})"
      "\n"
      R"({"event":"pane.agent_detected","data":{"pane_id":"w:4"}})"
      "\n"
      R"({"event":"pane.exited","data":{"pane_id":"w:9"}})",
  });
  // Lines across the line reader's buffer of 8192 bytes.
  write(dir / "tavix" / "seed-long",
        R"({"id":"corvane","result":{"agents":[{"pane_id":"w:2","terminal_title_stripped":")" + std::string(9000, 'x') +
            "\"}]}}\n" + R"({"event":"pane.closed","data":{"pane_id":"w:2"}})" + "\n");

  // The first byte is how many entries a page holds.
  examples("transcripts", {
      std::string("\x02") +
          R"({"type":"user","timestamp":"2026-01-02T03:04:04Z","message":{"role":"user","content":"make a plan"}})"
          "\n"
          R"({"type":"assistant","timestamp":"2026-01-02T03:04:05.678Z","message":{"role":"assistant",)"
          R"("content":[{"type":"text","text":"Here it is."},{"type":"tool_use","name":"x"}]}})"
          "\n"
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})"
          "\n"
          R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  \n"},{"type":"text","text":"More."}]}})"
          "\n"
          R"({"type":"user","isMeta":true,"message":{"role":"user","content":"<command-name>/x</command-name>"}})"
          "\n"
          R"({"type":"user","timestamp":"2026-01-02T03:04:06Z","message":{"role":"user","content":[{"type":"text","text":"thanks"}]}})"
          "\n",
      std::string("\x01") +
          R"({"timestamp":"2026-01-02T03:04:03Z","type":"turn_context","payload":{}})"
          "\n"
          R"({"timestamp":"2026-01-02T03:04:04Z","type":"response_item","payload":{"type":"message","role":"user",)"
          R"("content":[{"type":"input_text","text":"<environment_context>\n</environment_context>"},{"type":"input_text","text":"go"}]}})"
          "\n"
          R"({"timestamp":"2026-01-02T03:04:05.678Z","type":"response_item","payload":{"type":"message","role":"assistant",)"
          R"("content":[{"type":"output_text","text":"Done."}]}})"
          "\n"
          R"({"timestamp":"2026-01-02T03:04:06Z","type":"response_item","payload":{"type":"message","role":"user",)"
          R"("content":[{"type":"input_text","text":"<hook_prompt id=\"1\">go on</hook_prompt>"}]}})"
          "\n"
          R"({"timestamp":"2026-01-02T03:04:07Z","type":"event_msg","payload":{"type":"task_started"}})"
          "\n"
          R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"bare \xff text"}})",
  });
  examples("mcp_headers", {
      "accept: application/json, text/event-stream\ncontent-type: application/json; charset=utf-8\n"
      "mcp-session-id: 1b4e28ba-2fa1-41d2-883f-0016d3cca427\nmcp-protocol-version: 2025-06-18\n",
      "Accept: TEXT/Event-Stream;q=0.9,\t*/*\nContent-Type: Application/JSON \t;x=y\nmcp-protocol-version: 2023-01-01\n",
  });
  // Requests ended by "%%%" lines; "$0" is the first session's id.
  const std::string post_head =
      "POST\naccept: application/json, text/event-stream\ncontent-type: application/json\n";
  const std::string in_session = post_head + "mcp-session-id: $0\n\n";
  const std::string initialize =
      post_head + "\n" +
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"probe","version":"1.0"}}})";
  const std::string end = "\n%%%\n";
  examples("mcp_endpoint", {
      initialize + end + in_session + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + end +
          in_session + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + end + in_session +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"workspace_show","arguments":)"
          R"({"kind":"text","title":"Plan","text":"# Plan\n\n- one"}}})" + end +
          "DELETE\nmcp-session-id: $0\n\n" + end + in_session + R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      initialize + end + in_session +
          R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},1,)"
          R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"workspace_read"}},)"
          R"({"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","id":3,"method":"resources/read",)"
          R"("params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}])" + end +
          "GET\naccept: text/event-stream\nmcp-session-id: $0\n\n" + end + "TICK\n" + end + in_session +
          R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
      initialize + end + in_session +
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"workspace_ask","arguments":)"
          R"({"question":"Ship it?","options":["yes","no"],"wait_seconds":5}}})" + end +
          post_head + "mcp-session-id: $0\nmcp-protocol-version: 2023-01-01\n\n{}" + end + in_session + "[]" + end +
          in_session + "{oops" + end + "PUT\n\n",
  });
  // The agent's lines, our requests numbered from 0: initialize, session/new,
  // then the prompts.
  examples("acp_connection", {
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1,"authMethods":[{"id":"a","name":"Log in"}]}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Set up"}]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"sess_1"}})"
      "\n#prompt make a plan\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":)"
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Here "}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"sessionId":"sess_1",)"
      R"("toolCall":{"toolCallId":"t","title":"Edit plan.md"},"options":[{"optionId":"allow","name":"Allow",)"
      R"("kind":"allow_once"},{"optionId":"deny","name":"Deny","kind":"reject_once"}]}})"
      "\n#allow\n"
      R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{"path":"/etc/hosts"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})"
      "\n#prompt again\n#stop\n",
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1,"authMethods":[{"id":"a","name":"Log in",)"
      R"("description":"Sign in with the browser"},{"id":"b","name":"Key"}]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Authentication required"}})",
      "#prompt too early\n"
      R"({"jsonrpc":"2.0","id":9,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"no"}})",
      R"({"jsonrpc":"2.0","id":0,"result":{}})"
      "\n"
      R"([{"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}},{"jsonrpc":"2.0","method":"session/update"}])"
      "\n#prompt one\n"
      R"({"jsonrpc":"2.0","id":"q","method":"session/request_permission","params":{"sessionId":"s","toolCall":{},"options":[]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"crashed"}})"
      "\n#cancel\nnot json\n",
  });
  // The first byte names a pane (1), a workspace (2) or both (3); then a line
  // for every connection: the ping, the starts, the list, the subscription
  // and its events.
  const std::string pong = R"({"id":"corvane","result":{"type":"pong","version":"0.9.1","protocol":21}})";
  const std::string subscribed = R"({"id":"corvane-watch","result":{"type":"subscription_started"}})";
  const std::string agents =
      R"({"id":"corvane","result":{"agents":[{"pane_id":"w:7:pane:1","agent":"claude","cwd":"/work/project",)"
      R"("agent_status":"working","terminal_title_stripped":" plan ","agent_session":{"kind":"id","value":"ses_9"}}]}})";
  const std::string events =
      R"({"event":"pane.agent_status_changed","data":{"pane_id":"w:7:pane:1","agent_status":"idle"}})"
      "\n"
      R"({"event":"pane.agent_detected","data":{}})"
      "\n"
      R"({"event":"pane.closed","data":{"pane_id":"w:7:pane:1"}})";
  examples("tavix_start", {
      std::string(1, '\0') + pong + "\n" +
          R"({"id":"corvane","result":{"workspace":{"workspace_id":"w:7"},"root_pane":{"pane_id":"w:7:pane:1"},)"
          R"("tab":{"tab_id":"w:7:tab:1"}}})"
          "\n"
          R"({"id":"corvane","result":{}})"
          "\n"
          R"({"id":"corvane","result":{"agent":{"agent_session":{"kind":"id","value":"ses_9"}}}})"
          "\n" + agents + "\n" + subscribed + "\n" + events,
      "\x03" + pong + "\n" + R"({"id":"corvane","error":{"code":"pane_not_found","message":"no pane"}})" + "\n" +
          R"({"id":"corvane","result":{"workspaces":[{"workspace_id":"w:1"}]}})" + "\n" +
          R"({"id":"corvane","result":{"root_pane":{"pane_id":"w:1:pane:2"}}})" + "\n" +
          R"({"id":"corvane","error":{"code":"agent_pane_busy","message":"busy"}})" + "\n" +
          R"({"id":"corvane","error":{"code":"agent_name_taken","message":"taken"}})" + "\n" +
          R"({"id":"corvane","error":{"code":"agent_not_ready","message":"later"}})" + "\n" + agents + "\n" +
          subscribed + "\n" + events,
      "\x02" + pong + "\n" + R"({"id":"corvane","result":{"workspaces":[]}})" + "\n" +
          R"({"id":"corvane","result":{"workspace":{},"root_pane":{"pane_id":"p"}}})" + "\n" +
          R"({"id":"corvane","result":{"agents":{}}})" + "\n" +
          R"({"id":"corvane","error":{"code":"unknown_method","message":"events.subscribe"}})",
      "\x01" + std::string(R"({"id":"corvane","result":{"type":"pong","protocol":19}})") + "\n" +
          R"({"id":"corvane","result":{"agent":{}},"error":null})" + "\n\n" + subscribed,
  });
  examples("refusal", {
      std::string("\0\x03", 2) + R"({"error":"the person alone may delete a canvas"})",
      std::string("\0\0", 2) + R"({"error":"batch bch_seed is already recorded"})",
      std::string("\0\x64", 2) + "  Bad Gateway\r\n",
      std::string("\0\x01", 2),
      std::string("\x01\x01", 2) + R"({"error":7,"message":"no"})",
  });

  // Setup links as the cloud writes them and as they arrive mangled; the first byte says
  // whether a cloud address is configured, and how long it is.
  examples("setup_link", {
      std::string("\x35") + "https://cloud.corvane.test" +
          "corvane://setup?origin=https%3A%2F%2Fcloud.corvane.test&attempt=sat_0123456789abcdef0123456789abcdef",
      std::string("\0", 1) + "corvane://setup/?attempt=sat_ffffffffffffffffffffffffffffffff&x",
      std::string("\x09") + "http://a/corvane://setup?origin=http://b/&attempt=sat_0123456789abcdef0123456789abcdef",
      std::string("\0", 1) + "  CORVANE://setup?attempt=sat_00&&attempt=%73at_+%zz%C3%28\n",
  });

  // Signature files as minisign writes them (the prehashed form, the legacy form, one with
  // another trusted comment), and a key with a signature after it; the first byte's low bit
  // says whether the text begins with a key, its other bits how long the key is.
  const std::string prehashed =
      "untrusted comment: signature from minisign secret key\n"
      "RUSgShiOxnMXoQtRJ4tWWgHm1Kv3H1wm1St9aZ/GsI+wLY276P0jMGqb4LMXMrBscrkEb6l0+cCDkSq4njvSslmtEig2OIvKNg0=\n"
      "trusted comment: timestamp:1 file:f\n"
      "ZYaBVzOEYuTL69sj5Id8+lbBXhy/9jvnDlPq+gfu4hNsU5Iyo8fI1epmXcl079AXcIGk3ZYYGL0ueqI2TZyiCA==\n";
  const std::string legacy =
      "untrusted comment: signature from minisign secret key\n"
      "RWSgShiOxnMXobrkqoPhN79SQJbjR2oXNJIc0H2YL1BLtrRtxgFHd6qgL++I4wo+coiKcUp7zI+CEUwOeeGV5nVLrT1V0saGLw0=\n"
      "trusted comment: timestamp:1798153895\tfile:f\n"
      "5D/sm6Xd2mYzz0bwIl4IxDyPA8MhisBAiFyc5MIb3nGykCtSkGBPZ+UW8LCGtcIivBMH9xdc2DT9D4IeW9haCg==\n";
  const std::string key_line = "RWSgShiOxnMXof7U3vxAopvD/lQhNwinKF+Uz3zZ//TI5yKl6/CdjxDN";
  examples("update_signature", {
      std::string("\0", 1) + prehashed,
      std::string("\0", 1) + legacy,
      std::string("\0", 1) + std::string(prehashed).replace(prehashed.find("timestamp:1"), 11, "timestamp:2"),
      std::string(1, static_cast<char>(key_line.size() << 1 | 1)) + key_line + prehashed,
      std::string("\x01") + prehashed,
      std::string("\0", 1) + "untrusted comment: x\r\nRUS=\r\ntrusted comment: \r\n\r\n",
      std::string("\0", 1) + std::string(prehashed).replace(prehashed.find("file:f\n"), 7, "file:f\r\r\n"),
  });

  // Requests to the program's own pages: the fuzzer's data provider takes the
  // texts from the front (method, Origin, address, body) and the choices from
  // the back, so these are the texts a page sends with a few choices after them.
  using namespace std::string_literals;
  examples("own_pages", {
      "GET\0corvanesetup://localhost/assets/app.js\0\0\x03\x07\x01"s,
      "POST\0corvanesetup://localhost\0/api/act\0{\"act\":\"later\"}\0\xff\x01\x01\x01\x05"s,
      "GET\0corvanesignin://code/x?y#z\0WDJB-MJHT\0https://router.test/device\x01\x02\x03"s,
      "corvanesetup://localhost/..%2f/a.b/c.css\0corvanesetup://localhost\x00\x01\x00\x04"s,
      // Choices alone: a GET of the setup scheme's "/assets/app.js" from its window, over the web directory.
      "\x00\x01\x00\x03\x01\x00\x00\x00\x01\x01"s,
  });

  // Update manifests as the update service writes them, in both forms, and one that
  // weighs versions of many numbers; the first byte's low bit picks the target, its
  // other bits how long the running version's text before the manifest is.
  examples("update_manifest", {
      std::string("\x0a") + "1.4.0" +
          R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://u.test/a.tar.gz","signature":"c2ln"}}})",
      std::string("\x0d") + "v1.4.0" +
          R"({"name":"v1.4.1","platforms":{"linux-aarch64":{"url":"https://u.test/b","signature":"c2ln"},"x":1}})",
      std::string("\x06") + "2.0" + R"({"version":"2.0.0.0.1","url":"https://u.test/c","signature":"c2ln"})",
      std::string("\x1e") + "18446744073709551615.1" + R"({"version":"18446744073709551616","url":"u","signature":"s"})",
      std::string("\x00") + R"({"version":"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16","platforms":{}})",
  });

  // Archives: the first byte's low bit says whether the target compresses
  // the rest (a tar archive) or takes it as the archive's file; its other
  // bits choose the bounds, the roomiest (43 entries, 4096 bytes) but where
  // a seed is about a bound, and whether headers keep their checksums (the
  // target gives them the right ones otherwise).
  {
    namespace tar = corvane::archive::testing;
    using tar::kTarEnd;
    using tar::member;
    const std::string roomy("\x7e"), as_is("\x7f");
    const std::string release = member("release/", '5', "") +
                                member("release/bin/tool", '0', "#!/bin/sh\n", {.mode = "0000755"}) +
                                member("release/lib/data", '0', std::string(100, 'd')) +
                                member("release/bin/data", '2', "", {.linkname = "../lib/data"}) +
                                member("release/lib/again", '1', "", {.linkname = "release/lib/data"}) + kTarEnd;
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += member("d/f" + std::to_string(i), '0', "");
    examples("archive", {
        roomy + release,
        as_is + corvane::fuzz::gzip(release),
        as_is + corvane::fuzz::gzip(member("a", '0', "a")) + corvane::fuzz::gzip(member("b", '0', "bb") + kTarEnd),
        as_is + release,
        // Bounds of 1 entry and 32 bytes, and of 7 entries and 64 bytes.
        std::string(1, '\0') + member("a/b", '0', std::string(40, 'x')) + kTarEnd,
        std::string("\x12") + release,
        roomy + tar::long_name(std::string(150, 'n') + "/file") + member("short", '0', "data") +
            tar::extension(tar::record("path", "p/q") + tar::record("size", "3")) + member("x", '0', "abc", {}, "0") +
            kTarEnd,
        roomy + member("", '0', ten, {.prefix = "d"}) + kTarEnd,
        roomy + tar::sparse_member("holes", 4096) + kTarEnd,
        roomy + member("a/", '5', "") + member("a/b", '2', "", {.linkname = ".."}) +
            member("a/c", '2', "", {.linkname = "b/../outside"}) + kTarEnd,
        // Out of the folder and back in by its name, "release".
        roomy + member("d/", '5', "") + member("d/u", '2', "", {.linkname = ".."}) +
            member("d/v", '2', "", {.linkname = "u/../release/f"}) + member("f", '0', "f") + kTarEnd,
        roomy + member("d/", '5', "") + member("d/up", '2', "", {.linkname = ".."}) +
            member("l", '2', "", {.linkname = "d/up/.."}) + member("null", '3', "") + kTarEnd,
        roomy + member("d/", '5', "") + member("l", '2', "", {.linkname = "d"}) + member("l/f", '0', "data") + kTarEnd,
        roomy + member("d/", '5', "") + member("l", '2', "", {.linkname = "d"}) + member("l", '0', "data") +
            member("d", '0', "file") + member("l/", '5', "") + kTarEnd,
        roomy + member("h", '1', "", {.linkname = "../update.tar.gz"}) + kTarEnd,
        roomy + member("../../outside", '0', "up") + member("/tmp/outside", '0', "abs") + kTarEnd,
        roomy + member("tool", '0', "x", {.mode = "0006755"}) + member("pipe", '6', "") + kTarEnd,
        roomy + member("ro/", '5', "", {.mode = "0000555"}) + member("ro/f", '0', "f") +
            member("c", '1', "", {.linkname = "ro/f"}) + kTarEnd,
        roomy + member("a", '2', "", {.linkname = "b"}) + member("b", '2', "", {.linkname = "a"}) +
            member("c", '1', "", {.linkname = "a"}) + kTarEnd,
        roomy + member("big", '0', "", {}, tar::octal(std::uint64_t{3} << 30)) + kTarEnd,
        roomy + member("a", '0', std::string(2000, 'a')).substr(0, 1024),
        "\xfe" + member("a", '0', "a") + tar::header("b", '0', tar::octal(0), {.broken = true}) + kTarEnd,
        // What declares data but is no file; a name as deep as the bound of
        // 6 folders, and one deeper under a long name; a sparse file's map
        // that goes on in extension blocks.
        roomy + member("dump/", 'D', "listing") + member("f", '0', "f") + kTarEnd,
        roomy + member("a", '0', "aa") + tar::extension(tar::record("linkpath", "a")) +
            member("b", '1', std::string(600, 'b'), {.linkname = "a"}) + kTarEnd,
        roomy + member("a/b/c/d/e/f/g", '0', "deep") + tar::long_name("a/b/c/d/e/f/g/h") + member("h", '0', "h") +
            kTarEnd,
        roomy + tar::sparse_header_extended("holes") + tar::sparse_extension(true) + tar::sparse_extension(true) +
            tar::sparse_extension(false) + std::string(512, 'x') + kTarEnd,
    });
  }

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
