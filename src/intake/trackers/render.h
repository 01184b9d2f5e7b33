#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "intake/connectors/connector.h"
#include "intake/trackers/integration.h"
#include "platform/db/db.h"

// What an imported work item becomes: the key, title, description and labels of its task or idea.
namespace qv::trackers {

// What title and description templates see of an item: its texts, its priority as a number, and its
// labels joined by ", ".
json::Object ItemValues(const connectors::Item& item);

// From the integration's template, else "{{key}}: {{title}}"; the kind's label and the item's key when that
// renders to nothing. At most 512 characters.
std::string RenderTitle(const Integration& integration, const connectors::Item& item);

// From the integration's template, as it renders; without one, the item's description above a footer that
// says where it came from.
std::string RenderDescription(const Integration& integration, const connectors::Item& item);

// "source:<kind>", then, when labels are imported, the item's type in lower case and its tags: at most 12,
// each of at most 48 characters, none twice.
std::vector<std::string> LabelsFor(const Integration& integration, const connectors::Item& item);

// The prefix and the item's key, made of A-Z, 0-9 and "-": the first of it and it followed by "-2" to "-49"
// that no task of the integration's repository holds, read through `tx`, in which the task is then inserted.
// When all are taken, "-50" unchecked.
Result<std::string> UniqueTaskKey(const Context& ctx, db::Execer& tx, const Integration& integration,
                                  const connectors::Item& item);

// Upper case, with "_" as "-" and all but A-Z, 0-9 and "-" dropped; "ITEM" when nothing is left.
std::string SanitizeKeyPart(std::string_view text);

}  // namespace qv::trackers
