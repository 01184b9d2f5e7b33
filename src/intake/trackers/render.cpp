/*
 * Turns a fetched work item into the texts of its task or idea. Title and description share one
 * path: the item's fields become a JSON object that fills the integration's template, with
 * built-in text where there is no template. Labels and keys are built directly from the fields,
 * with limits on length and number. Only the search for a free key reads the database, and it does
 * so through the caller's transaction.
 */
#include "intake/trackers/render.h"

#include <cstddef>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/text.h"
#include "intake/templates/templates.h"

namespace qv::trackers {
namespace {

// Leaves room for a suffix: the longest, "-50", makes a key of 59 characters.
constexpr size_t kKeyBase = 56;
constexpr size_t kTitleLength = 512;
constexpr size_t kLabelLength = 48;
constexpr size_t kMostLabels = 12;
// Counts the bare key as the first try, so the numbered ones run from 2 to 49.
constexpr int kMostSuffixes = 49;
constexpr std::string_view kDefaultTitle = "{{key}}: {{title}}";
constexpr std::string_view kNone = "—";

// {{name}} is the integration's name here; the item's own name for itself is {{title}}.
std::string Render(const Integration& integration, std::string_view text, const connectors::Item& item) {
  return templates::RenderMustacheTemplate(text, integration.Name, ItemValues(item));
}

std::string OrNone(std::string_view text) { return IsBlank(text) ? std::string(kNone) : std::string(text); }

}  // namespace

json::Object ItemValues(const connectors::Item& item) {
  return {{"key", item.Key},           {"title", item.Title}, {"description_md", item.DescriptionMD},
          {"state", item.State},       {"type", item.Type},   {"priority", item.Priority},
          {"assignee", item.Assignee}, {"url", item.URL},     {"labels", Join(item.Labels, ", ")}};
}

std::string RenderTitle(const Integration& integration, const connectors::Item& item) {
  // A template of blanks counts as none, and the built-in one is used.
  const std::string_view text = Trim(integration.TitleTemplate);
  std::string title = Trim(Render(integration, text.empty() ? kDefaultTitle : text, item));
  // A template can render to nothing when its paths are missing from the item: " {{missing}} " for
  // item 4711 of Azure DevOps ends as "Azure DevOps 4711". The test comes after trimming, so a
  // result of blanks is caught too.
  if (title.empty()) title = fmt::format("{} {}", connectors::Label(integration.Kind), item.Key);
  return Cap(title, kTitleLength);
}

std::string RenderDescription(const Integration& integration, const connectors::Item& item) {
  const std::string_view text = Trim(integration.DescriptionTemplate);
  // Only the template is trimmed, not what it renders to, and an empty result is returned as it
  // is, without the footer.
  if (!text.empty()) return Render(integration, text, item);

  std::string out;
  const std::string_view description = Trim(item.DescriptionMD);
  if (!description.empty()) out = std::string(description) + "\n\n";
  out += "---\n";
  out +=
      fmt::format("Imported from {} **{}** — {}\n", connectors::Label(integration.Kind), item.Key, item.URL);
  // Priorities outside 1 to 4 show as a dash here, though a template's {{priority}} gets the raw
  // number.
  const std::string priority =
      item.Priority >= 1 && item.Priority <= 4 ? std::to_string(item.Priority) : std::string(kNone);
  out += fmt::format("Type: {} · State: {} · Priority: {} · Assignee: {}\n", OrNone(item.Type),
                     OrNone(item.State), priority, OrNone(item.Assignee));
  return out;
}

std::vector<std::string> LabelsFor(const Integration& integration, const connectors::Item& item) {
  std::vector<std::string> labels{"source:" + integration.Kind};
  if (!integration.ImportLabels) return labels;
  const std::string type = Trim(ToLower(item.Type));
  // The type goes in before the tags, so it keeps its place when the limit cuts the list.
  if (!type.empty() && !Contains(labels, type)) labels.push_back(Cap(type, kLabelLength));
  for (const std::string& tag : item.Labels) {
    // The limit counts the source and type labels as well: an item with a type and 20 tags keeps
    // 10 of its tags.
    if (labels.size() >= kMostLabels) break;
    const std::string trimmed(Trim(tag));
    if (!trimmed.empty() && !Contains(labels, trimmed)) labels.push_back(Cap(trimmed, kLabelLength));
  }
  return labels;
}

std::string SanitizeKeyPart(std::string_view text) {
  std::string out;
  // Anything outside ASCII letters, digits, "-" and "_" is dropped, not replaced: "my team_x"
  // gives "MYTEAM-X" and "Über7" gives "BER7".
  for (const char c : ToUpper(Trim(text))) {
    if (ascii::IsUpper(c) || ascii::IsDigit(c)) {
      out += c;
    } else if (c == '-' || c == '_') {
      out += '-';
    }
  }
  return out.empty() ? "ITEM" : out;
}

Result<std::string> UniqueTaskKey(const Context& ctx, db::Execer& tx, const Integration& integration,
                                  const connectors::Item& item) {
  // A blank prefix falls back to that of the kind, as in "ADO-4711" for Azure DevOps.
  const std::string prefix = Or(Trim(integration.TaskKeyPrefix), connectors::KeyPrefix(integration.Kind));
  // The cut is made before any suffix is added, so a long key cannot lose its suffix and turn back
  // into one already taken.
  const std::string base = Cap(SanitizeKeyPart(prefix) + "-" + SanitizeKeyPart(item.Key), kKeyBase);
  for (int suffix = 1; suffix <= kMostSuffixes; ++suffix) {
    // With ADO-4711 and ADO-4711-2 taken, the third round tries ADO-4711-3. The query treats an
    // absent repository as 0, because NULL = NULL is not true in SQL; tasks without a repository
    // are thus compared with each other.
    const std::string candidate = suffix == 1 ? base : fmt::format("{}-{}", base, suffix);
    // Taken as the table's unique key takes it: keys that differ only in case are the same.
    const bool taken = TRY(tx.QueryOne<bool>(ctx, R"(
        SELECT EXISTS (SELECT 1 FROM tasks
                       WHERE upper(task_key) = upper($1) AND COALESCE(repo_id, 0) = COALESCE($2, 0)))",
                                             candidate, integration.RepoID));
    if (!taken) return candidate;
  }
  return fmt::format("{}-{}", base, kMostSuffixes + 1);
}

}  // namespace qv::trackers
