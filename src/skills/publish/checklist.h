#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "skills/format/skill.h"
#include "skills/registry/rows.h"
#include "skills/scan/report.h"

// Whether a skill is ready to be shared outside the installation. This is advice: it blocks nothing.
namespace qv::skills {

struct PublishCheck {
  std::string Key;
  std::string Label;  // What a passing skill satisfies.
  bool Pass = false;
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("key", self.Key);
    field("label", self.Label);
    field("pass", self.Pass);
    field("detail", self.Detail, json::kOmitEmpty);
  }
};

// Always the same seven checks in the same order. `scan` is the report on the skill's folder.
std::vector<PublishCheck> CheckPublishReady(const Skill& skill, const ScanReport& scan,
                                            const RowFacts& facts);

}  // namespace qv::skills
