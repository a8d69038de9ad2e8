/*
 * Builds a new pending intent from its parts, minting the id and stamping the creation time
 * itself, so a caller supplies neither.
 */
#include "corvane/protocol/intent.hpp"

#include <algorithm>
#include <utility>

namespace corvane::protocol {

HumanIntent HumanIntent::make(ProjectId project, ObjectId canvas, std::optional<BindingId> binding,
                              std::vector<ObjectRef> references, std::vector<ObjectKind> wanted,
                              IntentPayload payload, std::vector<EditSummary> edits) {
  std::vector<ObjectKind> kept;
  kept.reserve(wanted.size());
  // The first occurrence of each kind stays in place: text, code, text becomes text, code.
  for (auto& kind : wanted)
    if (std::find(kept.begin(), kept.end(), kind) == kept.end()) kept.push_back(std::move(kind));

  HumanIntent intent;
  intent.id = IntentId::mint();
  intent.project = std::move(project);
  intent.canvas = std::move(canvas);
  intent.binding = std::move(binding);
  // Must be read before the payload is moved into the intent below.
  intent.kind = payload.kind();
  intent.references = std::move(references);
  intent.wanted = std::move(kept);
  intent.payload = std::move(payload);
  intent.edits = std::move(edits);
  intent.created_at = Timestamp::now();
  intent.status = IntentStatus::pending;
  intent.delivered_at = std::nullopt;
  return intent;
}

}  // namespace corvane::protocol
