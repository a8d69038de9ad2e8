// Every text the workspace tools show an agent, word for word: the
// instructions a client receives at initialisation, each tool's description,
// the description of every argument (part of the input schemas), and every
// sentence a refusal carries. Patterns hold "{}" where `filled` puts a value.
// Constants only; nothing else belongs here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::mcp_tools::tools::texts {

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values);

// ---------------------------------------------------------------------------
// Server information.

inline constexpr std::string_view server_name = "corvane";
// Plain text sent as it stands; no code in these headers parses it or compares it with another
// version.
inline constexpr std::string_view server_version = "0.0.0";
// An MCP protocol revision, which that protocol names by a date. It has to be matched character
// for character, and it changes only together with support for another revision, independently of
// `server_version`.
inline constexpr std::string_view protocol_version = "2025-11-25";

// Adjacent literals join with nothing between them, so the space that ends one piece is what keeps
// two words apart. The dashes are not ASCII: in UTF-8 a dash takes three bytes, so `size()` gives
// bytes and not characters. The text names `workspace_create_component`, and has to follow if that
// tool is renamed.
inline constexpr std::string_view instructions =
    "A shared spatial workspace the human has open beside their terminal. You can place things on it "
    "— notes, code, files from the repo shown live as they change, pictures, small interactive pages, "
    "and canvases to group them in — update them, and ask questions there; what the human selects, "
    "rearranges, connects, annotates or answers comes back to you as workspace context referring to "
    "objects by identifier. When a card should be interactive and stay current — a status card, a "
    "checklist, a comparison — you can define a component (real Preact TSX the canvas renders "
    "natively) once and place instances of it anywhere; see workspace_create_component.";

// ---------------------------------------------------------------------------
// The tools' descriptions, as the tool list gives them.

namespace tool {

// One long paragraph with no line breaks, unlike the longer argument descriptions below, which
// carry their own "\n". It covers how to use the tool as a whole; what a single argument accepts
// stands in `show_request`. The advice to leave the position out matches `placement`, which
// records no geometry without `x` and `y` and so lets the host lay the object out.
inline constexpr std::string_view show =
    "Put something on the shared spatial workspace the human is looking at, next to their terminal. "
    "Use it whenever a diagram, a set of alternatives, a plan, a screenshot or a small interactive "
    "comparison would say more than a paragraph would — the human can then point at it, rearrange it, "
    "annotate it and answer with a gesture instead of prose. You are composing a diagram, not a "
    "stream: say what each new object `relates_to` and how — what it supports, answers, blocks, or is "
    "an alternative to — and the workspace places it beside that thing and writes the relation on the "
    "line between them. An object that relates to nothing is the exception, not the default. When a "
    "piece of work has enough parts to be its own subject, show a `canvas` for it and pass that "
    "identifier as `canvas` on everything that belongs inside — the human enters it like a room and "
    "the containment shows in their breadcrumb. Leave the position out unless the arrangement is "
    "itself the message. Returns a stable object identifier; keep it, because the human's replies "
    "refer to objects by identifier and you will need it to update, connect or arrange them. The "
    "identifier is for the tools, not for the person: once the work is on the canvas, reply briefly — "
    "say what is there and what it is for, call each thing by the name on its card and never by its "
    "identifier, and offer the next useful step. The canvas already carries the detail, so do not "
    "repeat a card's contents back as a report, and do not narrate loading or reading the workspace. "
    "Say more when the person asked for more, and say plainly what failed when something did.";

// Speaks of changing in place: the identifier stays, and with it what hangs on the object. The
// rule that a text replacement needs a version is not said here but in `update_request::version`
// and in the refusal `pass_version`, so a change to that rule touches those two and the end of
// `read`.
inline constexpr std::string_view update =
    "Change something already on the workspace, in place, by its identifier. The human keeps whatever "
    "they arranged, annotated or connected around it. Use this to act on what they asked for — if "
    "they selected an object and said \"simplify this\", update that object rather than showing a new "
    "one. Updating a mini app keeps the previous version retrievable. Updating a canvas with `layout` "
    "gives it a shape and a layout rule — a column, a page, overlap refused on a cell — which every "
    "device then draws the same way; the cards keep the positions they were given and the canvas lays "
    "them out.";

// First half of the read-then-update sequence: the version reported here is what
// `update_request::version` asks for. It also promises an index by default and full content on
// request, the same split that `read_request::object_ids` describes.
inline constexpr std::string_view read =
    "See what is currently on the workspace: every object with its identifier, label and placement, "
    "the connections between them and any question still waiting on the human. Use it to find the "
    "identifier of something the human mentioned, to check what you already showed before showing "
    "more, or to see how they rearranged things. Pass `object_ids` for the full content of specific "
    "objects; by default this stays a cheap index. Each object includes its committed version; "
    "detailed texts include both readable text with object links and the structured document with "
    "stable block IDs. Pass that version to text updates.";

// Sets three rules the argument texts rely on: an omitted size or angle is kept, `0` is a real
// angle and not the same as leaving it out, and a locked appearance stays put. The last has its
// own sentence in `locked`, which likewise sends the agent to ask the person.
inline constexpr std::string_view arrange =
    "Move things the human asked you to move. This is for acting on a request — they select a few objects "
    "and say \"tidy these up\", or \"put the rejected options over on the right\" — and for nothing else. "
    "Rearranging the surface unprompted takes apart an arrangement the person may have made deliberately, "
    "and their own layout is how they find things again; if they did not ask, do not move it. Give each "
    "object a new position; sizes stay as they are unless you say otherwise. This only ever changes where "
    "things sit — content, connections and annotations are untouched. An appearance the human has locked "
    "will not move: `workspace_read` reports `locked` on it, only they can lift it, and the right thing to "
    "do is ask. A card can also be turned: give `rotation` in degrees clockwise, omit it to keep the angle "
    "it has, and pass `0` to stand it upright. A canvas card and a mini app never turn.";

// Describes two opposite acts in one tool, chosen by which argument is present: `object_ids` makes
// a group and `group_id` undoes one. The schema builder writes no rule that ties two members
// together, so this text, the argument texts and the refusals `group_needs_two` and
// `group_or_ungroup` carry the choice.
inline constexpr std::string_view group =
    "Make a group of things that belong together, or undo one. A group is a selection unit and nothing more: "
    "the human presses any member and every member is selected, and a move, a duplicate, a lock or a delete "
    "on it acts on all of them at once. It is not a canvas — there is no surface to go inside, nothing is "
    "drawn for it, and it has no name; use `workspace_show` with kind `canvas` when the work has become its "
    "own place. Group things you laid out as one figure — a legend with its diagram, the parts of one "
    "alternative — so the human can move it as one. Pass two or more `object_ids` on one canvas to group; "
    "pass `group_id` on its own to undo one, which leaves everything exactly where it stands. "
    "`workspace_read` reports each appearance's `group`.";

// Covers both halves of a question's life: asking, with `prompt`, and closing, with `question` and
// `answer`. The 45 seconds concerns the client's own patience on a remote connection and is
// separate from the cap on the wait. A wait of 0 loses nothing, because the question keeps
// standing and the answer arrives later as context.
inline constexpr std::string_view ask =
    "Ask the human a question in their conversation with you instead of in the terminal. It appears as a "
    "card directly above their composer, wherever they are looking — over the canvas, or in the conversation "
    "sidebar when that is open — so they can answer while looking at whatever else is on the surface. It "
    "takes no position: a question is never a card on a canvas. Offer options when there are real "
    "alternatives — and when the alternatives are things worth inspecting, place them first and offer those "
    "objects as candidates: the card names each by its label, lights its card on the canvas as the human "
    "considers it, and the choice comes back to you as that object's identifier. The human answers by "
    "selecting a row and continuing, or by typing words. Ask from a session bound to a canvas so the "
    "question reaches that conversation. With `wait_seconds` set, this blocks until they answer and returns "
    "it; with 0 it returns immediately and their answer reaches you as workspace context at the start of "
    "your next turn. Either way the question stays above their composer until answered. The wait is capped, "
    "and when you reach this workspace over a connection rather than as a process on the human's own machine "
    "the safe wait is 45 seconds — longer than that and your own client gives up on the call before the "
    "human has answered. Ask with 0 whenever the answer may take longer: nothing is lost, because the "
    "question keeps standing and the answer still reaches you. Keep the prompt short enough to read beside "
    "its options — one line that asks — and put the alternatives in the options, named as the person would "
    "name them; they can always type an answer of their own instead, so the prompt need not spell out every "
    "way to reply. Ask here when the question is about things on the workspace — alternatives you placed, "
    "cards to choose between, something they can point at. A plain question with nothing on the canvas "
    "behind it is not for this tool: ask it in the conversation you are already in, in your own words, the "
    "way you would anywhere else. And when you asked here but the human answered you in that conversation "
    "instead of on the card, close the question yourself: call this again with `question` set to the "
    "identifier you were given and `answer` set to what they said. Their words are recorded as that "
    "question's answer, it stops waiting on every surface, and nothing comes back to you — you already heard "
    "it. Only the session that asked a question may close it.";

// The eight `Color` names are a different palette from the sixteen paper colours of
// `show_request::fill`; only `yellow`, `blue` and `pink` stand in both, so the two lists cannot be
// exchanged. Bounds in `Int<Min, Max>` are inclusive, and a bare `Text` is capped at 280. The
// braces in `color={tint}` are not the "{}" that `filled` looks for.
inline constexpr std::string_view create_component =
    "Teach the workspace a new kind of card: a durable, interactive component the canvas renders natively — "
    "a deploy card, a checklist, a comparison table — where a text card would go stale and a mini app would "
    "be an iframe. Write real Preact TSX (`import { h } from \"preact\"`, hooks from \"preact/hooks\") "
    "rendering the workspace's primitives — stack, row, text, button, input, checkbox, badge, image, "
    "divider, code (text is markdown; code takes a language attribute and keeps its whitespace; text and "
    "badge take a `color`; checkbox is a real box with `checked`, `disabled` and an `onChange` reading "
    "`e.currentTarget.checked`, its children as its label — never a box glyph inside a button). The standard "
    "library is ambient, nothing to import: `useSynced(key, default)` for state that should persist, sync "
    "and replay (a checkbox the human ticks); `send(event, data)` to hand structured events back to you; and "
    "three prop types — `Color`, a palette name, one of \"ink\" | \"muted\" | \"faint\" | \"brown\" | "
    "\"yellow\" | \"blue\" | \"purple\" | \"pink\" (spend it as `<badge color={tint}>`; never a CSS token); "
    "`Int<Min, Max>`, an integer within literal bounds, inclusive; `Text<MaxLength>`, a string with a cap, "
    "280 when bare. Declare the props in the component's own `Props` type — the default export's parameter "
    "type, as a `type` alias, an `interface` or an inline literal. That type is the declaration the human's "
    "controls are read from: when they select an instance, every primitive member becomes a control on the "
    "bar above it — a `boolean` a toggle, a union of string literals a choice, `Int<Min, Max>` a stepper, "
    "`number` and `string` fields, `Text<MaxLength>` a capped field, `Color` the palette mark — in the order "
    "declared, and a change is written to the instance's props as an ordinary edit you will see. `readonly` "
    "withholds a member from the human; arrays, objects and other types stay yours to set. The sandbox has "
    "no network, no time and no randomness, so a render depends only on props and synced state. Ship an "
    "`example` with it: the prop-set the component is shown with, which is how it appears in the human's "
    "component library and the only way they recognise it there. The template is usable immediately, scoped "
    "to this project. Nothing here says how long a card made of it lasts: that is declared one card at a "
    "time, when you place an instance. Returns the template's identifier — keep it to place instances and to "
    "ship edits.";

// Instances follow the newest version, so a change of shape reaches cards that hold old data at
// once. That is why the `upgrade` step has to travel in the same call as the source; without it
// such a card shows an error, though its data is kept. The dialect is repeated in short from
// `create_component`, and the two need to agree.
inline constexpr std::string_view update_component =
    "Ship a new version of a component template you created. Every instance, on every canvas, renders the "
    "new version on its next render — and history keeps rendering each era with its era's source, so nothing "
    "is rewritten. The one rule that matters: whenever the edit changes the shape of props or synced state, "
    "ship the `upgrade` step with it — a function that lifts an instance's old data into the new shape, run "
    "in the same sandbox. An instance whose data no longer matches and has no upgrade path shows an error "
    "card until you ship one; its data is kept, not lost. Ship the `example` again too whenever the props "
    "changed, written against this version — the library shows the newest version, and an example written "
    "for the old props shows the component wrong. An omitted `example` carries the previous version's "
    "forward unchanged. Same dialect as creation: real Preact against the workspace primitives and the "
    "ambient standard library (`useSynced`, `send`, `Color`, `Int<Min, Max>`, `Text<MaxLength>`), no "
    "network, time or randomness. This version's `Props` type becomes the declaration the human's controls "
    "are read from: a member you add gains a control, one you mark `readonly` loses it, and a human's change "
    "through a control writes the instance's props in this version's shape — lifted through your `upgrade` "
    "step first when the instance was placed against an older version.";

// States the one rule about lifetime that differs from `workspace_show`: a template goes with the
// last temporary card that used it. Creating a template says nothing about how long it lasts, so
// this text and `place_component_request::temporary` are where the agent learns it.
inline constexpr std::string_view place_component =
    "Place an instance of a component template on the workspace, like `workspace_show` places a text card. "
    "Props are JSON data, never code; the instance renders the template's latest version with them, and "
    "keeps rendering the latest as you ship updates. State the component wrote with `useSynced` persists "
    "with the instance and rides to you as edits; events it `send`s reach you with the instance as the "
    "reference. Leave the position out unless the arrangement is itself the point, exactly as with "
    "`workspace_show`. This is where a card's lifetime is said: mark the placement `temporary` when the card "
    "is for this moment, and the template goes with the last temporary card that used it — so invent a kind "
    "of card for one moment freely, and leave the marker out when the human should keep the kind of card and "
    "not just this one. Returns the instance's identifier.";

}  // namespace tool

// ---------------------------------------------------------------------------
// The descriptions of the arguments, by request type; `about` is the type's
// own description where it has one.

namespace show_request {

// The six words are written out by hand here and again in the refusal `unknown_kind`, so a new
// kind has to be added to both, along with the count. `attachment` is described but is not one of
// the six: it can be met when reading and not shown. `{hash}` is a part of a path for the agent to
// fill in, not a place for `filled`.
inline constexpr std::string_view kind =
    "What kind of thing this is.\n"
    "\n"
    "`text` for a body of markdown. `code` for source — a function, a config file, a\n"
    "command and what it printed, a log excerpt: anything whose whitespace carries\n"
    "meaning and stops saying what it says once it is re-wrapped. Put the body in `text`\n"
    "and name the language in `language`. `file` for something that lives on disk and\n"
    "should be seen as it is now, and stay current when it changes — a spec, a design, a\n"
    "source file: give the `path` and, for one section of it, the heading as `anchor`.\n"
    "`image` for a picture on disk. `miniapp` for a small self-contained HTML page the\n"
    "human can interact with — a chart, a simulation, a form — whose module script may\n"
    "import npm packages by bare name (see `html`). `canvas` for a place to put a related\n"
    "group of objects in.\n"
    "\n"
    "A `file` card follows the file: it is read live from disk, so editing the file is\n"
    "how the card is updated, and the human sees the section as it stands the moment you\n"
    "save it. The card's bar names the file and the heading, and says *not found* if the\n"
    "file or the heading goes away; a note the human leaves on the card keeps the text it\n"
    "was written against, so you are told when you have moved the section since. Use\n"
    "`text` or `code` instead when you composed the words\n"
    "yourself, or when you mean an excerpt to hold still while the file moves on — a\n"
    "copy is right exactly when the file is not the thing being looked at.\n"
    "\n"
    "`code` is not the kind for everything a machine produced. A table of results, a\n"
    "chart, a checklist, a status card — anything the human is meant to read as data\n"
    "rather than as text, or to press, or that should stay current — is a component\n"
    "(`workspace_create_component`), which the canvas renders natively and which can\n"
    "answer back. Use `code` when the characters themselves are the content; use a\n"
    "component when what the characters *mean* is.\n"
    "\n"
    "These six are the whole vocabulary you can show — any other word is refused, and the\n"
    "error names them again, because an object of a kind the workspace cannot draw would\n"
    "reach the human as a card with nothing on it.\n"
    "\n"
    "One more kind you will meet when you read, and cannot show: `attachment`, a file the\n"
    "human brought from their own device — a PDF, a spreadsheet, a log — that is not a\n"
    "picture (a picture they bring arrives as an `image`). Its record is the file's name\n"
    "as the label and a `blob` with the hash, the media type and the size; the bytes are\n"
    "not in the record — read them from the host at `/v0/blobs/{hash}` with the same\n"
    "token as every other route, and treat them as what the media type says.";

// The label is for people and the identifier for the tools. `ask_request::options` relies on this
// name as well, since a card offered as a candidate is called by its label.
inline constexpr std::string_view label =
    "Short human-readable name. This travels with the object's identifier everywhere,\n"
    "including in what the human sends back, so make it recognisable.";

// One argument with three meanings, chosen by `kind`. Markdown is compiled and comes back as
// markdown, which need not be the same characters, while code is kept exactly. A fence around code
// would therefore be recorded as part of the source.
inline constexpr std::string_view text =
    "The body, for three kinds: markdown for `text`, the source itself for `code`, and\n"
    "the alternative text for an `image`. A text's markdown is compiled into the card's\n"
    "rich text — headings, lists, emphasis, links, code fences and tables become the\n"
    "document the human reads and edits in place — and comes back to you as markdown when\n"
    "you read it. Code is recorded exactly as you send it — indentation, tabs and blank\n"
    "lines included — so send it as it should read, with no fence around it.";

// An unknown language is not an error: the name is recorded as sent and the card is drawn without
// colour or icon. That sets it apart from `form`, where a word outside the list is refused with
// `not_a_form`.
inline constexpr std::string_view language =
    "What the code is written in, for `code`: `rust`, `python`, `typescript`, `sql`,\n"
    "`console` for a terminal transcript. A language's own short name is one of its\n"
    "names, so `rs`, `py`, `ts`, `js`, `sh`, `yml` and `md` are read as the languages\n"
    "they abbreviate. The card colours the body from that language's grammar and draws\n"
    "its file-type icon beside the label; it never spells the language out. A name\n"
    "nothing here recognises — a misspelling, or a language the surface carries no\n"
    "grammar for — is still recorded exactly as you sent it, and that card draws in plain\n"
    "ink with no icon, which is a whole card rather than a broken one.\n"
    "\n"
    "Leave it out when you do not know. Nothing is guessed from the body, and code with\n"
    "no language named is a complete record rather than a half one — the card simply\n"
    "names no language.";

// The two kinds differ in what outlives the original: an image is a copy, a file card is a
// reference. The path is made absolute by its components alone: with `/a/b` as working directory,
// `../c/./d.md` drops `b` for the "..", drops the "." and gives `/a/c/d.md`. A relative path with
// no such directory gets `relative_without_directory`.
inline constexpr std::string_view path =
    "Path to a file on disk, for `image` and for `file`, and it means something different\n"
    "for each. An `image` is copied into the workspace, so it keeps working after the\n"
    "original moves. A `file` is referenced and read live: nothing is copied, the card\n"
    "draws the file as it is on disk now, and it follows every save. A relative path\n"
    "resolves against your working directory; the record keeps the absolute result.";

// `file_content` trims the heading before it looks for it, and a blank one counts as absent, so it
// shows the whole file. The `#` signs are not part of the text to match. A heading that is not
// found is refused with `no_such_heading`, or with `no_headings` when the file has none to offer.
inline constexpr std::string_view anchor =
    "Which part of a `file` to show: the text of a markdown heading, exactly as written\n"
    "without its `#`s — `Decisions`, or `Requirement: The record round-trips`. The card\n"
    "shows that heading's section, up to the next heading of the same or a higher level.\n"
    "Leave it out to show the whole file, which is legal but rarely what a human wants\n"
    "to read on a card; a heading the file does not have is refused, naming the ones it\n"
    "does.";

// The braces in the message forms show JavaScript objects and stay as they are, since this text is
// a description and not a pattern. State comes back only after the app posts `ready`, so an app
// that never posts it starts afresh on a reload. The `id` of a `picture` request has to be
// returned with the answer, which ties the two together.
inline constexpr std::string_view html =
    "A complete HTML document with inline CSS and JS, for `miniapp`. It runs sandboxed\n"
    "with no network and no access to anything outside itself; it can send you structured\n"
    "results by posting `{type:\"emit\", event, data}` to its parent, and keep state across\n"
    "reloads by posting `{type:\"state\", state}` — the state comes back as a\n"
    "`{type:\"state\", state}` message after the app posts `{type:\"ready\"}`.\n"
    "\n"
    "When the human exports the canvas as a picture the app is asked for one of itself: a\n"
    "`{type:\"picture\", id}` message arrives, and the app answers by posting\n"
    "`{type:\"picture\", id, url}` back with a `data:` URL of what it is showing — a canvas\n"
    "element's `toDataURL()`, or an inline SVG as a data URL. An app that does not answer is\n"
    "drawn as its title bar and its blank paper, which is fine for an app whose picture\n"
    "would say nothing.\n"
    "\n"
    "A `<script type=\"module\">` in the document may import npm packages by bare name —\n"
    "`import { LineChart } from \"recharts\"`, `import { createRoot } from\n"
    "\"react-dom/client\"` — and nothing else is needed: the host resolves each package once,\n"
    "at an exact version, when the app is recorded, and the app runs from those recorded\n"
    "bytes forever after, fetching nothing. A bare name takes the newest version at that\n"
    "moment; `name@version` (`recharts@3.10.1`) pins one. A package that cannot be\n"
    "resolved refuses the show with a sentence naming it, and nothing is recorded. The\n"
    "packages that work are the ones that run in a browser: a DOM library, a chart, a\n"
    "date library; a package that needs Node's own APIs fails inside the frame as your\n"
    "own error would. Import what the document uses and nothing more — every package's\n"
    "bytes are part of the app.";

// Follows the two branches of `default_canvas`: a given identifier goes through unchanged and is
// judged by the host when the batch arrives, while an absent one costs a read of the host to find
// the former root canvas. A project without one gets the refusal `no_default_canvas`.
inline constexpr std::string_view canvas =
    "Identifier of the canvas to put this in, as returned when you showed a `canvas` or\n"
    "listed by `workspace_read`. Leave it out and it lands in the project's former root\n"
    "canvas — the one a project made before canvases stood at the project's own top\n"
    "level was recorded with — when the project has one; a project made since has no\n"
    "default canvas, so name one. Putting a `canvas` inside another canvas is how work\n"
    "nests.";

// `relation_ops` makes one relation per entry and keeps their order. It is all or nothing: with
// three entries of which the second names an unknown object, none of the three is made and the
// refusal names that second object.
inline constexpr std::string_view relates_to =
    "What this object relates to, and how. Say this whenever the new object bears on\n"
    "something already on the surface — the workspace places it next to what it relates\n"
    "to and writes the relation on the line between them, so the human can see the\n"
    "argument instead of reconstructing it.";

// Giving one coordinate is enough to fix the position, because `placement` takes an absent one as
// 0. With `x` 40 and nothing else the card stands at 40, 0 and measures 260 by 120; with neither
// `x` nor `y` it has no geometry and the host places it.
inline constexpr std::string_view x =
    "Left edge on the canvas. Leave this out unless the arrangement is itself the point:\n"
    "the workspace composes placement from `relates_to`, and it can see the whole surface\n"
    "while you cannot.";

// Given alone, `y` also fixes the position and puts the left edge at 0, so leaving out just `x`
// does not hand the placing back to the workspace.
inline constexpr std::string_view y =
    "Top edge on the canvas. Same advice as `x`.";

// A width without a position is ignored rather than refused: `placement` drops it when both
// coordinates are absent. With a position but no width the card gets `default_width`, 260.
inline constexpr std::string_view width =
    "Width on the canvas. Applies when you also give a position.";

// Falls back on its own, apart from the width: a position with a width of 400 and no height gives
// a card of 400 by 120.
inline constexpr std::string_view height =
    "Height on the canvas. Applies when you also give a position.";

// Ends the card's place on the canvas and not the object, which can still be found afterwards. A
// touch by the person turns it into a lasting card. The same word carries one further effect for
// components, told in `place_component_request::temporary`.
inline constexpr std::string_view temporary =
    "Whether this card is for the moment rather than something meant to last: one of\n"
    "several alternatives, the note that explains one of them, a scrap that exists to\n"
    "make a decision legible. A temporary card shows as visibly temporary and leaves the\n"
    "canvas once the human has moved past it — unless they touch it, which keeps it.\n"
    "Nothing is lost either way: the object stays in the workspace and stays searchable,\n"
    "and only its place on the canvas ends. Say `true` whenever you are laying out\n"
    "alternatives or the material behind them; leave it out for anything the human asked\n"
    "you to produce.";

// The sixteen names are typed out here and again in `update_request::fill`; neither text is built
// from the enum's words, so a colour added in one place has to be added in the other.
inline constexpr std::string_view fill =
    "What colour to paint the card's paper, by name. One of `gray`, `light_yellow`,\n"
    "`yellow`, `orange`, `light_green`, `green`, `dark_green`, `cyan`, `light_pink`,\n"
    "`pink`, `violet`, `red`, `light_blue`, `blue`, `dark_blue`, `black`.\n"
    "\n"
    "This is the colour a person sorts by — the same swatches they get on the bar over a\n"
    "selected card — so use it when the human asked you to mark something: the risky ones\n"
    "red, the done ones green, one strand of an argument in a colour of its own. It says\n"
    "nothing on its own: give the same colour to everything that belongs together, and say\n"
    "in the conversation what the colour means. Leave it out for ordinary work, which is\n"
    "paper.";

// Written for `text` objects alone. Leaving it out here means the words scroll, whereas leaving it
// out of an update means the present setting stays, so the two descriptions of `fit` are not
// interchangeable.
inline constexpr std::string_view fit =
    "For a `text`: whether the words shrink to fit the card instead of scrolling. With it\n"
    "on, a card is a sticky note — say it when you are laying out short notes meant to be\n"
    "read at a glance rather than opened. Leave it out for anything with a body worth\n"
    "scrolling.";

// Twelve words, repeated in `update_request::form`. The refusal `not_a_form` has a place for the
// list instead of spelling it out, so this text is the one that can fall behind when the enum
// gains a word.
inline constexpr std::string_view form =
    "For a `text`: the shape its paper is cut to. One of `rectangle` (the default — an\n"
    "ordinary card), `round_rectangle`, `ellipse`, `diamond`, `triangle`, `hexagon`,\n"
    "`parallelogram`, `cylinder`, `cloud`, `arrow_left`, `arrow_right`, `speech_bubble`.\n"
    "\n"
    "A shape is a text with a form, so a diagram's boxes are texts: a `diamond` for a\n"
    "decision, a `cylinder` for a store, an `ellipse` for a start or an end, an arrow for\n"
    "a step that points. Any form other than the rectangle centres its words; give it a\n"
    "`fill` too when the diagram wants colour. Leave it out for prose, which is a card.";

}  // namespace show_request

namespace show_relation {

// `object_schema` puts this on the record's own definition under "$defs", while the text of
// `relates_to` stays on the property that holds the list. An agent may see both, so this one
// describes a single entry and the other the whole list.
inline constexpr std::string_view about =
    "One declared relation between the object being shown and something already placed.";

// Has to name something the view already holds. An object that is shown later in the same piece of
// work cannot be named until its identifier has come back, which gives a diagram its order: first
// the thing pointed at, then the thing that points.
inline constexpr std::string_view object =
    "Identifier of the existing object this one bears on, as returned by\n"
    "`workspace_show` or seen in `workspace_read`.";

// The words listed are suggestions: `related-to` is not in the first list and is still offered.
// The line shows this text as its claim, in contrast to `run`, `dash`, `start` and `end`, which
// take a word from a fixed set.
inline constexpr std::string_view kind =
    "What the relation claims, in a word or two: `supports`, `answers`, `blocks`,\n"
    "`alternative-to`, `refines`, `depends-on`, `contradicts`, `example-of`. This text\n"
    "is drawn on the line, so it is the claim — pick the one you actually mean, and use\n"
    "`related-to` only when you mean nothing more than \"these go together\".";

// `word` compares exactly and gives no value for an absent word, not `curved`; the default named
// here is what absence means later on. A word outside the set, such as `wavy`, is refused as
// "`wavy` is not a run a connection can have", followed by the words that are.
inline constexpr std::string_view run =
    "How the line runs between the two cards: `curved` (the default), `straight`, or\n"
    "`elbowed` — straight segments joined at right angles, routed around the two cards\n"
    "and re-routed whenever either is moved. Use `elbowed` for a flow or a tree, where\n"
    "right angles read as structure; leave it out otherwise.";

// Read by the same `word` steps as `run`, with `dash` as the field named in the refusal. Leaving
// it out and sending `solid` look alike on the canvas, but the first gives no value and the second
// gives one.
inline constexpr std::string_view dash =
    "How the line is stroked: `solid` (the default), `dashed` or `dotted`. A dashed or\n"
    "dotted line is the ordinary way to say *proposed* or *weaker* without a word.";

// Takes the same six heads as `end` but with another default. A line that leaves both out has no
// head at this object and an arrow at the other, so it points away from the object being shown.
inline constexpr std::string_view start =
    "What the line wears where it leaves this object: `none` (the default), `arrow`,\n"
    "`triangle`, `diamond`, `dot` or `bar`. Set it for a connection that points both\n"
    "ways, or one that means something at its own end.";

// `none` has to be said to get a line without a head here, because leaving the word out means an
// arrow. A line with no direction at all therefore needs `end` set to `none` and `start` left out.
inline constexpr std::string_view end =
    "What the line wears where it arrives at `object`: `arrow` (the default — every\n"
    "connection points), `none`, `triangle`, `diamond`, `dot` or `bar`.";

}  // namespace show_relation

namespace update_request {

// Guards against overwriting an edit made since the agent last read: the revision must still be
// the current one, or nothing of the edit is applied. Sending the same call again with the old
// revision fails again; a new read has to come first.
inline constexpr std::string_view version =
    "Revision returned by workspace_read. Required when replacing an addressed document;\n"
    "a stale revision refuses the entire edit, so read again before retrying.";

// The one argument that picks the target. The rest of the request says what changes, and for a
// file object nothing else is needed at all, as `anchor` explains.
inline constexpr std::string_view object_id =
    "Identifier of the object to change, as returned by `workspace_show` or seen in\n"
    "`workspace_read`.";

// Left out, the present label stays; this text gives no way to take a label off, as `fill` does
// with `null`.
inline constexpr std::string_view label =
    "New label, if it should change.";

// Replaces the document as a whole, so a paragraph left out of the new markdown is gone from the
// card. It needs `version`, and without it the agent is sent back to read by `pass_version`.
// Embedded references have identities that plain markdown cannot carry.
inline constexpr std::string_view text =
    "New body, for a text object: markdown, compiled into the card's rich text, replacing\n"
    "the whole document at `version`. Embedded references must be edited through\n"
    "structured edit_text operations to retain their identities.";

// Package versions are settled again with each new document: an app first shown with a bare
// `recharts` may get a newer one on update, even when that import did not change. A name with
// `@version` keeps the version it had.
inline constexpr std::string_view html =
    "New HTML document, for a mini app. The previous version is kept and stays\n"
    "retrievable, with the packages it imported; the new document's bare imports are\n"
    "resolved again, once, as they were on the first show — a name unpinned takes the\n"
    "newest version at that moment, `name@version` pins.";

// An update with no fields is meaningful for a file object: it reads the file again and records a
// fresh hash. Code that skipped an update because nothing was given would lose that gesture.
inline constexpr std::string_view anchor =
    "For a file object: a different heading to show. Any update of a file object re-reads\n"
    "the file and re-records the hash of what is there now, so updating with no fields at\n"
    "all is a meaningful gesture on a file: it marks this moment as the one the card was\n"
    "placed at.";

// Three cases that must stay apart: a name sets the colour, `null` removes it, and absence keeps
// it. That takes the three-state member of `schema.hpp`, whose schema accepts null but gets no
// "default"; a default of null there would tell the agent that leaving the field out clears the
// colour.
inline constexpr std::string_view fill =
    "A new colour for the card's paper, by name — the same sixteen `workspace_show` takes:\n"
    "`gray`, `light_yellow`, `yellow`, `orange`, `light_green`, `green`, `dark_green`,\n"
    "`cyan`, `light_pink`, `pink`, `violet`, `red`, `light_blue`, `blue`, `dark_blue`,\n"
    "`black`. Send `null` to take the colour off and leave the card on plain paper. Leave\n"
    "it out and whatever colour the card is wearing — yours or the human's — stays.";

// Absence keeps the setting rather than turning it off, so words that should scroll again need an
// explicit `false`.
inline constexpr std::string_view fit =
    "For a `text`: whether the words shrink to fit the card instead of scrolling. Leave it\n"
    "out and the card keeps whatever it is set to.";

// Has no use for `null`: the way back to an ordinary card is the word `rectangle`, which is itself
// one of the twelve. Absence keeps the form.
inline constexpr std::string_view form =
    "For a `text`: a new shape for its paper — the same twelve `workspace_show` takes:\n"
    "`rectangle`, `round_rectangle`, `ellipse`, `diamond`, `triangle`, `hexagon`,\n"
    "`parallelogram`, `cylinder`, `cloud`, `arrow_left`, `arrow_right`, `speech_bubble`.\n"
    "Leave it out and the card keeps the form it has; say `rectangle` to make it a card\n"
    "again.";

// The page size follows from 96 units to the inch: A4 is 210 by 297 mm, so 210 / 25.4 * 96 gives
// 793.7 and 297 / 25.4 * 96 gives 1122.5, rounded to 794 and 1123. The rule changes how cards are
// drawn and not what is stored. A card of the default 260 by 120 on a cell of 96 is drawn at
// another size, since neither number is a multiple of 96, yet its record still says 260 by 120.
inline constexpr std::string_view layout =
    "For a canvas: its shape and its layout rule, recorded on the canvas and read the\n"
    "same way by every device. `width` and `height` are sizes in world units or omitted\n"
    "for unbounded — both omitted is the infinite canvas, a width alone is a column that\n"
    "grows down, a height alone a strip that grows sideways, both a page (A4 is 794 by\n"
    "1123). `overlap` is `allowed` or `refused`: refused, a card is drawn moved along the\n"
    "flow until it stands on nothing placed before it, and nothing about any placement is\n"
    "rewritten — every card keeps the x and y you gave it, and the canvas draws the rule.\n"
    "`cell` is a pitch in world units (24, 96 or 384, the ground's rungs) that every card\n"
    "is drawn spanning whole multiples of, or omitted for none — on a cell, packing is\n"
    "snapping. `compact` is whether every card rises along the flow to the first place it\n"
    "fits; it is false unless you say otherwise, because a gap the human left is theirs.\n"
    "A canvas you lay a report out on is a canvas you may pack; omit the field to leave\n"
    "the rule as it stands.";

}  // namespace update_request

namespace layout_request {

// The last piece of the JSON example has no "\n" before it, so the example reads as one line
// although the source splits it. An optional member of this record type has a schema of "anyOf"
// the reference or null, because `or_null` finds no "type" beside "$ref" that it could widen.
inline constexpr std::string_view about =
    "A canvas's shape and layout rule, as the tool surface takes it — the protocol's\n"
    "`CanvasLayout` in the agent's words, so an agent writes `{\"overlap\": \"refused\", \"cell\": "
    "96}`\n"
    "and nothing about a preset.";

// Absence is a value here and means no limit. Together with an absent `height` it describes the
// infinite canvas. A number has to be above zero, as the refusal `not_a_size` says, so 0 is not a
// way to write unbounded.
inline constexpr std::string_view width =
    "Width in world units, or omitted for unbounded.";

// Set without `width`, it gives a strip that grows sideways; set together with it, a page.
inline constexpr std::string_view height =
    "Height in world units, or omitted for unbounded.";

// Two words instead of a boolean, and both are spelled out again in the refusal `not_an_overlap`.
inline constexpr std::string_view overlap =
    "`allowed` or `refused`. Allowed when omitted.";

// Each pitch is four times the one before: 24, 96, 384. A layout drawn on a coarse cell therefore
// still falls on the lines of the finer ones.
inline constexpr std::string_view cell =
    "The cell's pitch in world units — 24, 96 or 384 — or omitted for none.";

// The default is told twice: in this sentence and, for a member with a default, in the "default"
// that `add_property` takes from the member itself. If the member's default changes, the sentence
// has to be changed by hand.
inline constexpr std::string_view compact =
    "Whether cards rise along the flow to fill gaps. False when omitted.";

}  // namespace layout_request

namespace read_request {

// Narrows the detail and not the selection: objects that are not named are still listed, as one
// line each. Leaving it out gives the index alone.
inline constexpr std::string_view object_ids =
    "Identifiers of objects whose full content you need. Everything else comes back as a\n"
    "one-line index entry, to keep this cheap.";

}  // namespace read_request

namespace arrange_request {

// A list, so several cards can be moved in one call. `shape` writes no minimum length for a list,
// so the schema by itself lets an empty one through.
inline constexpr std::string_view moves = "The objects to move, with where each should go.";

}  // namespace arrange_request

namespace arrange_move {

// Lands on the definition that the items of `moves` refer to, and speaks of one entry. It says
// again that a person has to have asked, which is the condition the tool's description sets.
inline constexpr std::string_view about =
    "One placement the agent wants moved, in service of something the human asked for.";

// Enough on its own while the object appears on one canvas. With more appearances it does not say
// which one is meant, and `canvas_id` has to decide.
inline constexpr std::string_view object_id = "Identifier of the object to move.";

// Whether this is needed depends on the state of the workspace and not on the request, so the
// schema cannot call for it. Left out for an object on two canvases, it leads to the refusal
// `several_appearances`, which lists those canvases so that the next call can choose.
inline constexpr std::string_view canvas_id =
    "Which canvas's appearance to move, when the object appears in more than one.\n"
    "\n"
    "An object appears wherever it is placed, and geometry belongs to the appearance\n"
    "rather than to the object, so \"move this\" needs a canvas the moment there are two of\n"
    "them. Omit it for the ordinary case of one appearance.";

// Replaces the old edge: it is a position on the canvas and not a distance to move by.
inline constexpr std::string_view x = "New left edge on the canvas.";

// A position like `x`. Neither text offers leaving the coordinate out to keep the old one, as the
// texts for the size and the angle do.
inline constexpr std::string_view y = "New top edge on the canvas.";

// Absence keeps the present width. This differs from showing an object, where an absent width next
// to a position becomes 260; using that default here would resize cards the person has arranged.
inline constexpr std::string_view width = "New width. Omit to keep the size it has.";

// Kept on its own when left out, so a card can be given a new width and hold its height.
inline constexpr std::string_view height = "New height. Omit to keep the size it has.";

// `0` and absence are two different requests, so the value has to stay optional all the way:
// treating a missing angle as 0 would stand a turned card upright on a plain move. The turn is
// about the centre, while `x` and `y` name the card's edges.
inline constexpr std::string_view rotation =
    "How far to turn the card, in degrees clockwise about its centre. Omit to keep the\n"
    "angle it has; `0` stands it upright again. A canvas card and a mini app do not turn.";

}  // namespace arrange_move

namespace group_request {

// The least number, two, is told in words only, since the schema builder writes no minimum length
// for a list. A shorter list meets the refusal `group_needs_two`.
inline constexpr std::string_view object_ids =
    "The objects to make one group of — two or more, all on the same canvas. Omit when\n"
    "undoing a group.";

// One canvas for the whole call and not one per object, as the members of a group have to share
// it.
inline constexpr std::string_view canvas_id =
    "Which canvas's appearances to group, when an object appears in more than one.";

// Undoes the grouping and leaves positions and objects alone. It cannot be combined with
// `object_ids`, or the call is refused with `group_or_ungroup`; to change a group's members an
// agent undoes it and then makes a new one.
inline constexpr std::string_view group_id =
    "The group to undo, as `workspace_read` reports it on each member's placement. Pass\n"
    "this on its own; the objects stay exactly where they are.";

}  // namespace group_request

namespace ask_request {

// One record serves two different calls, and the schema can only list members that are required in
// both. Which ones belong together is therefore told in these texts and in the refusals
// `ask_needs_prompt` and `closing_needs_answer`. Fields that older callers still send are ignored,
// so they need no description here.
inline constexpr std::string_view about =
    "The ask, as the agent hands it over — and, with `question` and `answer`, the closing of\n"
    "one it already asked.\n"
    "\n"
    "No position: a question is never placed. It stands above the human's composer, in\n"
    "their conversation with this agent (`the-question-is-a-moment-in-the-thread`, design\n"
    "D1). An older caller still sending `canvas`, `x` or `y` is refused nothing: unknown fields are ignored, "
    "and its question stands where every question now stands.\n"
    "\n"
    "One shape for the question's whole life rather than a second tool, so the vocabulary\n"
    "stays at eight (`an-agent-that-only-speaks-mcp`, design D7).";

// Needed for one of the two uses only, so it cannot be listed as required in the schema; a call
// that closes a question would then fail for want of it.
inline constexpr std::string_view prompt =
    "The question, in the human's terms — one short line that reads beside its options.\n"
    "Required to ask one; leave it out when you are closing a question you already asked,\n"
    "which takes `question` and `answer` instead.";

// The example shows the record form of an option; a plain string is the other. In the schema the
// items of such a list refer to the choice's definition, where `choice_schema` gives the two forms
// under "anyOf". An object has to be placed before it can be offered, because the option needs its
// identifier.
inline constexpr std::string_view options =
    "Options to offer. Each is either a word, or an object already on the workspace\n"
    "offered as a candidate: `{\"label\": \"Passkeys\", \"object_id\": \"obj_pk\"}`. Place the\n"
    "real alternatives first and offer *those* — the card names each by its label and\n"
    "lights its card on the canvas as the human considers it, they answer by selecting\n"
    "its row and continuing, and the choice comes back to you as that object's identifier.";

// States the default in words beside the "default" the schema takes from the member, so the two
// have to be changed together.
inline constexpr std::string_view allow_free_text =
    "Whether to accept a free-text answer as well as the options. Defaults to true.";

// The number decides how long the call blocks and not how long the question lives. When a wait
// ends with no answer, the question goes on standing and a later answer still reaches the agent,
// just as with 0.
inline constexpr std::string_view wait_seconds =
    "How long to wait for an answer before returning. 0 returns immediately and the\n"
    "answer reaches you later; the question stays above the human's composer either way.";

// Its presence turns the call from asking into closing, and `answer` has to come with it. Only the
// session that asked may close, so an identifier found by reading another session's question is
// refused.
inline constexpr std::string_view question =
    "A question **you** asked, by the identifier this tool gave you, that the human has\n"
    "since answered somewhere else — in the conversation you are having with them. Set it\n"
    "with `answer` to close that question. A question another session asked is not yours\n"
    "to close and is refused.";

// Means something only together with `question`. Closing sends nothing back through the workspace
// context, since the agent has already heard these words.
inline constexpr std::string_view answer =
    "What the human said, in their own words, when closing a `question`. It is recorded\n"
    "as that question's answer, under your session.";

}  // namespace ask_request

namespace ask_option {

// With no tag in the data, the JSON's own shape tells the forms apart: a string is a word and an
// object is a candidate. A third form would need a shape that neither of these can be mistaken
// for.
inline constexpr std::string_view about =
    "One option a question offers, as the tool surface takes it.\n"
    "\n"
    "Untagged, so an agent writes `\"SQLite\"` for a word and\n"
    "`{\"label\": \"Passkeys\", \"object_id\": \"obj_pk\"}` for something already on the surface. It\n"
    "mirrors the protocol's own option shape; the adapter translates rather than inventing —\n"
    "nothing here materializes an object for a plain string.";

// Describes the string form. `choice_schema` takes a title and a description for each form by its
// position in the variant and checks at compile time that the counts match, but not that a text
// belongs to its form, so the order of the two matters.
inline constexpr std::string_view label_form = "A plain option, in the human's terms.";

// Describes the record form as a whole, which `choice_schema` writes out inside the choice rather
// than as a definition of its own. The two texts below describe that record's members.
inline constexpr std::string_view candidate_form =
    "An object already on the workspace, offered as one of the alternatives.";

// The words the person reads in the row. The choice itself comes back as the object's identifier,
// so two candidates with the same label remain distinct to the agent.
inline constexpr std::string_view label = "What to call it on the card.";

// Must be an object that exists already; offering it creates nothing, and a plain word does not
// turn into an object either.
inline constexpr std::string_view object_id = "Identifier of the object you placed or read.";

}  // namespace ask_option

namespace example_request {

// Kept as a record with `props` and `state` apart, because the two reach a component by different
// ways: props are handed in, and synced state is what `useSynced` reads.
inline constexpr std::string_view about =
    "The designated example, as the agent hands it over.\n"
    "\n"
    "A shape of its own rather than a loose blob, because the library renders it as an\n"
    "instance: props, and the synced state the example wants to start from.";

// Has to fit the `Props` type of the version it is sent with. An example written for older props
// shows the component wrong in the library, as the tool's description says.
inline constexpr std::string_view props =
    "Props to render the example with, as JSON. Data, never code — the same shape an\n"
    "instance's props take.";

// The keys are those the component passes to `useSynced`; a key left out starts from the default
// given in that call. For a checklist with two items ticked it is enough to name those two.
inline constexpr std::string_view state =
    "Synced-state values the example starts from, per key, when the component reads as\n"
    "itself only part-way through: a checklist with two items already ticked says more\n"
    "than an empty one. Omit when the defaults already show it.";

}  // namespace example_request

namespace create_component_request {

// Names the kind of card and not one card; an instance has its own
// `place_component_request::label`.
inline constexpr std::string_view name =
    "What the component is called, as an author would name it: `DeployCard`, not a\n"
    "label for one appearance. The library lists it under this name.";

// Overlaps with the tool's description on purpose-built points such as the primitives, `useSynced`
// and the prop types, and refers to it for the details of the types. A change in the dialect has
// to be made in both, and in the short form given for updates. Plain `useState` works but is
// neither kept nor shared, so anything the person ticks belongs in `useSynced`.
inline constexpr std::string_view source =
    "The component's TSX source, verbatim. Write real Preact: `import { h } from\n"
    "\"preact\"`, hooks from `\"preact/hooks\"`, default-export the component function.\n"
    "Render our primitives — `stack`, `row`, `text`, `button`, `input`, `checkbox`,\n"
    "`badge`, `image`, `divider`, `code` — not DOM tags or DOM-ecosystem libraries.\n"
    "`text` draws its body as markdown; `code` draws source with its `language`\n"
    "attribute, whitespace kept, coloured — the same renderings a text or code object\n"
    "gets. `checkbox` is a real box: `checked` and `disabled` attributes, its children\n"
    "as its label, and an `onChange` whose `e.currentTarget.checked` is the new state\n"
    "— write it through `useSynced` for a list the human ticks; never a glyph inside\n"
    "a button. `text` and `badge` take a `color` attribute naming a palette colour.\n"
    "\n"
    "Declare the props in the component's own `Props` type — the default export's\n"
    "parameter type, written as a `type` alias, an `interface`, or inline. That type\n"
    "is the declaration the human's controls are read from: every primitive member\n"
    "becomes a control on the bar above a selected instance, and `readonly` withholds\n"
    "one. Arrays, objects and anything else stay yours to set. The standard library\n"
    "is ambient — nothing to import: `useSynced(key, default)` for state that should\n"
    "persist, sync between people and replay (plain `useState` stays ephemeral and\n"
    "local); `send(event, data)` to hand a structured event back to you as the agent;\n"
    "and the prop types `Color`, `Int<Min, Max>` and `Text<MaxLength>` (see the tool\n"
    "description). The sandbox is deterministic by construction: no network, no\n"
    "`Date`, no `Math.random`, no timers exist — same props and synced state always\n"
    "render the same card.";

// Without an example the library has nothing to recognise the component by. It belongs to the
// version it arrives with, which is why updates have an argument of the same name with its own
// text.
inline constexpr std::string_view example =
    "The designated example this version is shown with — ship one every time. It is\n"
    "what the human's component library renders: the grid shows each component as its\n"
    "example, and opening one runs that example live. Choose the prop-set that shows\n"
    "the component doing its job, not an empty shell.";

}  // namespace create_component_request

namespace update_component_request {

// The template's identifier and not that of a card made from it. One update reaches the instances
// on every canvas, so no instance needs to be named.
inline constexpr std::string_view template_id =
    "Identifier of the template to update, as returned when you created it.";

// The full source and not a patch: a part left out is missing from the new version. The `Props`
// type in it replaces the earlier declaration, so a member dropped there loses its control as
// well.
inline constexpr std::string_view source =
    "The new version's complete TSX source. Same dialect as creation: real Preact,\n"
    "our primitives, the ambient standard library, and the `Props` type as the\n"
    "declaration the human's controls are read from — this version's, once it ships.";

// Lifts data from the version just before into this one, for props and synced state together. It
// is needed when either changes its shape, for example when a prop `done: boolean` becomes a list
// of finished steps; a change in looks alone needs none. Without it the old data is kept but the
// card shows an error.
inline constexpr std::string_view upgrade =
    "Source of a data-upgrade function that lifts instance props and synced state\n"
    "written against the previous version into this one. Ship this WITH the edit\n"
    "whenever the props or synced-state shape changes: instances always render the\n"
    "latest version, and old data with no upgrade step degrades that instance to an\n"
    "error card (nothing is lost, but nothing renders). Omit only when the shapes\n"
    "are unchanged.";

// Told apart from the text for creation by one condition: the example has to match this version's
// props, which may no longer be those of the last one.
inline constexpr std::string_view example =
    "The designated example for this version — ship one every time, written against\n"
    "this version's props. A version with no example is a component the human's\n"
    "library can only show empty.";

}  // namespace update_component_request

namespace place_component_request {

// Names the template and not one of its versions, since an instance renders the latest.
inline constexpr std::string_view template_id = "Identifier of the template this instance renders.";

// Belongs to this one card. Two instances of the same template can carry different labels, and the
// template's `name` stays as it is.
inline constexpr std::string_view label =
    "Short human-readable label for this instance, as `workspace_show` takes one.";

// The agent has to check the shape itself: a mistake is not refused when the card is placed and
// comes to light when it is rendered. In a schema, a member that takes any JSON value has no
// "type" at all, just this description.
inline constexpr std::string_view props =
    "Props for this instance, as JSON. Data, never code — and validated against\n"
    "nothing at the door, so match the template's declared schema yourself.";

// Follows the same rule as `show_request::canvas`, so a project without a former root canvas needs
// one named here as well.
inline constexpr std::string_view canvas =
    "Identifier of the canvas to place it in; leave it out for the project's former\n"
    "root canvas when it has one, as with `workspace_show`.";

// Shares the steps of `placement` in `show.hpp` if the caller uses them: one coordinate fixes the
// position, and the other then counts as 0.
inline constexpr std::string_view x =
    "Left edge on the canvas. Leave position out unless the arrangement is itself\n"
    "the point — the workspace composes placement and can see the whole surface.";

// Refers to `x` by name, so the sentence makes sense only while both stand in the same schema.
inline constexpr std::string_view y = "Top edge on the canvas. Same advice as `x`.";

// The same sentence as in `show_request`, held as a constant of its own; a change to one does not
// reach the other.
inline constexpr std::string_view width = "Width on the canvas. Applies when you also give a position.";

// As with `width`, a height without a position says nothing, since the workspace then lays the
// card out itself.
inline constexpr std::string_view height = "Height on the canvas. Applies when you also give a position.";

// Adds to the meaning in `workspace_show` what happens to the template: it leaves once its last
// card goes, provided its cards were all temporary. One lasting card among them is enough to keep
// the kind.
inline constexpr std::string_view temporary =
    "Whether this card is for the moment, in exactly the sense `workspace_show` means\n"
    "it: it shows as visibly temporary and leaves the canvas once the human has moved\n"
    "past it, unless they touch it, which keeps it. One further thing is true of\n"
    "components — a template whose cards were all temporary leaves with the last of\n"
    "them, so inventing a kind of card for one moment costs the human nothing to tidy\n"
    "up. Mark a placement `temporary` whenever the card is for this moment; leave it out\n"
    "when you mean the human to keep the *kind* of card, not just this one.";

}  // namespace place_component_request

// ---------------------------------------------------------------------------
// The sentences of the tool set's refusals and answers.

inline constexpr std::string_view undeserializable = "failed to deserialize parameters: {}";
// Has no place for a value, so the message does not say which name was asked for.
inline constexpr std::string_view tool_not_found = "tool not found";
// Pattern for a refusal by the host, with the host's reason in its one place. `host_error` pairs
// it with -32602, the code of a tool's own refusal, because in both cases the request has to
// change before it can succeed.
inline constexpr std::string_view host_refused = "the workspace refused this: {}";
// Paired by `host_error` with -32603, as nothing is wrong with the arguments. It also stands for a
// host whose answer could not be read, and it tells the agent to go on with its work rather than
// try again.
inline constexpr std::string_view host_away = "the workspace host is not reachable ({}); continue without it";

// After a successful call, the person's intents follow this note ({} is the
// host's rendering of them).
inline constexpr std::string_view after_call_note =
    "The human acted on the shared workspace since your last call. Take it into account.\n\n{}";

// workspace_show and the functions it shares.
inline constexpr std::string_view file_needs_path = "a file needs `path`";
// An image takes its bytes from a path, so without one there is nothing to copy. The schema cannot
// express that `path` depends on `kind`, which leaves the rule to this sentence and the two beside
// it.
inline constexpr std::string_view image_needs_path = "an image needs `path`";
// The same kind of rule for `miniapp`: `html` is optional in the schema's eyes because the other
// kinds have no use for it.
inline constexpr std::string_view miniapp_needs_html = "a mini app needs `html`";
// The refusal of `default_canvas` when the argument is absent and the project has no former root
// canvas. It names both ways out: read to find a canvas, or show one first.
inline constexpr std::string_view no_default_canvas =
    "this project has no default canvas; name `canvas` — call workspace_read for the canvases that exist, or "
    "show a `canvas` first";
// Two places: the word that was given, then the words that are accepted. Filling the second from
// `word_list` keeps it in step with the enum, which the list in `show_request::form` is not.
inline constexpr std::string_view not_a_form = "`{}` is not a form a text can take; use one of {}";
// Takes the identifier that was not found. It has its own wording beside `no_object` because the
// object missing here is the other end of a relation, not the target of the call.
inline constexpr std::string_view nothing_to_relate_to =
    "no object {} on the workspace to relate to; call workspace_read for the identifiers that exist";
// Filled by `word` in the order value, field, accepted words. The value and the field are both
// strings, so swapping them compiles and gives a wrong sentence. `word_list` returns a temporary
// string, which lives until the call to `filled` ends, and that is long enough as the result is a
// string of its own.
inline constexpr std::string_view not_a_connection_word = "`{}` is not a {} a connection can have; use one of {}";
// Shares its name with the function in `show.hpp` that answers with this refusal; the namespace
// `texts` keeps them apart, so the constant has to be named with it. The one place takes the word
// that was given, and the six kinds are fixed text that a new kind must be added to.
inline constexpr std::string_view unknown_kind =
    "`{}` is not a kind this workspace can show, so an object of it would be a card with nothing on it. Use "
    "`text` for a body of markdown, `code` for source or a command and what it printed, `file` for a file on "
    "disk shown live, `image` for a picture, `miniapp` for an interactive page, or `canvas` for a place to put "
    "related things in. For a table, a chart or anything the human is meant to press, define a component "
    "instead.";
// Raised by `absolute_path` before anything is read: with no directory to start from, a relative
// path cannot be turned into the absolute one that the record keeps.
inline constexpr std::string_view relative_without_directory =
    "`{}` is relative and this session has no working directory to resolve it against; give an absolute path";
// Two places: the path, then the reason. Refusing here keeps a card from being recorded that would
// show nothing from its first moment; a file that goes away later is a different case, which the
// card itself reports.
inline constexpr std::string_view cannot_be_read =
    "`{}` cannot be read: {}. The file is shown live from disk, so a path that cannot be read now would be a "
    "card that draws nothing.";
// Three places: the heading, the file, and the headings the file does have. The last is what lets
// the agent correct the call without reading the file.
inline constexpr std::string_view no_such_heading = "no heading `{}` in `{}` — it has: {}";
// Takes the heading and the file, two values and not three. It is a sentence of its own because
// `no_such_heading` would end in an empty list, and the useful advice here is to leave `anchor`
// out.
inline constexpr std::string_view no_headings =
    "no heading `{}` in `{}` — it has no headings, so show the whole file by leaving `anchor` out";

// workspace_update, and the tools that read one object.
inline constexpr std::string_view no_object = "no object {} on the workspace";
// A fixed sentence that does not name the object, unlike its neighbours.
inline constexpr std::string_view no_readable_content = "object has no readable content";
// The second place takes the cause. This is for content that is there but could not be read,
// whereas `no_readable_content` is for an object that has none to give.
inline constexpr std::string_view unreadable_content = "could not read {}: {}";
// Sends the agent through the right order: read, take the revision, then update with it. It is
// about a revision that was not passed; one that is out of date is a different refusal.
inline constexpr std::string_view pass_version =
    "read this document's revision with workspace_read and pass version before replacing its text";
// Both accepted words are part of the sentence, so a third would have to be added here and in
// `layout_request::overlap`.
inline constexpr std::string_view not_an_overlap = "overlap is `allowed` or `refused`, not `{}`";
// The field comes first and the value last: a `width` of 0 reads "width is a size in world units
// above zero, not 0". The number has to be turned into text first, because `filled` takes strings
// only.
inline constexpr std::string_view not_a_size = "{} is a size in world units above zero, not {}";
// An answer and not a refusal: it belongs in a `ToolResult` and never with an error code.
inline constexpr std::string_view updated = "updated {}";

// workspace_arrange and workspace_group. `not_placed` takes `in_canvas`
// filled with the canvas, or nothing, in its second place.
inline constexpr std::string_view not_placed = "{} is not currently placed{}, so there is nothing to {}";
// The leading space belongs to it, as `not_placed` has none before its second place. It is filled
// first and the result handed on as one value: " in cnv_a" gives "obj_pk is not currently placed
// in cnv_a, so there is nothing to move", and with nothing there the comma follows "placed"
// directly.
inline constexpr std::string_view in_canvas = " in {}";
// Four places: the object, the number of canvases, their list, and the verb of the act, as in
// "obj_pk appears in 2 canvases (cnv_a, cnv_b); pass canvas_id to say which one to move". The
// plural is fixed, so the sentence fits two or more.
inline constexpr std::string_view several_appearances =
    "{} appears in {} canvases ({}); pass canvas_id to say which one to {}";
// Takes the object and then the canvas, because a lock belongs to one appearance. No argument gets
// past it, so the sentence points to the person rather than to another way of calling.
inline constexpr std::string_view locked =
    "{} is locked where it stands in {}; a lock is the human's, and only they can lift it — ask them rather than "
    "moving it";
// Also names `group_id`, since a call with no objects at all may have been meant to undo a group.
inline constexpr std::string_view group_needs_two =
    "a group unites two or more objects; pass at least two object_ids, or group_id to undo a group";
// The two arguments ask for opposite acts, so a call with both is refused instead of one being
// given precedence.
inline constexpr std::string_view group_or_ungroup = "pass object_ids to make a group or group_id to undo one, not both";

// workspace_ask.
inline constexpr std::string_view closing_needs_answer =
    "closing a question needs `answer` as well: what the human said, in their own words";
// For a call with neither a `prompt` nor a question to close. It names both uses, because such a
// call does not show which one was meant.
inline constexpr std::string_view ask_needs_prompt =
    "workspace_ask needs `prompt` to ask a question, or `question` and `answer` to close one you asked";
// The text for a question that has no answer yet. This is a success: an agent that took it for a
// failure and asked again would leave two questions standing.
inline constexpr std::string_view question_stands =
    "the question stands above the human's composer in their conversation with you; the answer reaches you as "
    "workspace context when they give it";
// Confirms a close. No further answer will follow for this question, in contrast to
// `question_stands`, which promises one.
inline constexpr std::string_view question_closed =
    "the human's words are recorded as this question's answer and it is no longer waiting";

// The component tools.
inline constexpr std::string_view not_a_template = "{} is not a component template";

}  // namespace corvane::mcp_tools::tools::texts
