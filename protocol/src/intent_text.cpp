/*
 * Writes human intents as plain text for an agent to read. `render_intent` puts down a header with
 * id and time, then the payload, then the edits if there are any, and ends with a paragraph on how
 * to use identifiers. The payload and edit writers visit their variants and append to one shared
 * string. Labels come from the intent's references, since some payloads carry only an id. Long
 * reference lists are grouped by kind to stay readable.
 */
#include "corvane/protocol/intent_text.hpp"

#include <cstddef>
#include <string_view>
#include <variant>

namespace corvane::protocol {
namespace {

constexpr std::string_view closing_paragraph =
    "The obj_ identifiers above are for the workspace tools: pass them as arguments when you "
    "update, connect, arrange or answer. When you reply to the person, call things by their "
    "names \u2014 never by an identifier.";

// Joins several lambdas into one visitor, so `std::visit` picks the lambda by the type of the
// alternative held.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers that do not deduce an aggregate's arguments.
template <class... F>
overloaded(F...) -> overloaded<F...>;

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// The id, one space, and the label quoted.
void append_reference(std::string& out, const ObjectId& id, std::string_view label) {
  out += id.text();
  out += ' ';
  append_quoted(out, label);
}

void append_reference(std::string& out, const ObjectRef& ref) { append_reference(out, ref.id, ref.label); }

// Gives, for example, ` at docs/a.md, heading "Setup"`, and nothing for a reference without a
// file.
void append_file_suffix(std::string& out, const ObjectRef& ref) {
  if (!ref.file) return;
  out += " at ";
  out += ref.file->path;
  if (ref.file->anchor) {
    out += ", heading ";
    append_quoted(out, *ref.file->anchor);
  }
}

// The label of the first reference naming `id`, if any.
const std::string* label_of(const HumanIntent& intent, const ObjectId& id) {
  // The pointer returned leads into the intent's own references, so it is good only while they
  // stay unchanged.
  for (const auto& ref : intent.references)
    if (ref.id == id) return &ref.label;
  return nullptr;
}

struct Noun {
  std::string_view kind, singular, plural;
};

constexpr Noun nouns[] = {
    {"text", "text card", "text cards"},
    {"code", "code card", "code cards"},
    {"file", "file", "files"},
    {"image", "image", "images"},
    {"attachment", "attachment", "attachments"},
    {"question", "question", "questions"},
    {"miniapp", "mini app", "mini apps"},
    {"component_template", "component template", "component templates"},
    {"component_instance", "component", "components"},
    {"annotation", "annotation", "annotations"},
    {"canvas", "canvas", "canvases"},
    {"folder", "folder", "folders"},
    {"ink", "stroke", "strokes"},
    {"relation", "connection", "connections"},
};

std::string noun(const ObjectKind& kind, std::size_t count) {
  // Two of kind `miniapp` give "mini apps". A kind not in the table uses its own word, with an "s"
  // added unless the count is 1.
  for (const auto& n : nouns)
    if (n.kind == kind.text()) return std::string(count == 1 ? n.singular : n.plural);
  return count == 1 ? kind.text() : kind.text() + "s";
}

std::string_view emphasis_word(AnnotationEmphasis emphasis) {
  switch (emphasis) {
    case AnnotationEmphasis::highlight: return "highlight";
    case AnnotationEmphasis::strike: return "strike";
    case AnnotationEmphasis::arrow: return "arrow";
  }
  // Reached only by a value that is none of the enumerators above.
  return "highlight";
}

// Lines split at line feeds; a carriage return right before a line feed is
// dropped; a final line without a line feed counts; a trailing line feed
// starts no empty line.
void write_quote_text(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    // With "a\r\nb" the first piece loses its carriage return; a last piece that no line feed
    // follows keeps one.
    if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    out += "    > ";
    line(out, piece);
    // This must come before the step below: `npos + 1` wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void write_payload(std::string& out, const HumanIntent& intent) {
  std::visit(
      overloaded{
          [&](const AskPayload& ask) {
            // Without words of its own, an ask is introduced by "sent: " and has no "said: " line.
            if (ask.text.empty()) {
              write_references(out, "sent: ", intent.references);
              write_wanted(out, intent.wanted);
            } else {
              write_references(out, "selected: ", intent.references);
              write_wanted(out, intent.wanted);
              out += "said: ";
              line(out, ask.text);
            }
          },
          [&](const AnswerPayload& answer) {
            const std::string* question_label = label_of(intent, answer.question);
            out += "answered: ";
            // With no matching reference the id is followed by empty quotes. The conditional makes
            // a temporary string, which lasts until the call has appended it.
            append_reference(out, answer.question, question_label ? *question_label : "");
            out += '\n';
            if (answer.object) {
              const std::string* label = label_of(intent, *answer.object);
              // The label of the chosen object comes first, then the option's text, then nothing.
              // Each branch is made a view explicitly, so `chosen` points at lasting strings and
              // not at a temporary that would be gone by the next statement.
              std::string_view chosen = label ? std::string_view(*label)
                                        : answer.option ? std::string_view(*answer.option)
                                                        : std::string_view();
              out += "chose: ";
              append_reference(out, *answer.object, chosen);
              out += '\n';
            } else if (answer.option) {
              out += "chose: ";
              line(out, *answer.option);
            }
            // Free text is written whether or not something was chosen, so an answer can have both
            // lines.
            if (answer.text) {
              out += "said: ";
              line(out, *answer.text);
            }
            write_wanted(out, intent.wanted);
          },
          [&](const EditsPayload&) {
            // The edits themselves follow from `render_intent`, which writes them after any
            // payload.
            line(out, "workspace edits (live mode)");
            write_wanted(out, intent.wanted);
          },
          [&](const MiniAppEventPayload& event) {
            const std::string* label = label_of(intent, event.app);
            out += "mini app ";
            append_reference(out, event.app, label ? *label : "");
            out += " emitted ";
            append_quoted(out, event.event);
            out += '\n';
            out += "payload: ";
            line(out, json::to_text(event.data));
            write_wanted(out, intent.wanted);
          },
          [&](const CommandPayload& command) {
            write_references(out, "selected: ", intent.references);
            write_wanted(out, intent.wanted);
            out += "invoked your command `";
            out += command.name;
            out += '`';
            // A command without arguments ends right after its closing backtick.
            if (!command.args.empty()) {
              out += " with: ";
              out += command.args;
            }
            out += '\n';
          },
      },
      static_cast<const IntentPayload::variant&>(intent.payload));
}

// Each edit begins with a dash and ends its own last line, so the caller can write edits one after
// another.
void write_edit(std::string& out, const EditSummary& edit) {
  out += "  - ";
  std::visit(
      overloaded{
          [&](const RelationAddedEdit& e) {
            out += "added relation ";
            append_reference(out, e.from);
            out += " -> ";
            append_reference(out, e.to);
            out += " (" + e.kind + ")\n";
          },
          [&](const RelationRemovedEdit& e) {
            out += "removed relation ";
            append_reference(out, e.from);
            out += " -> ";
            append_reference(out, e.to);
            out += " (" + e.kind + ")\n";
          },
          [&](const ObjectDeletedEdit& e) {
            out += "deleted ";
            append_reference(out, e.object);
            out += '\n';
          },
          [&](const ComponentStateSetEdit& e) {
            out += "set ";
            append_reference(out, e.object);
            out += ' ';
            out += e.key;
            // A set value is written as JSON, as in `count = 3`; a missing one means the key was
            // cleared.
            if (e.value) {
              out += " = ";
              line(out, json::to_text(*e.value));
            } else {
              line(out, " cleared");
            }
          },
          [&](const AnnotatedEdit& e) {
            out += "annotated ";
            append_reference(out, e.target);
            out += " (";
            out += emphasis_word(e.emphasis);
            out += "): ";
            line(out, e.text);
            // Without a quote the entry ends with the note, and neither the file's place nor its
            // state is written.
            if (!e.quote) return;
            if (e.target.file) {
              out += "    file: at ";
              out += e.target.file->path;
              if (e.target.file->anchor) {
                out += ", heading ";
                append_quoted(out, *e.target.file->anchor);
              }
              out += '\n';
            }
            // Three cases: changed, unchanged, and not told, which writes no line at all.
            if (e.file_changed)
              line(out, *e.file_changed ? "    the file has changed since this note was written"
                                        : "    the file is as it was when this note was written");
            out += "    the section as the human saw it (hash ";
            out += e.quote->hash;
            line(out, "):");
            // The quoted lines are indented and marked with `>`, which sets them apart from the
            // list of edits around them.
            write_quote_text(out, e.quote->text);
          },
      },
      static_cast<const EditSummary::variant&>(edit));
}

}  // namespace

void write_wanted(std::string& out, const std::vector<ObjectKind>& wanted) {
  // An empty list writes no line, so callers need not check first.
  if (wanted.empty()) return;
  out += "wanted: ";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i) out += ", ";
    out += wanted[i].text();
  }
  out += '\n';
}

void write_references(std::string& out, std::string_view label,
                      const std::vector<ObjectRef>& references) {
  if (references.empty()) return;
  out += label;
  // Up to four references share one line, each with its kind in parentheses. From five on they are
  // grouped: three texts and two files give "5 things, by kind", then a line for "3 text cards"
  // and one for "2 files".
  if (references.size() <= 4) {
    for (std::size_t i = 0; i < references.size(); ++i) {
      if (i) out += ", ";
      append_reference(out, references[i]);
      out += " (" + references[i].kind.text() + ")";
      append_file_suffix(out, references[i]);
    }
    out += '\n';
    return;
  }
  out += std::to_string(references.size());
  line(out, " things, by kind");
  // Kinds in the order of their first occurrence.
  std::vector<const ObjectKind*> kinds;
  for (const auto& ref : references) {
    bool seen = false;
    // A linear scan keeps the kinds in order of appearance. The pointers lead into `references`,
    // which this function does not change.
    for (const auto* k : kinds) seen = seen || *k == ref.kind;
    if (!seen) kinds.push_back(&ref.kind);
  }
  for (const auto* kind : kinds) {
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise. The count goes both into the line and
    // into the choice of singular or plural.
    for (const auto& ref : references) count += ref.kind == *kind;
    out += "  " + std::to_string(count) + " " + noun(*kind, count) + ": ";
    bool first = true;
    for (const auto& ref : references) {
      if (ref.kind != *kind) continue;
      if (!first) out += ", ";
      first = false;
      // The kind is not repeated here, since the line's heading already names it.
      append_reference(out, ref);
      append_file_suffix(out, ref);
    }
    out += '\n';
  }
}

std::string render_intent(const HumanIntent& intent) {
  std::string out = "[workspace intent ";
  out += intent.id.text();
  out += " \u00b7 ";
  out += intent.created_at.text();
  line(out, "]");
  write_payload(out, intent);
  // The heading is left out when there are no edits.
  if (!intent.edits.empty()) {
    line(out, "edits since last message:");
    for (const auto& edit : intent.edits) write_edit(out, edit);
  }
  line(out, closing_paragraph);
  return out;
}

std::string render_intents(std::span<const HumanIntent> intents) {
  std::string out;
  for (std::size_t i = 0; i < intents.size(); ++i) {
    // Each rendered intent ends with a line feed, so one more puts a blank line between two
    // intents. None follows the last, and no intents give an empty string.
    if (i) out += '\n';
    out += render_intent(intents[i]);
  }
  return out;
}

}  // namespace corvane::protocol
