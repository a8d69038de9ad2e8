// Reading and writing JSON with the kit beside simdjson, RapidJSON and Boost.JSON, in one
// run, on two inputs written by the kit: a project checkpoint of about 10 MB and 100k
// client messages of about 270 bytes. Prints MB/s per reader and writer and the kit's
// ratio to the best peer, then the cost of typed reading of one message.
//
// Each figure is the best of a number of passes, timed on the thread's CPU clock (the
// machine is shared); a pass reads or writes the whole input once. The readers (and the
// writers) of one input take their passes in turns, one pass each per round, so that a busy
// spell of the machine falls on all of them alike. simdjson reads each text where it
// stands, with its padding behind it; the kit reads from a plain view (a copy first) and,
// like the store reading a checkpoint, in place from a string with room behind the text.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "corvane/json/json.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/reducer/checkpoint.hpp"
#include "corvane/reducer/state.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol;

// ---------------------------------------------------------------------------------------
// Inputs.

const ProjectId kProject("prj_bench");
const ObjectId kRoot("obj_root");
constexpr std::size_t kMessages = 100'000;

std::string numbered(const char* prefix, std::size_t n) { return prefix + std::to_string(n); }

richtext::Document paragraphs(std::size_t count) {
  richtext::Document doc;
  for (std::size_t i = 0; i < count; ++i) {
    doc.content.push_back(richtext::Paragraph{{richtext::Text{"line " + std::to_string(i) + " of a card's text", {}}}});
    doc.block_ids.push_back(numbered("b", i));
  }
  return doc;
}

// Canvases of a thousand cards: code cards, and a text card on each canvas.
std::string checkpoint_text(std::size_t placements) {
  auto state = reducer::WorkspaceState::empty(kProject, kRoot);
  const Provenance made{.actor = Actor::agent(SessionId("ses_bench"), RuntimeId("claude")),
                        .created_at = Timestamp("2024-01-01T00:00:00.000Z")};
  for (std::size_t c = 0; c * 1000 < placements; ++c) {
    const ObjectId canvas(numbered("obj_canvas", c));
    state.objects.set(WorkspaceObject{.id = canvas, .project = kProject, .kind = ObjectKind("canvas"),
                                      .label = "Canvas", .content = CanvasContent{}, .provenance = made,
                                      .version = 1});
    state.placements.insert(Placement{.id = PlacementId(numbered("plc_canvas", c)), .project = kProject,
                                      .object = canvas, .provenance = made});
    for (std::size_t i = 0; i < 1000 && c * 1000 + i < placements; ++i) {
      const std::size_t n = c * 1000 + i;
      const ObjectId card(numbered("obj_card", n));
      ObjectContent content = CodeContent{.text = "let x = " + std::to_string(n) + ";\nprint(x * 2.5)\n"};
      if (i % 50 == 0) content = TextContent{.doc = paragraphs(8)};
      state.objects.set(WorkspaceObject{.id = card, .project = kProject, .kind = content.kind(),
                                        .label = "card " + std::to_string(n), .content = std::move(content),
                                        .provenance = made, .version = 3});
      state.placements.insert(Placement{
          .id = PlacementId(numbered("plc_card", n)), .project = kProject, .container = canvas, .object = card,
          .geometry = Geometry{.x = static_cast<double>(i % 40) * 52.5, .y = static_cast<double>(i / 40) * 41.25,
                               .width = 240, .height = 160.5, .z = static_cast<std::int32_t>(i)},
          .provenance = made});
    }
  }
  return reducer::StateCheckpoint::of(state, 4242).to_json();
}

ClientMessage message(std::size_t n) {
  const auto move = [&](std::size_t k) {
    return WorkspaceOp(ops::MovePlacement{
        .id = PlacementId(numbered("plc_", n * 2 + k)),
        .geometry = Geometry{.x = 120.5 + static_cast<double>(n % 97), .y = 80.25 * static_cast<double>(k + 1),
                             .width = 240, .height = 160, .z = static_cast<std::int32_t>(n % 13), .rotation = 0.5}});
  };
  return client::ApplyOps{.project = ProjectId("prj_k3m9x2pq"), .ops = {move(0), move(1)},
                          .batch = BatchId(numbered("bch_", n))};
}

// The same message as plain structs, read by Boost's value_to for the typed comparison.
struct PlainGeometry {
  double x, y, width, height;
  std::int32_t z;
  double rotation;
};
struct PlainOp {
  std::string op, id;
  PlainGeometry geometry;
};
struct PlainMessage {
  std::string type, project;
  std::vector<PlainOp> ops;
  std::optional<std::string> batch;
};

PlainGeometry tag_invoke(boost::json::value_to_tag<PlainGeometry>, const boost::json::value& v) {
  const auto& o = v.as_object();
  return {boost::json::value_to<double>(o.at("x")),      boost::json::value_to<double>(o.at("y")),
          boost::json::value_to<double>(o.at("width")),  boost::json::value_to<double>(o.at("height")),
          boost::json::value_to<std::int32_t>(o.at("z")), boost::json::value_to<double>(o.at("rotation"))};
}
PlainOp tag_invoke(boost::json::value_to_tag<PlainOp>, const boost::json::value& v) {
  const auto& o = v.as_object();
  return {boost::json::value_to<std::string>(o.at("op")), boost::json::value_to<std::string>(o.at("id")),
          boost::json::value_to<PlainGeometry>(o.at("geometry"))};
}
PlainMessage tag_invoke(boost::json::value_to_tag<PlainMessage>, const boost::json::value& v) {
  const auto& o = v.as_object();
  PlainMessage m{boost::json::value_to<std::string>(o.at("type")), boost::json::value_to<std::string>(o.at("project")),
                 boost::json::value_to<std::vector<PlainOp>>(o.at("ops")), std::nullopt};
  if (const auto* batch = o.if_contains("batch")) m.batch = boost::json::value_to<std::string>(*batch);
  return m;
}

// ---------------------------------------------------------------------------------------
// Timing.

// This thread's CPU time, in seconds: waiting for a core on a loaded machine is left out.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Passes timed in turns: `rounds` rounds, each running every pass once in the order they
// were added. Each pass keeps the CPU seconds of its fastest round.
class Turns {
 public:
  // The index of the pass's time in seconds().
  std::size_t add(std::function<void()> pass) {
    passes_.push_back(std::move(pass));
    return passes_.size() - 1;
  }
  std::vector<double> seconds(int rounds) const {
    std::vector<double> best(passes_.size(), 1e300);
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < passes_.size(); ++i) {
        const double start = cpu_seconds();
        passes_[i]();
        best[i] = std::min(best[i], cpu_seconds() - start);
      }
    }
    return best;
  }

 private:
  std::vector<std::function<void()>> passes_;
};

void fail(const char* what) {
  std::fprintf(stderr, "json bench: %s\n", what);
  std::exit(1);
}

struct Row {
  std::string name;
  double mb_per_s;
  bool peer;
};

void print_rows(const char* title, const std::vector<Row>& rows) {
  double best_peer = 0;
  for (const Row& r : rows) {
    if (r.peer) best_peer = std::max(best_peer, r.mb_per_s);
  }
  std::printf("\n%s\n", title);
  for (const Row& r : rows) {
    std::printf("  %-34s %9.1f MB/s", r.name.c_str(), r.mb_per_s);
    if (!r.peer) std::printf("   %.2fx of the best peer", r.mb_per_s / best_peer);
    std::printf("\n");
  }
}

// Text with simdjson's padding behind it, as simdjson needs to read in place.
struct Padded {
  std::string text;
  std::size_t size;
  explicit Padded(std::string s) : text(std::move(s)), size(text.size()) {
    text.append(simdjson::SIMDJSON_PADDING, ' ');
  }
  std::string_view view() const { return {text.data(), size}; }
};

constexpr unsigned rapid_strict = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// Reading one input (one large document, or many small ones) with every reader.
std::vector<Row> read_rows(const std::vector<Padded>& inputs, int passes, bool typed_checkpoint) {
  double bytes = 0;
  for (const Padded& p : inputs) bytes += static_cast<double>(p.size);
  Turns turns;
  std::vector<Row> rows;
  const auto add = [&](const char* name, std::function<void()> pass, bool peer) {
    turns.add(std::move(pass));
    rows.push_back({name, 0, peer});
  };

  simdjson::dom::parser simd;
  add("simdjson DOM", [&] {
    for (const Padded& p : inputs) {
      auto doc = simd.parse(p.text.data(), p.size, false);
      if (doc.error()) fail("simdjson refused the input");
    }
  }, true);
  add("RapidJSON DOM (strict)", [&] {
    for (const Padded& p : inputs) {
      rapidjson::Document doc;
      doc.Parse<rapid_strict>(p.text.data(), p.size);
      if (doc.HasParseError()) fail("RapidJSON refused the input");
    }
  }, true);
  boost::json::parser boost_parser;
  add("Boost.JSON DOM", [&] {
    for (const Padded& p : inputs) {
      boost_parser.reset();
      boost::json::error_code ec;
      boost_parser.write(p.view(), ec);
      if (ec) fail("Boost.JSON refused the input");
      auto v = boost_parser.release();
      (void)v;
    }
  }, true);
  add("kit parse (flat Document)", [&] {
    for (const Padded& p : inputs) {
      json::ScratchDocument doc;
      if (!json::parse(p.view(), *doc)) fail("the kit refused the input");
    }
  }, false);
  // The same texts held in strings with room behind them, as the store reads checkpoints.
  std::vector<std::string> held;
  held.reserve(inputs.size());
  for (const Padded& p : inputs) {
    held.emplace_back().reserve(p.size + json::text_padding);
    held.back().assign(p.view());
  }
  add("kit parse in place (flat Document)", [&] {
    for (std::string& text : held) {
      json::ScratchDocument doc;
      if (!json::parse_in_place(text, *doc)) fail("the kit refused the input");
    }
  }, false);
  add("kit parse (Value tree)", [&] {
    for (const Padded& p : inputs) {
      if (!json::parse(p.view())) fail("the kit refused the input");
    }
  }, false);
  if (typed_checkpoint) {
    add("kit typed (StateCheckpoint)", [&] {
      for (const Padded& p : inputs) {
        if (!reducer::StateCheckpoint::from_json(p.view())) fail("the checkpoint did not read");
      }
    }, false);
    add("kit typed in place (StateCheckpoint)", [&] {
      for (std::string& text : held) {
        if (!json::from_text_in_place<reducer::StateCheckpoint>(text)) fail("the checkpoint did not read");
      }
    }, false);
  } else {
    add("kit typed (ClientMessage)", [&] {
      for (const Padded& p : inputs) {
        if (!json::from_text<ClientMessage>(p.view())) fail("the message did not read");
      }
    }, false);
  }
  const std::vector<double> seconds = turns.seconds(passes);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].mb_per_s = bytes / seconds[i] / 1e6;
  return rows;
}

// Writing the same inputs: each peer from its own document, the kit from the typed values.
std::vector<Row> write_rows(const std::vector<Padded>& inputs, int passes,
                            const std::function<std::size_t()>& kit_typed) {
  std::vector<Row> rows;
  std::vector<simdjson::dom::element> simd_docs;
  // simdjson's document lives in its parser: keep one parser per small input.
  std::vector<std::unique_ptr<simdjson::dom::parser>> owners;
  for (const Padded& p : inputs) {
    owners.push_back(std::make_unique<simdjson::dom::parser>());
    auto doc = owners.back()->parse(p.text.data(), p.size, false);
    if (doc.error()) fail("simdjson refused the input");
    simd_docs.push_back(doc.value());
  }
  std::vector<rapidjson::Document> rapid_docs(inputs.size());
  std::vector<boost::json::value> boost_docs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    rapid_docs[i].Parse<rapid_strict>(inputs[i].text.data(), inputs[i].size);
    boost_docs.push_back(boost::json::parse(inputs[i].view()));
  }
  std::vector<json::Value> kit_docs;
  for (const Padded& p : inputs) kit_docs.push_back(*json::parse(p.view()));

  Turns turns;
  std::vector<std::size_t> written;
  const auto timed = [&](const char* name, bool peer, std::function<std::size_t()> pass) {
    const std::size_t i = written.size();
    written.push_back(0);
    turns.add([&written, i, pass = std::move(pass)] { written[i] = pass(); });
    rows.push_back({name, 0, peer});
  };
  timed("simdjson (to_string)", true, [&] {
    std::size_t n = 0;
    for (const auto& d : simd_docs) n += simdjson::to_string(d).size();
    return n;
  });
  timed("RapidJSON Writer", true, [&] {
    std::size_t n = 0;
    for (const auto& d : rapid_docs) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      d.Accept(writer);
      n += buffer.GetSize();
    }
    return n;
  });
  timed("Boost.JSON serialize", true, [&] {
    std::size_t n = 0;
    for (const auto& d : boost_docs) n += boost::json::serialize(d).size();
    return n;
  });
  timed("kit write (Value)", false, [&] {
    std::size_t n = 0;
    for (const auto& d : kit_docs) n += json::write(d).size();
    return n;
  });
  timed("kit typed (to_text)", false, kit_typed);
  const std::vector<double> seconds = turns.seconds(passes);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].mb_per_s = static_cast<double>(written[i]) / seconds[i] / 1e6;
  return rows;
}

}  // namespace

int main() {
  std::printf("Building the inputs...\n");
  const std::string checkpoint = checkpoint_text(20'000);
  auto typed_checkpoint = reducer::StateCheckpoint::from_json(checkpoint);
  if (!typed_checkpoint) fail("the checkpoint did not read back");

  std::vector<ClientMessage> messages;
  messages.reserve(kMessages);
  std::vector<Padded> message_texts;
  message_texts.reserve(kMessages);
  double message_bytes = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    messages.push_back(message(i));
    message_texts.emplace_back(json::to_text(messages.back()));
    message_bytes += static_cast<double>(message_texts.back().size);
  }
  std::printf("checkpoint: %.1f MB; messages: %zu of %.0f bytes on average\n",
              static_cast<double>(checkpoint.size()) / 1e6, kMessages, message_bytes / kMessages);

  const std::vector<Padded> large{Padded(checkpoint)};
  print_rows("Reading the checkpoint", read_rows(large, 15, true));
  print_rows("Reading the messages", read_rows(message_texts, 5, false));

  print_rows("Writing the checkpoint", write_rows(large, 9, [&] { return typed_checkpoint->to_json().size(); }));
  print_rows("Writing the messages", write_rows(message_texts, 5, [&] {
               std::size_t n = 0;
               for (const auto& m : messages) n += json::to_text(m).size();
               return n;
             }));

  // Typed reading of one message: the kit against Boost's parse plus value_to.
  const double per = static_cast<double>(kMessages);
  Turns turns;
  boost::json::parser boost_parser;
  const std::size_t boost_typed = turns.add([&] {
    for (const Padded& p : message_texts) {
      boost_parser.reset();
      boost_parser.write(p.view());
      auto m = boost::json::value_to<PlainMessage>(boost_parser.release());
      if (m.ops.size() != 2) fail("Boost read the wrong message");
    }
  });
  simdjson::dom::parser simd;
  const std::size_t simd_parse = turns.add([&] {
    for (const Padded& p : message_texts) {
      if (simd.parse(p.text.data(), p.size, false).error()) fail("simdjson refused a message");
    }
  });
  const std::size_t kit_typed = turns.add([&] {
    for (const Padded& p : message_texts) {
      if (!json::from_text<ClientMessage>(p.view())) fail("the message did not read");
    }
  });
  const std::size_t kit_parse = turns.add([&] {
    for (const Padded& p : message_texts) {
      json::ScratchDocument doc;
      if (!json::parse(p.view(), *doc)) fail("the kit refused a message");
    }
  });
  const std::vector<double> seconds = turns.seconds(5);
  std::printf("\nOne message (%.0f bytes)\n", message_bytes / per);
  const auto ns = [&](std::size_t pass) { return seconds[pass] / per * 1e9; };
  std::printf("  %-34s %9.0f ns\n", "simdjson parse", ns(simd_parse));
  std::printf("  %-34s %9.0f ns   %.2fx of simdjson\n", "kit parse (flat Document)", ns(kit_parse),
              seconds[kit_parse] / seconds[simd_parse]);
  std::printf("  %-34s %9.0f ns\n", "Boost parse + value_to", ns(boost_typed));
  std::printf("  %-34s %9.0f ns   %.2fx of Boost's time\n", "kit typed (ClientMessage)", ns(kit_typed),
              seconds[kit_typed] / seconds[boost_typed]);
  return 0;
}
