/*
 * Brings workflow definitions into one normal form and answers small questions about them.
 * Cleaning treats the steps independently: text is trimmed first, then defaults are filled, then
 * the fields foreign to the step's kind are dropped, so that later code can compare strings
 * exactly. Vendor names in the fan-out list and in the model map go through the same alias lookup,
 * which lets the two be matched. The lookups read the definition as it stands and keep no state.
 */
#include "workflows/workflow/definition.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "workflows/workflow/vendors.h"

namespace qv::workflow {
namespace {

struct VendorAlias {
  std::string_view Alias;
  std::string_view Vendor;
};

// Aliases must be written in lower case, because CleanVendor lower-cases the name before it
// compares.
constexpr VendorAlias kVendorAliases[] = {{"claude", "anthropic"},
                                          {"agy", "google"},
                                          {"antigravity", "google"},
                                          {"gemini", "google"},
                                          {"codex", "openai"}};

void TrimInPlace(std::string& text) { text = std::string(Trim(text)); }

std::vector<std::string> CleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& item : list) {
    std::string trimmed(Trim(item));
    // A duplicate is detected after trimming, and the first occurrence keeps its place: {" ", "A",
    // "A "} gives {"A"}.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> CleanVendors(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // Aliases are resolved before the duplicate check, so "Claude" and "claude " count as one
    // vendor.
    std::string vendor = CleanVendor(name);
    if (vendor.empty() || std::find(out.begin(), out.end(), vendor) != out.end()) continue;
    out.push_back(std::move(vendor));
  }
  return out;
}

// When two keys name the same vendor after aliasing, the first in key order is kept.
std::map<std::string, std::string> CleanModels(const std::map<std::string, std::string>& models,
                                               const std::vector<std::string>& vendors) {
  std::map<std::string, std::string> out;
  for (const auto& [name, model] : models) {
    std::string vendor = CleanVendor(name);
    std::string value(Trim(model));
    // Expects vendors to be cleaned already. A model for a vendor outside the fan-out is dropped
    // here, so Validate does not see it.
    if (value.empty() || std::find(vendors.begin(), vendors.end(), vendor) == vendors.end()) continue;
    out.try_emplace(std::move(vendor), std::move(value));
  }
  return out;
}

void CleanStep(Step& step) {
  // Kind is trimmed here too, before the comparisons with it below.
  for (std::string* text :
       {&step.Key, &step.Label, &step.Kind, &step.Skill, &step.Instructions, &step.Signoff,
        &step.AllowlistFrom, &step.Next, &step.Then, &step.Else, &step.Exhausted, &step.Match}) {
    TrimInPlace(*text);
  }
  for (Rule& rule : step.Rules) {
    for (std::string* text : {&rule.Source, &rule.Field, &rule.Op, &rule.Value}) TrimInPlace(*text);
  }
  if (step.Label.empty()) step.Label = Label(step.Key);
  if (step.Signoff.empty()) step.Signoff = "never";
  if (step.Output) {
    TrimInPlace(step.Output->Kind);
    TrimInPlace(step.Output->File);
  }
  if (step.Contract) {
    artifactgate::Contract& contract = *step.Contract;
    contract.Sections = CleanList(contract.Sections);
    contract.FrontMatter = CleanList(contract.FrontMatter);
    contract.Mermaid = CleanList(contract.Mermaid);
    // Tested after the lists are cleaned, since a contract whose one section is blank becomes
    // empty only then.
    if (contract.Empty()) step.Contract.reset();
  }
  // Must come before the models. For other kinds the list becomes empty, which empties Models as
  // well.
  step.Vendors = step.Kind == kLight ? CleanVendors(step.Vendors) : std::vector<std::string>();
  step.Models = CleanModels(step.Models, step.Vendors);
  if (step.Kind != kCoding) step.ReviewRounds = 0;
  if (step.Kind != kCondition) {
    step.Rules.clear();
    step.Match.clear();
    step.Then.clear();
    step.Else.clear();
    step.Exhausted.clear();
    step.MaxIterations = 0;
  }
  // An unknown kind such as "Coding" matches no branch and keeps its text, leaving Validate to
  // report it.
  if (step.Kind == kLight) {
    step.AllowlistFrom.clear();
  } else if (step.Kind == kCoding) {
    step.Skill.clear();
    step.Output.reset();
    step.Contract.reset();
  } else if (step.Kind == kCondition) {
    step.Skill.clear();
    step.Output.reset();
    step.Contract.reset();
    step.AllowlistFrom.clear();
    step.Next.clear();
    step.Instructions.clear();
    // Overrides whatever was set, including the default filled in above.
    step.Signoff = "never";
    step.Inputs.clear();
    // Only an empty match gets the default; a wrong word stays for Validate to reject.
    if (step.Match.empty()) step.Match = "all";
  }
}

}  // namespace

std::string CleanVendor(std::string_view name) {
  std::string vendor = ToLower(Trim(name));
  for (const VendorAlias& alias : kVendorAliases) {
    if (vendor == alias.Alias) return std::string(alias.Vendor);
  }
  return vendor;
}

void Clean(Definition& definition) {
  for (Step& step : definition) CleanStep(step);
}

// The pointer refers into the definition, so it dangles once the vector is resized or destroyed.
const Step* Find(const Definition& definition, std::string_view key) {
  for (const Step& step : definition) {
    if (step.Key == key) return &step;
  }
  return nullptr;
}

bool Terminal(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

bool SharedCoding(const Definition& definition) {
  std::vector<size_t> coding;
  for (size_t i = 0; i < definition.size(); ++i) {
    if (definition[i].Kind == kCoding) coding.push_back(i);
  }
  // None gives false, several give true; only a single coding step needs the loop search below.
  if (coding.size() != 1) return coding.size() >= 2;
  const size_t c = coding.front();
  const auto position = [&definition](std::string_view key) -> std::optional<size_t> {
    for (size_t i = 0; i < definition.size(); ++i) {
      if (definition[i].Key == key) return i;
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < definition.size(); ++i) {
    if (definition[i].Kind != kCondition) continue;
    for (const std::string* target : {&definition[i].Then, &definition[i].Else}) {
      if (target->empty() || *target == kEnd) continue;
      const auto k = position(*target);
      // A jump from i back to k repeats the steps k to i. With the coding step at 1 and the
      // condition at 2, a target of 0 repeats it (0 <= 1 <= 2), while a condition at 3 going back
      // to 2 does not.
      if (k && *k <= c && c <= i) return true;
    }
  }
  return false;
}

std::string Label(std::string_view key) {
  if (key.empty()) return "";
  // Decoding a whole character keeps a multi-byte first letter intact; first.Size is how many
  // bytes to skip.
  const utf8::Decoded first = utf8::Decode(key);
  std::string label;
  utf8::Append(label, utf8::ToUpper(first.Rune));
  label += ReplaceAll(key.substr(first.Size), "_", " ");
  return label;
}

}  // namespace qv::workflow
