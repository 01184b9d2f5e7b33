#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"

// What an installation still needs before it can run tasks.
namespace qv::setup {

// From best to worst. Only kMissing keeps an installation from being ready.
enum class CheckStatus { kOk, kWarn, kMissing };

std::string_view ToJSON(CheckStatus status);

struct SetupCheck {
  std::string ID;
  std::string Title;
  CheckStatus Status = CheckStatus::kOk;
  std::string Detail;
  std::string Fix;
  std::string Where;   // The dashboard's screen for the fix.
  std::string Action;  // What the dashboard may offer to do: "vault_keygen", "run_script:migrate".

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("title", self.Title);
    field("status", self.Status);
    field("detail", self.Detail);
    field("fix", self.Fix, json::kOmitEmpty);
    field("where", self.Where, json::kOmitEmpty);
    field("action", self.Action, json::kOmitEmpty);
  }
};

struct SetupSection {
  std::string ID;
  std::string Title;
  std::vector<SetupCheck> Checks;

  // The worst of the checks.
  CheckStatus Status() const;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("title", self.Title);
    field("status", self.Status());
    field("checks", self.Checks);
  }
};

enum class Actions { kOmit, kShow };

// The verdict follows from the sections, so a caller may append its own.
struct SetupReport {
  std::vector<SetupSection> Sections;
  std::string Environment;
  std::string EnvPath;
  bool EnvWritable = false;
  std::string ScannedAt;

  bool Ready() const;
  // The number of checks with each of the three statuses.
  StringMap<int64_t> Counts() const;
  // For a prompt or a chat.
  std::string Markdown(Actions actions) const;

  static void Fields(auto& self, auto&& field) {
    field("ready", self.Ready());
    field("sections", self.Sections);
    field("counts", self.Counts());
    field("environment", self.Environment);
    field("env_path", self.EnvPath);
    field("env_writable", self.EnvWritable);
    field("scanned_at", self.ScannedAt);
  }
};

}  // namespace qv::setup
