// The input is what Azure DevOps answered: a WIQL query's ids, or a batch of work items, which become the
// titles, descriptions and labels of imported tasks.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "intake/connectors/azure_devops.h"
#include "intake/trackers/render.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view kBase = "https://dev.example.invalid/org";

bool IsKeyPart(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos;
}

void CheckItem(const connectors::Item& item) {
  // The slash is part of the check: without it, a URL under ".../organization" would pass as one
  // under ".../org".
  Require(item.URL.starts_with(std::string(kBase) + "/") && !item.URL.contains(' ') && !IsBlank(item.Title));
  Require(item.Key == item.ExternalID && !item.ExternalID.empty());

  trackers::Integration integration;
  integration.Kind = connectors::kAzureDevOps;
  integration.Slug = "boards";
  // An empty template, one that uses three fields, and one that holds nothing but a section on the
  // labels. A title must come out non-empty from each, also for an item without labels.
  for (const std::string_view title_template :
       {"", "{{key}}: {{title}} ({{labels}})", "{{#labels}}x{{/labels}}"}) {
    integration.TitleTemplate = title_template;
    const std::string title = trackers::RenderTitle(integration, item);
    Require(!title.empty() && utf8::Count(title) <= 512);
  }
  trackers::RenderDescription(integration, item);

  const std::vector<std::string> labels = trackers::LabelsFor(integration, item);
  // The source label has to come first: a list cut to 12 then still tells where the task came
  // from.
  Require(!labels.empty() && labels[0] == "source:" + integration.Kind && labels.size() <= 12);
  // A set drops duplicates, so equal sizes mean that no label occurs twice.
  Require(std::set<std::string>(labels.begin(), labels.end()).size() == labels.size());
  for (const std::string& label : labels) Require(utf8::Count(label) <= 48 && !IsBlank(label));
  // Key and title both go through the same clean-up. The title is free text, so it is the harder
  // case: whatever it holds, something has to remain, made of capitals, digits and hyphens.
  Require(IsKeyPart(trackers::SanitizeKeyPart(item.Key)));
  Require(IsKeyPart(trackers::SanitizeKeyPart(item.Title)));
}

}  // namespace

void Run(std::string_view input) {
  // The two readers are tried one after the other on the same bytes, not as alternatives; input
  // that neither accepts ends the run without a check.
  if (const auto ids = connectors::ReadWiqlAnswer(input)) {
    Require(std::set<std::string>(ids->begin(), ids->end()).size() == ids->size());
    // Ids are positive numbers in their shortest form: "42" passes, while "-42", "0" and "042" do
    // not.
    for (const std::string& id : *ids) Require(!id.empty() && id[0] != '-' && id[0] != '0');
  }
  if (const auto items = connectors::ReadBatchAnswer(input, kBase, "Platform Team")) {
    for (const connectors::Item& item : *items) CheckItem(item);
  }
}

}  // namespace qv::fuzz
