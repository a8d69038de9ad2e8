// Validation of one operation against a state: the rules of each operation
// in their fixed order; the first rule broken is the answer.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/json/json.hpp"
#include "corvane/reducer/error.hpp"
#include "corvane/reducer/state.hpp"
#include "checks.hpp"

namespace corvane::reducer {
namespace {

namespace ops = protocol::ops;
using protocol::CanvasContent;
using protocol::ComponentInstanceContent;
using protocol::ComponentTemplateContent;
using protocol::FolderContent;
using protocol::Geometry;
using protocol::GroupContent;
using protocol::InkContent;
using protocol::MachineId;
using protocol::TextContent;
using E = ReducerError;

// The largest compact JSON text one synced-state value may take, in bytes.
constexpr std::size_t kStateValueCap = 16384;

// The reasons `validate_angle` puts into its error when a kind that cannot turn arrives with a
// rotation.
constexpr std::string_view kUprightInk = "a mark is its points, and there is no box to turn";
constexpr std::string_view kUprightSurface =
    "what it shows inside is a surface of its own, with hit-testing of its own";

using checks::fail;
using checks::join;
using checks::ok;

std::string number(std::uint64_t n) { return std::to_string(n); }

template <class C>
bool holds(const ObjectContent& content) {
  return content.holds<C>();
}

// The kinds that may stand in a folder or at the project's top level. `validate_seat` takes this
// answer as a flag, because the object may not be in the state yet.
bool structural(const ObjectContent& content) {
  return holds<CanvasContent>(content) || holds<FolderContent>(content);
}

// Returns a reference into the object, so it is good only while the object is.
const std::string& kind_of(const WorkspaceObject& object) { return object.kind.text(); }

// True when the text holds nothing but Unicode white space (or nothing).
// Bytes that are not well-formed UTF-8 count as text.
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    char32_t code = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      // The masks drop the length marker and keep the payload bits of the lead byte.
      code = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      length = 3;
    } else {
      return false;  // four-byte sequences hold no white space; stray bytes are text
    }
    // A sequence cut off by the end of the text counts as text, and this test keeps the loop below
    // from reading past the end.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For C2 A0 the lead leaves 0x02, shifted to 0x80, and
      // A0 adds 0x20, which gives U+00A0, a no-break space.
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The same characters that `trimmed` strips in state.cpp. The two lists need to change
    // together, or a name could pass here and then trim to nothing.
    const bool white = (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 ||
                       code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
                       code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
                       code == 0x3000;
    if (!white) return false;
    i += length;
  }
  // Empty text skips the loop and lands here, so the callers need no separate test for it.
  return true;
}

// ---- Numbers and free values that must read back ----
//
// A number that is not finite has no JSON form (it would be written as null
// and the record could not be read back), and a free JSON value nested too
// deep could not be read back once the records around it add their levels.
// Such values are refused where they enter: no reader makes them, so they
// can only come from code that computed them.

// Free JSON values (mini-app state, component props and state) nest at most
// this deep, which leaves the records that carry them room within the JSON
// kit's nesting limit.
constexpr std::size_t kValueDepth = 64;

bool finite(const Geometry& g) {
  return std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.width) && std::isfinite(g.height) &&
         std::isfinite(g.rotation);
}

// An absent number has nothing to write, so it passes. Plain doubles also reach this overload by
// conversion.
bool finite(const std::optional<double>& d) { return !d || std::isfinite(*d); }

// Every number finite and no array or object deeper than kValueDepth.
bool sound(const json::Value& value) {
  // Walks with its own stack instead of recursing, so a very deep value costs heap memory and
  // cannot exhaust the call stack. The outermost value has depth 1.
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (at->is_double() && !std::isfinite(at->as_double())) return false;
    // Scalars leave before the depth test, so only arrays and objects count. Sixty-four nested
    // arrays around a number pass, with the number at depth 65; a sixty-fifth array is refused.
    if (!at->is_array() && !at->is_object()) continue;
    if (depth > kValueDepth) return false;
    if (at->is_array()) {
      for (const json::Value& item : at->as_array()) pending.emplace_back(&item, depth + 1);
    } else {
      for (const auto& [key, item] : at->as_object()) pending.emplace_back(&item, depth + 1);
    }
  }
  return true;
}

// What of the content cannot be written and read back, or none.
std::optional<std::string_view> unsound(const ObjectContent& content) {
  // Looks at those kinds that hold floating-point numbers or free JSON and returns a phrase that
  // `unwritable` sets into its message. A kind that gains such a field needs a branch here, or its
  // bad values go through.
  if (const auto* canvas = content.get_if<CanvasContent>()) {
    if (canvas->layout && !(finite(canvas->layout->width) && finite(canvas->layout->height) &&
                            finite(canvas->layout->cell))) {
      return "a canvas layout";
    }
  } else if (const auto* ink = content.get_if<InkContent>()) {
    if (!std::isfinite(ink->width)) return "a stroke width";
  } else if (const auto* relation = content.get_if<protocol::RelationContent>()) {
    if (!finite(relation->elbow_mid)) return "a connection bend";
  } else if (const auto* note = content.get_if<protocol::AnnotationContent>()) {
    if (note->region && !(std::isfinite(note->region->x) && std::isfinite(note->region->y) &&
                          std::isfinite(note->region->width) && std::isfinite(note->region->height))) {
      return "an annotation region";
    }
  } else if (const auto* app = content.get_if<protocol::MiniAppContent>()) {
    if (app->state && !sound(*app->state)) return "a state value";
  } else if (const auto* instance = content.get_if<ComponentInstanceContent>()) {
    if (!sound(instance->props)) return "a props value";
    // Each entry is measured on its own from depth 1; the map around them does not count towards
    // the limit.
    for (const auto& [key, value] : instance->state) {
      if (!sound(value)) return "a state value";
    }
  } else if (const auto* shipped = content.get_if<ComponentTemplateContent>()) {
    // Goes through the whole version list, so a bad schema in an early version is found as well as
    // one in the latest. Versions without a schema are skipped.
    for (const auto& version : shipped->versions) {
      if (version.props_schema && !sound(*version.props_schema)) return "a props schema";
    }
  }
  return std::nullopt;
}

// The 64 in the message is written out by hand and has to follow `kValueDepth` if that changes.
std::unexpected<ReducerError> unwritable(const std::string& id, std::string_view what) {
  return fail(E::Containment{join(id, " carries ", what,
                                  " that cannot be written and read back: a number that is not finite, "
                                  "or a value nested deeper than 64 levels")});
}

// The numbers and free values an operation brings into the state.
struct Writable {
  // An absent geometry passes here; whether one is needed is decided by `validate_seat`.
  static Checked geometry(const PlacementId& id, const std::optional<Geometry>& geometry) {
    if (geometry && !finite(*geometry)) return unwritable(id.text(), "a geometry");
    return ok();
  }
  static Checked content(const ObjectId& id, const ObjectContent& content) {
    if (auto what = unsound(content)) return unwritable(id.text(), *what);
    return ok();
  }

  Checked operator()(const ops::CreateObject& op) const {
    // Content is checked before the placement, so when both are bad the answer names the object
    // and not its placement.
    if (auto checked = content(op.id, op.content); !checked) return checked;
    return op.placement ? geometry(op.placement->id, op.placement->geometry) : ok();
  }
  Checked operator()(const ops::UpdateObject& op) const { return content(op.id, op.content); }
  Checked operator()(const ops::PlaceObject& op) const { return geometry(op.id, op.geometry); }
  Checked operator()(const ops::MovePlacement& op) const { return geometry(op.id, op.geometry); }
  Checked operator()(const ops::CreateRelation& op) const {
    if (!finite(op.elbow_mid)) return unwritable(op.id.text(), "a connection bend");
    return ok();
  }
  Checked operator()(const ops::SetMiniAppState& op) const {
    if (!sound(op.state)) return unwritable(op.id.text(), "a state value");
    return ok();
  }
  Checked operator()(const ops::SetComponentState& op) const {
    // An operation without a value brings nothing into the state that would have to read back.
    if (op.value && !sound(*op.value)) return unwritable(op.id.text(), "a state value");
    return ok();
  }
  Checked operator()(const ops::MoveComponentTemplateGlobal& op) const {
    // Wrapping the template as object content sends its versions through the same schema scan as a
    // created template.
    return content(op.id, ObjectContent(op.template_));
  }
  Checked operator()(const ops::MoveCanvasIntoProject& op) const {
    // Arriving records were made elsewhere, so their contents and geometries get the same scan as
    // local ones. The first bad record ends it, objects before placements.
    for (const WorkspaceObject& object : op.records.objects) {
      if (auto checked = content(object.id, object.content); !checked) return checked;
    }
    for (const Placement& placement : op.records.placements) {
      if (auto checked = geometry(placement.id, placement.geometry); !checked) return checked;
    }
    return ok();
  }
  Checked operator()(const ops::CreateStroke& op) const {
    // The width is the one plain number tested here; the points travel encoded and are tried by
    // `validate_points`.
    if (!std::isfinite(op.stroke.stroke.width)) return unwritable(op.stroke.id.text(), "a stroke width");
    return ok();
  }
  // Catches the operations not listed above. A new operation that carries a number or free JSON
  // compiles without an overload of its own and would pass unchecked, so it needs one added.
  Checked operator()(const auto&) const { return ok(); }
};

// ---- Shared rules ----

class Rules {
 public:
  explicit Rules(const WorkspaceState& state) : state_(state) {}

  // Null for an unknown id. The pointer is borrowed from the state and serves for the length of
  // one check.
  const WorkspaceObject* object(const ObjectId& id) const { return state_.objects.find(id); }

  // A placement kept with a departed subtree keeps its id: placing its
  // canvas again would drop it for the one that took the id, and the object
  // it shows would lose that appearance for good.
  bool placement_taken(const PlacementId& id) const {
    // Both places must be asked: an id can be absent from the live placements and still be held by
    // a subtree that may come back.
    return state_.placements.contains(id) || state_.departed_holds(id);
  }

  Checked require_object(const ObjectId& id) const {
    if (!state_.objects.contains(id)) return fail(E::UnknownObject{id.text()});
    return ok();
  }

  Checked require_binding(const BindingId& id) const {
    if (!state_.bindings.contains(id)) return fail(E::UnknownBinding{id.text()});
    return ok();
  }

  // Where a placement may stand, and whether it needs a position there.
  // A container that is no canvas or folder passes; the batch check refuses it.
  Checked validate_seat(const PlacementId& id, const std::optional<ObjectId>& container,
                        const std::optional<Geometry>& geometry, bool is_structural) const {
    // A canvas is a surface and needs a geometry; a folder and the top level are lists, which
    // refuse one and take only structural objects. The caller passes `is_structural` because the
    // object may be new or belong to another project.
    if (container) {
      const WorkspaceObject* holder = object(*container);
      const bool folder = holder != nullptr && holds<FolderContent>(holder->content);
      const bool canvas = holder != nullptr && holds<CanvasContent>(holder->content);
      // With a geometry, a folder is the one container refused. An unknown holder also gets
      // through here, as the batch check deals with it.
      if (geometry) {
        if (folder) {
          return fail(E::Containment{join(id.text(), " carries geometry in folder ", container->text(),
                                          ", which is a list and not a surface")});
        }
        return ok();
      }
      // Has an error of its own, apart from the containment ones: the container is right and just
      // the position is missing.
      if (canvas) return fail(E::UnresolvedGeometry{id.text()});
      if (folder && !is_structural) {
        return fail(E::Containment{join(id.text(), " would stand in folder ", container->text(),
                                        ", which holds canvases and folders and nothing else")});
      }
      // Reached by a structural object in a folder, and by a container that is missing or of
      // another kind.
      return ok();
    }
    if (geometry) {
      return fail(E::Containment{join(id.text(),
                                      " carries geometry at the project's top level, which is a "
                                      "list and not a surface")});
    }
    // The top level follows the folder's rule: no geometry, and canvases or folders only.
    if (is_structural) return ok();
    return fail(E::Containment{join(id.text(),
                                    " would stand at the project's top level, which holds "
                                    "canvases and folders and nothing else")});
  }

  // Ink, canvases and mini apps never turn. A rotation that is not a number
  // counts as turned.
  static Checked validate_angle(const PlacementId& id, const ObjectContent& content,
                                const std::optional<Geometry>& geometry) {
    // The comparison is exact, so a full turn of 360 still counts as turned, while 0 and negative
    // zero pass.
    if (!geometry || geometry->rotation == 0) return ok();
    std::string_view what;
    if (holds<InkContent>(content)) {
      what = kUprightInk;
    } else if (holds<CanvasContent>(content) || holds<protocol::MiniAppContent>(content)) {
      what = kUprightSurface;
    } else {
      // Other kinds may stand at an angle, so their rotation is accepted as it is.
      return ok();
    }
    return fail(E::Upright{id.text(), content.kind().text(), std::string(what)});
  }

  // Lets content of other kinds pass, so create and update can call it without looking at the kind
  // first.
  static Checked validate_ink(const ObjectId& id, const ObjectContent& content) {
    const auto* ink = content.get_if<InkContent>();
    if (ink == nullptr) return ok();
    return validate_points(id, *ink);
  }

  // A text's document is valid as it enters, so that one nested too deep
  // to be read back never does.
  static Checked validate_document(const ObjectContent& content) {
    const auto* text = content.get_if<TextContent>();
    if (text == nullptr) return ok();
    if (auto valid = text->document().validate(); !valid) {
      return fail(E::Document{std::string(valid.error().message())});
    }
    return ok();
  }

  static Checked validate_points(const ObjectId& id, const InkContent& ink) {
    // The decoded points are thrown away; what matters is that decoding succeeds. On failure the
    // decoder's own message goes into the error.
    auto points = ink_codec::decode(ink.points);
    if (!points) return fail(E::BadStroke{id.text(), points.error().message()});
    return ok();
  }

  // The local ends of a relation exist; ends in another project are not
  // looked up.
  Checked validate_ends(const protocol::RelationContent& relation) const {
    if (!relation.from_project) {
      if (auto checked = require_object(relation.from); !checked) return checked;
    }
    if (!relation.to_project) {
      if (auto checked = require_object(relation.to); !checked) return checked;
    }
    return ok();
  }

  // Takes the name and placement as flags because they belong to the operation, not to the
  // content. A relation that is both placed and named is answered for its placement, since that
  // test comes first.
  Checked validate_relation(const ObjectId& id, bool named, const ObjectContent& content,
                            bool placed) const {
    const auto* relation = content.get_if<protocol::RelationContent>();
    if (relation == nullptr) return ok();
    if (placed) return fail(E::Relation{id.text(), "a connection is not placed; it is drawn between its ends"});
    if (named) return fail(E::Relation{id.text(), "a connection has no name"});
    return validate_ends(*relation);
  }

  // An instance names its template by id and version. Each way this can fail gives a component
  // error that names the instance, so a missing template is not reported as a plain unknown
  // object.
  Checked require_template_era(const ObjectId& instance, const ObjectId& template_id,
                               std::uint32_t version) const {
    const WorkspaceObject* found = object(template_id);
    if (found == nullptr) {
      return fail(E::Component{join("instance ", instance.text(), " names template ",
                                    template_id.text(), ", which does not exist")});
    }
    const auto* shipped = found->content.get_if<ComponentTemplateContent>();
    if (shipped == nullptr) {
      return fail(E::Component{join("instance ", instance.text(), " names ", template_id.text(),
                                    " as its template, which is a ", kind_of(*found))});
    }
    const std::size_t count = shipped->versions.size();
    // Versions count from 1: with three recorded, 1 to 3 pass and 0 and 4 are refused. Updates
    // cannot shorten the list, so a version accepted here stays in range through them.
    if (version < 1 || version > count) {
      return fail(E::Component{join("instance ", instance.text(), " names version ",
                                    number(version), " of ", template_id.text(), ", which has ",
                                    number(count))});
    }
    return ok();
  }

  // The object exists and holds content of kind `C`, else it is the wrong kind.
  template <class C>
  Checked require_kind(const ObjectId& id, std::string_view expected) const {
    // Keeps two failures apart: an unknown id, and an object of another kind, whose error carries
    // both the kind found and the one expected.
    const WorkspaceObject* found = object(id);
    if (found == nullptr) return fail(E::UnknownObject{id.text()});
    if (!holds<C>(found->content)) {
      return fail(E::WrongKind{.id = id.text(), .found = kind_of(*found), .expected = expected});
    }
    return ok();
  }

  // ---- Per operation, in declaration order ----

  Checked operator()(const ops::EditText& op) const {
    const WorkspaceObject* target = object(op.id);
    if (target == nullptr) return fail(E::UnknownObject{op.id.text()});
    // The edits were written against one revision of the object. With the object at 7 and a base
    // of 6 they could land on text the writer has not seen, so they are refused. This comes before
    // the kind test, so a stale edit to something that is not a text reports the revision.
    if (target->version != op.base_version) {
      return fail(E::Document{join(op.id.text(), " is at revision ", number(target->version),
                                   ", expected ", number(op.base_version),
                                   "; keep your draft and read the current revision")});
    }
    const auto* text = target->content.get_if<TextContent>();
    if (text == nullptr) return fail(E::KindLocked{op.id.text()});
    if (op.group.empty()) return fail(E::Document{"an edit must name its gesture"});
    const std::span<const richtext::TextEdit> edits(op.edits);
    // A trial run: the edits are applied to the text's document and the result is dropped, so an
    // edit that does not fit is found before the state changes. Text without a stored `doc` is
    // tried on what `document()` yields.
    auto edited = text->doc ? text->doc->edited(edits) : text->document().edited(edits);
    if (!edited) return fail(E::Document{std::string(edited.error().message())});
    return ok();
  }

  Checked operator()(const ops::CreateObject& op) const {
    // The id is tested first, so a repeated create gets this answer whatever else is wrong with
    // it.
    if (state_.objects.contains(op.id)) return fail(E::AlreadyExists{op.id.text()});
    if (auto checked = validate_relation(op.id, !op.label.empty(), op.content, op.placement.has_value());
        !checked) {
      return checked;
    }
    if (const auto* shipped = op.content.get_if<ComponentTemplateContent>()) {
      if (shipped->versions.empty()) {
        return fail(E::Component{join("template ", op.id.text(),
                                      " declares no versions; a template ships at least one")});
      }
    } else if (const auto* instance = op.content.get_if<ComponentInstanceContent>()) {
      // The template has to be in the state already, so an operation that creates it must be
      // applied before this one is checked.
      if (auto checked = require_template_era(op.id, instance->template_, instance->version); !checked) {
        return checked;
      }
    } else if (const auto* note = op.content.get_if<protocol::AnnotationContent>()) {
      // The new object's own id is known to be free at this point, so an annotation that targets
      // itself is refused here too.
      if (!state_.objects.contains(note->target)) return fail(E::UnknownObject{note->target.text()});
    } else if (holds<GroupContent>(op.content)) {
      if (op.placement) {
        return fail(E::Group{op.id.text(), "a group is not placed; it is what its members point at"});
      }
      if (!op.label.empty()) return fail(E::Group{op.id.text(), "a group has no name"});
    }
    // Ink and text are decoded whether or not the object is placed; the rules after them concern
    // the placement alone.
    if (auto checked = validate_ink(op.id, op.content); !checked) return checked;
    if (auto checked = validate_document(op.content); !checked) return checked;
    // An object may be created with no appearance; the seat and angle rules then have nothing to
    // judge.
    if (!op.placement) return ok();
    const protocol::PlacementRequest& request = *op.placement;
    if (placement_taken(request.id)) return fail(E::AlreadyExists{request.id.text()});
    // The kind is taken from the content in the operation, since the object is not in the state
    // yet.
    if (auto checked = validate_seat(request.id, request.container, request.geometry, structural(op.content));
        !checked) {
      return checked;
    }
    return validate_angle(request.id, op.content, request.geometry);
  }

  Checked operator()(const ops::UpdateObject& op) const {
    const WorkspaceObject* target = object(op.id);
    if (target == nullptr) return fail(E::UnknownObject{op.id.text()});
    // Several rules below depend on what is recorded now rather than on what arrives, so both
    // contents are needed. Existing content decides what is locked; new content must be valid in
    // itself.
    const ObjectContent& present = target->content;

    // Concerns texts whose stored document has block ids. Replacing such a document here would
    // bypass the revision test of `EditText`, so the update must bring back the same content and
    // ids and may change what surrounds them.
    if (const auto* text = present.get_if<TextContent>();
        text != nullptr && text->doc && !text->doc->block_ids.empty()) {
      if (!checks::keeps_addressed_blocks(*text->doc, op.content)) {
        return fail(E::Document{
            "an addressed document requires edit_text with its read revision; update_object may "
            "change its label or paper only"});
      }
    }

    if (const auto* ink = present.get_if<InkContent>()) {
      const auto* next = op.content.get_if<InkContent>();
      // Locks the points and the pressure flag. The stroke width is not compared, so an update may
      // still change it.
      if (next == nullptr || next->points != ink->points || next->pressure_real != ink->pressure_real) {
        return fail(E::Immutable{op.id.text(), "a mark's points are not editable"});
      }
      // Tests whether a label is present, so even an empty one is refused. The rule for relations
      // below differs: it lets an empty label through.
      if (op.label) return fail(E::Immutable{op.id.text(), "a mark on a surface has no name"});
    }

    if (auto checked = validate_ink(op.id, op.content); !checked) return checked;
    if (auto checked = validate_document(op.content); !checked) return checked;

    if (holds<protocol::RelationContent>(present)) {
      if (op.label && !op.label->empty()) {
        return fail(E::Relation{op.id.text(), "a connection has no name"});
      }
      // New content that is not a relation skips the end check and is refused by the family test
      // below.
      if (const auto* next = op.content.get_if<protocol::RelationContent>()) {
        if (auto checked = validate_ends(*next); !checked) return checked;
      }
    }

    // Kinds outside the families share an empty answer and may replace one another, such as a text
    // becoming a file. Kinds with a family must keep it.
    if (content_family(present) != content_family(op.content)) return fail(E::KindLocked{op.id.text()});

    if (const auto* next = op.content.get_if<ComponentTemplateContent>()) {
      const auto* recorded = present.get_if<ComponentTemplateContent>();
      // The recorded versions must be a prefix of the new ones. With v1, v2 recorded, v1, v2, v3
      // passes, while v1 alone or v1, v3 is refused. The size test has to come first, because
      // `std::equal` reads as many elements from `next` as are recorded.
      const bool appended =
          recorded == nullptr ||
          (next->versions.size() >= recorded->versions.size() &&
           std::equal(recorded->versions.begin(), recorded->versions.end(), next->versions.begin()));
      if (!appended) {
        return fail(E::Component{join("template ", op.id.text(),
                                      " rewrites a recorded version; versions are append-only")});
      }
    }

    if (const auto* next = op.content.get_if<ComponentInstanceContent>()) {
      // An instance may switch version or template on update, so the new pair is looked up as it
      // is on creation.
      return require_template_era(op.id, next->template_, next->version);
    }
    return ok();
  }

  Checked operator()(const ops::DeleteObject& op) const {
    const WorkspaceObject* target = object(op.id);
    if (target == nullptr) return fail(E::UnknownObject{op.id.text()});
    // Objects that are neither canvas nor folder hold no placements to protect, so they can be
    // deleted from wherever they appear.
    if (!structural(target->content)) return ok();
    // Strokes drawn on a canvas go with it; anything else keeps it standing.
    for (const Shared<Placement>& inside : state_.placements.in(op.id)) {
      const WorkspaceObject* shown = object(inside->object);
      // A placement whose object is not in this state, such as one from another project, also
      // keeps the container standing: what it shows cannot be told to be ink.
      if (shown == nullptr || !holds<InkContent>(shown->content)) {
        return fail(E::CanvasNotEmpty{op.id.text()});
      }
    }
    return ok();
  }

  Checked operator()(const ops::PlaceObject& op) const {
    if (placement_taken(op.id)) return fail(E::AlreadyExists{op.id.text()});
    // The kind of a foreign object cannot be read, so it is passed as structural. It may then
    // stand in a folder or at the top level, and on a canvas it still needs a geometry. Its angle
    // is not judged, for the same reason.
    if (op.object_project && *op.object_project != state_.project) {
      // Another project's object is not looked up here; only where it stands.
      return validate_seat(op.id, op.container, op.geometry, true);
    }
    const WorkspaceObject* shown = object(op.object);
    if (shown != nullptr) {
      if (holds<protocol::RelationContent>(shown->content)) {
        return fail(E::Relation{op.object.text(), "a connection is not placed; it is drawn between its ends"});
      }
      if (holds<GroupContent>(shown->content)) {
        return fail(E::Group{op.object.text(), "a group is not placed; it is what its members point at"});
      }
      // A stroke kept with a departed subtree is still in its place: it comes
      // back there with its canvas.
      if (holds<InkContent>(shown->content) &&
          (state_.placements.appearances(op.object) > 0 || state_.waits_in_departed(op.object))) {
        return fail(E::Immutable{op.object.text(), "a mark is in one place, and this one is already placed"});
      }
    }
    if (shown == nullptr) return fail(E::UnknownObject{op.object.text()});
    // The object is known from here on, so its real kind decides where it may stand and whether it
    // may be turned.
    if (auto checked = validate_seat(op.id, op.container, op.geometry, structural(shown->content)); !checked) {
      return checked;
    }
    return validate_angle(op.id, shown->content, op.geometry);
  }

  // The one rule set of moving, removing and pinning a placement.
  enum class Gesture { move, remove, pin };

  // Rules come in a fixed order: the kind shown, then the lock, then the container, then the
  // angle. A locked mark asked to move is therefore answered as immutable, and unlocking is not
  // suggested. Pinning passes once the placement exists.
  Checked placement_rules(const PlacementId& id, Gesture gesture,
                          const std::optional<Geometry>& geometry) const {
    const Placement* placement = state_.placements.get(id);
    if (placement == nullptr) return fail(E::UnknownPlacement{id.text()});
    const WorkspaceObject* shown = object(placement->object);
    const bool ink = shown != nullptr && holds<InkContent>(shown->content);
    if (ink && gesture == Gesture::move) return fail(E::Immutable{id.text(), "a mark does not move"});
    if (ink && gesture == Gesture::remove) {
      return fail(E::Immutable{id.text(), "erasing is how a mark leaves"});
    }
    if (gesture == Gesture::move && shown != nullptr && holds<protocol::RelationContent>(shown->content)) {
      return fail(E::Relation{id.text(), "a connection has no placement to move"});
    }
    // A lock stops moving and removing but not pinning, which leaves the appearance where it is.
    if (placement->locked) {
      if (gesture == Gesture::move) {
        return fail(E::Locked{id.text(), "a locked appearance stays where it stands; unlock it first"});
      }
      if (gesture == Gesture::remove) {
        return fail(E::Locked{id.text(), "a locked appearance is not removed; unlock it first"});
      }
      return ok();
    }
    if (gesture != Gesture::move) return ok();
    // The top level and folders keep an order but no positions, so there a move has no meaning;
    // `MoveSeat` changes the order in such a list.
    if (!placement->container || state_.is_folder(*placement->container)) {
      return fail(E::Containment{join(id.text(), " stands in ", state_.list_name(placement->container),
                                      ", which is a list and has nowhere to move to")});
    }
    // The placement may show another project's object, whose kind is not known here, so no angle
    // rule can be applied.
    if (shown == nullptr) return ok();
    return validate_angle(id, shown->content, geometry);
  }

  Checked operator()(const ops::MovePlacement& op) const {
    return placement_rules(op.id, Gesture::move, op.geometry);
  }
  Checked operator()(const ops::RemovePlacement& op) const {
    return placement_rules(op.id, Gesture::remove, std::nullopt);
  }

  Checked operator()(const ops::EndCanvasAppearance& op) const {
    const WorkspaceObject* target = object(op.id);
    if (target == nullptr) return fail(E::UnknownObject{op.id.text()});
    if (!structural(target->content)) {
      return fail(E::WrongKind{.id = op.id.text(), .found = kind_of(*target), .expected = "canvas"});
    }
    // The operation names the canvas and not a placement, so it is clear only when there is
    // exactly one. None gives its own error, one passes, and with two or more the caller has to
    // remove a particular placement.
    const std::uint32_t count = state_.placements.appearances(op.id);
    if (count == 0) return fail(E::NoAppearance{op.id.text()});
    if (count > 1) {
      // Folders are accepted here as well as canvases, so the message picks its word from the
      // content.
      const std::string_view word = holds<FolderContent>(target->content) ? "folder" : "canvas";
      return fail(E::Containment{join(word, " ", op.id.text(), " appears in ", number(count),
                                      " canvases; remove the placement you mean rather than ending the ",
                                      word)});
    }
    return ok();
  }

  Checked operator()(const ops::PinPlacement& op) const {
    return placement_rules(op.id, Gesture::pin, std::nullopt);
  }

  Checked operator()(const ops::LockPlacement& op) const {
    // The current lock is not looked at, so locking a locked placement again passes.
    if (!state_.placements.contains(op.id)) return fail(E::UnknownPlacement{op.id.text()});
    return ok();
  }

  Checked operator()(const ops::GroupPlacements& op) const {
    // The group id may be unused or belong to an existing group. An id held by an object of
    // another kind is refused, since the group could not take it over.
    if (const WorkspaceObject* named = object(op.group);
        named != nullptr && !holds<GroupContent>(named->content)) {
      return fail(E::AlreadyExists{op.group.text()});
    }
    if (op.members.size() < 2) {
      return fail(E::Group{op.group.text(), join("a group unites two or more appearances, and this names ",
                                                 number(op.members.size()))});
    }
    // Catches a member named twice, which the count above cannot: a, a has size two but unites one
    // appearance.
    std::set<PlacementId> seen;
    for (const PlacementId& member : op.members) {
      if (!state_.placements.contains(member)) return fail(E::UnknownPlacement{member.text()});
      if (!seen.insert(member).second) {
        return fail(E::Group{op.group.text(), join(member.text(), " is named twice")});
      }
    }
    return ok();
  }

  Checked operator()(const ops::Ungroup& op) const {
    // The group must exist and be a group; whether placements still point at it is not asked.
    return require_kind<GroupContent>(op.group, "group");
  }

  Checked operator()(const ops::MoveSeat& op) const {
    const Placement* moving = state_.placements.get(op.placement);
    if (moving == nullptr) return fail(E::UnknownPlacement{op.placement.text()});
    // Without a `before` there is no second placement to compare, so an existing placement is
    // enough.
    if (!op.before) return ok();
    const Placement* before = state_.placements.get(*op.before);
    if (before == nullptr) return fail(E::UnknownPlacement{op.before->text()});
    if (*op.before == op.placement) {
      return fail(E::Containment{join(op.placement.text(), " cannot stand before itself")});
    }
    // The containers are compared as optionals: two placements at the top level both have none and
    // count as the same list.
    if (moving->container != before->container) {
      return fail(E::Containment{join(op.placement.text(), " stands in ", state_.list_name(moving->container),
                                      " and ", op.before->text(), " in ", state_.list_name(before->container),
                                      "; a seat moves within its own list and never between two")});
    }
    return ok();
  }

  Checked operator()(const ops::MoveProject& op) const {
    // Neither project is looked up, as this state describes a single project. What can be judged
    // from the operation alone is that a project does not stand before itself.
    if (op.before && *op.before == op.project) {
      return fail(E::Containment{join(op.project.text(), " cannot stand before itself")});
    }
    return ok();
  }

  Checked operator()(const ops::DismissSuggestion& op) const {
    if (blank(op.repo)) {
      return fail(E::Containment{"a dismissed suggestion names a repository, and this names none"});
    }
    return ok();
  }

  Checked operator()(const ops::PlugMachine& op) const {
    // This test comes before the look at the name and folder, so the host's id is refused with its
    // own reason however the rest is filled in.
    if (op.machine.text() == "mch_host") {
      return fail(E::Containment{join(op.machine.text(),
                                      " is the machine the host runs on, which every project has "
                                      "and no log records")});
    }
    // Both are worked out before either is reported, so the message can say what is missing: a
    // blank name alone gives "no name", and both blank give "neither".
    const bool no_name = blank(op.name);
    const bool no_folder = blank(op.folder);
    if (no_name || no_folder) {
      const std::string_view missing = no_name && no_folder ? "neither" : no_folder ? "no folder" : "no name";
      return fail(E::Containment{join(op.machine.text(), " plugs in with a name and a folder, and this names ",
                                      missing)});
    }
    // A machine id appears once in a project. Changing its name or folder through this operation
    // means unplugging it first.
    if (state_.machine(op.machine) != nullptr) {
      return fail(E::Containment{join(op.machine.text(), " is already one of this project's machines")});
    }
    return ok();
  }

  Checked operator()(const ops::UnplugMachine& op) const {
    if (state_.machine(op.machine) == nullptr) {
      return fail(E::Containment{join(op.machine.text(), " is not one of this project's machines")});
    }
    return ok();
  }

  Checked operator()(const ops::CreateRelation& op) const {
    // The new id is tested before the ends, so a repeated create is answered as existing even if
    // an end has since gone.
    if (state_.objects.contains(op.id)) return fail(E::AlreadyExists{op.id.text()});
    // Both ends are looked up here, even those that name another project.
    if (auto checked = require_object(op.from); !checked) return checked;
    return require_object(op.to);
  }

  Checked operator()(const ops::DeleteRelation& op) const {
    const WorkspaceObject* target = object(op.id);
    // A missing id is reported as an unknown relation, not as an unknown object, while an id of
    // another kind gives the usual wrong-kind error.
    if (target == nullptr) return fail(E::UnknownRelation{op.id.text()});
    if (!holds<protocol::RelationContent>(target->content)) {
      return fail(E::WrongKind{.id = op.id.text(), .found = kind_of(*target), .expected = "relation"});
    }
    return ok();
  }

  Checked operator()(const ops::AnswerQuestion& op) const {
    return require_kind<protocol::QuestionContent>(op.id, "question");
  }

  Checked operator()(const ops::DeliverAnnotation& op) const {
    return require_kind<protocol::AnnotationContent>(op.id, "annotation");
  }

  Checked operator()(const ops::SetMiniAppState& op) const {
    return require_kind<protocol::MiniAppContent>(op.id, "miniapp");
  }

  Checked operator()(const ops::SetComponentState& op) const {
    if (auto checked = require_kind<ComponentInstanceContent>(op.id, "component_instance"); !checked) {
      return checked;
    }
    // An operation without a value has nothing to measure, so the cap does not apply.
    if (!op.value) return ok();
    // The cap is on the written JSON in bytes, so quotes and escapes count. A string of 16382
    // plain ASCII letters takes 16384 bytes with its quotes and passes; one letter more is
    // refused.
    const std::size_t length = json::write(*op.value).size();
    if (length > kStateValueCap) {
      return fail(E::Component{join(op.id.text(), " writes ", number(length), " bytes to \"", op.key,
                                    "\"; a synced-state value caps at ", number(kStateValueCap))});
    }
    return ok();
  }

  // Serves both directions of a template move. An unknown id passes, because the template may not
  // be in this state; an id held by an object of another kind is refused.
  Checked template_move(const ObjectId& id) const {
    const WorkspaceObject* found = object(id);
    if (found != nullptr && !holds<ComponentTemplateContent>(found->content)) {
      return fail(E::WrongKind{.id = id.text(), .found = kind_of(*found), .expected = "component_template"});
    }
    return ok();
  }

  Checked operator()(const ops::MoveComponentTemplateGlobal& op) const { return template_move(op.id); }
  Checked operator()(const ops::MoveComponentTemplateIntoProject& op) const { return template_move(op.id); }

  Checked operator()(const ops::MoveCanvasOutOfProject& op) const {
    // An operation about another project has nothing to be judged against in this state, so it
    // passes.
    if (op.project != state_.project) return ok();
    if (op.into == op.project) {
      return fail(E::Containment{join(op.canvas.text(), " would move out of ", op.project.text(),
                                      " and into it; a move crosses a boundary")});
    }
    // Folders are refused here too, although many other rules treat them like canvases.
    if (!state_.is_canvas(op.canvas)) {
      return fail(E::Containment{join(op.canvas.text(), " is not a canvas in ", op.project.text(),
                                      ", and only a canvas moves between projects")});
    }
    // A canvas whose appearance ended keeps what it held here, waiting for
    // it; leaving without them would strand them, and a canvas kept inside
    // another's would be shown there as gone when that one comes back.
    if (state_.placements.appearances(op.canvas) == 0) {
      return fail(E::Containment{join(op.canvas.text(), " stands nowhere in ", op.project.text(),
                                      "; a canvas moves out of the list it is in")});
    }
    return ok();
  }

  Checked operator()(const ops::MoveCanvasIntoProject& op) const {
    // As with moving out, an operation addressed to another project passes unjudged.
    if (op.project != state_.project) return ok();
    if (op.from.project == op.project) {
      return fail(E::Containment{join(op.canvas.text(), " would arrive in ", op.project.text(), " from ",
                                      op.project.text(), "; a move crosses a boundary")});
    }
    // Tested apart from the records, so a canvas already here is reported even when the records
    // fail to carry it.
    if (state_.objects.contains(op.canvas)) return fail(E::AlreadyExists{op.canvas.text()});
    if (placement_taken(op.placement)) return fail(E::AlreadyExists{op.placement.text()});
    // Gathered in the same pass that looks for clashes and reported after them, so an id clash is
    // answered before a missing canvas.
    bool carries_canvas = false;
    for (const WorkspaceObject& arriving : op.records.objects) {
      if (state_.objects.contains(arriving.id)) return fail(E::AlreadyExists{arriving.id.text()});
      carries_canvas = carries_canvas || arriving.id == op.canvas;
    }
    for (const Placement& arriving : op.records.placements) {
      // Includes ids kept with departed subtrees, so an arriving placement cannot take the seat of
      // one that may come back.
      if (placement_taken(arriving.id)) return fail(E::AlreadyExists{arriving.id.text()});
    }
    for (const AgentBinding& arriving : op.records.bindings) {
      if (state_.bindings.contains(arriving.id)) return fail(E::AlreadyExists{arriving.id.text()});
    }
    if (!carries_canvas) return fail(E::UnknownObject{op.canvas.text()});
    if (op.before) {
      const Placement* before = state_.placements.get(*op.before);
      // The seat it goes before must be in the list it arrives in. Containers are compared as
      // optionals, so two absent ones both mean the top level.
      if (before == nullptr || before->container != op.container) {
        return fail(E::Containment{join(op.placement.text(), " would stand before ", op.before->text(),
                                        ", which is not a seat of ", state_.list_name(op.container))});
      }
    }
    // The canvas arrives without a position, so a container that is itself a canvas fails as
    // unresolved geometry. A folder or the top level is accepted.
    return validate_seat(op.placement, op.container, std::nullopt, true);
  }

  Checked operator()(const ops::MoveProjectOutOfHost& op) const {
    // Refuses a second departure of this project. An operation naming another project is not held
    // against this one's `moved_to`.
    if (op.project == state_.project && state_.moved_to) {
      return fail(E::Containment{join(op.project.text(), " has already left this host; it is ",
                                      protocol::display(*state_.moved_to))});
    }
    return ok();
  }

  Checked operator()(const ops::MoveProjectIntoHost&) const { return ok(); }

  Checked operator()(const ops::CreateStroke& op) const {
    const protocol::StrokeRecord& stroke = op.stroke;
    if (state_.objects.contains(stroke.id)) return fail(E::AlreadyExists{stroke.id.text()});
    // Strictly a canvas: a folder is refused as the wrong kind, since it has no surface to draw
    // on.
    if (auto checked = require_kind<CanvasContent>(stroke.canvas, "canvas"); !checked) return checked;
    // The record holds ink directly rather than wrapped as object content, so the points check is
    // called without going through `validate_ink`.
    if (auto checked = validate_points(stroke.id, stroke.stroke); !checked) return checked;
    // The stroke's placement id is derived from its id; applying would put
    // the stroke in the seat of whatever placement holds that id already.
    const PlacementId placement("plc_" + without_object_prefix(stroke.id));
    // For a stroke `obj_s1` the id tested is `plc_s1`. Departed subtrees are asked as well, so a
    // kept placement blocks the stroke just as a live one does.
    if (placement_taken(placement)) return fail(E::AlreadyExists{placement.text()});
    return ok();
  }

  // No lookup is made, so erasing an id that the state does not hold passes here, for instance
  // when the same stroke is erased twice.
  Checked operator()(const ops::EraseStroke&) const { return ok(); }

  Checked operator()(const ops::BindAgent& op) const {
    if (state_.bindings.contains(op.id)) return fail(E::AlreadyExists{op.id.text()});
    // A binding hangs on a canvas, so an object of another kind, folders included, is refused.
    return require_kind<CanvasContent>(op.canvas, "canvas");
  }

  Checked operator()(const ops::AttachSession& op) const { return require_binding(op.binding); }
  // What must exist is the binding; whether a session is attached to it at the moment is not
  // asked.
  Checked operator()(const ops::DetachSession& op) const { return require_binding(op.binding); }
  Checked operator()(const ops::EndBinding& op) const { return require_binding(op.id); }
  // Operations without a rule still need a line here. Unlike `Writable`, this class has no
  // catch-all, so `std::visit` will not compile until a new operation has its overload, and its
  // rules have to be thought about.
  Checked operator()(const ops::SetProjectContext&) const { return ok(); }
  Checked operator()(const ops::SetProjectMark&) const { return ok(); }
  Checked operator()(const ops::SetProjectName&) const { return ok(); }

  Checked operator()(const ops::SetCanvasEmoji& op) const {
    // Covers an unknown id and an object of another kind with one message; a folder is refused as
    // well.
    if (!state_.is_canvas(op.canvas)) {
      return fail(E::Containment{join(op.canvas.text(), " is not a canvas, so it cannot carry an emoji")});
    }
    return ok();
  }

 private:
  // A reference, not a copy: the state must outlive this object and stay unchanged while it runs.
  // `validate` meets this by building one for a single visit.
  const WorkspaceState& state_;
};

}  // namespace

// Tells whether an update leaves an addressed document as it is. Both content and block ids must
// match, because equal text under new ids would break whatever refers to a block. Content that is
// no longer a text fails outright.
bool checks::keeps_addressed_blocks(const richtext::Document& addressed, const ObjectContent& next) {
  const auto* text = next.get_if<TextContent>();
  if (text == nullptr) return false;
  const auto same_blocks = [&](const richtext::Document& wanted) {
    return wanted.content == addressed.content && wanted.ids() == addressed.ids();
  };
  // New content without a stored `doc` is compared through `document()`, so it passes only if that
  // yields the same content and ids.
  return text->doc ? same_blocks(*text->doc) : same_blocks(text->document());
}

// Runs the state rules first and the number and nesting checks second, so an operation that breaks
// both is answered for the state rule. Neither visit changes the state. A stroke with an infinite
// width on an unknown canvas, for example, is reported as an unknown object.
Checked WorkspaceState::validate(const WorkspaceOp& op) const {
  if (auto checked = std::visit(Rules(*this), op.as_variant()); !checked) return checked;
  return std::visit(Writable{}, op.as_variant());
}

}  // namespace corvane::reducer
