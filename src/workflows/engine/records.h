#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "workflows/workflow/definition.h"

// A started workflow as the table `workflows` holds it.
namespace qv::workflows {

struct WorkflowOptions {
  bool AutoApprovePlan = false;
  std::string Vendor;
  std::string Model;
  std::string ClaudeMode;
  std::string ReviewVendor;
  std::string ReviewModel;
  int64_t Priority = 0;
  std::string GitFlow;
  bool ReviewLoop = false;
  std::optional<double> MaxCostUSD;          // Of each coding and Deliver step task.
  std::optional<int64_t> MaxWallSeconds;     // Likewise.
  std::optional<double> WorkflowMaxCostUSD;  // Of all step tasks' runs together.

  static void Fields(auto& self, auto&& field) {
    field("auto_approve_plan", self.AutoApprovePlan, json::kOmitEmpty);
    field("agent_vendor", self.Vendor, json::kOmitEmpty);
    field("claude_model", self.Model, json::kOmitEmpty);
    field("claude_mode", self.ClaudeMode, json::kOmitEmpty);
    field("review_vendor", self.ReviewVendor, json::kOmitEmpty);
    field("review_model", self.ReviewModel, json::kOmitEmpty);
    field("priority", self.Priority, json::kOmitEmpty);
    field("git_flow", self.GitFlow, json::kOmitEmpty);
    field("review_loop", self.ReviewLoop, json::kOmitEmpty);
    field("max_cost_usd", self.MaxCostUSD, json::kOmitEmpty);
    field("max_wall_seconds", self.MaxWallSeconds, json::kOmitEmpty);
    field("workflow_max_cost_usd", self.WorkflowMaxCostUSD, json::kOmitEmpty);
  }
};

struct WorkflowState {
  std::map<std::string, int64_t> Loops;        // Backward jumps per condition.
  std::map<std::string, int64_t> Runs;         // Task (or fan-out) creations per step; a gate retry is none.
  std::vector<std::string> Edges;              // "from>to", each once, in the order first taken.
  std::string CodingWorktree;                  // The task whose worktree the coding steps share.
  std::string LastGuidance;                    // For the next step task only.
  std::vector<int64_t> FanOut;                 // The members of the fan-out step now running.
  std::map<std::string, int64_t> GateRetries;  // Per fan-out member task key.

  static void Fields(auto& self, auto&& field) {
    field("loops", self.Loops, json::kOmitEmpty);
    field("runs", self.Runs, json::kOmitEmpty);
    field("edges", self.Edges, json::kOmitEmpty);
    field("coding_worktree", self.CodingWorktree, json::kOmitEmpty);
    field("last_guidance", self.LastGuidance, json::kOmitEmpty);
    field("fan_out", self.FanOut, json::kOmitEmpty);
    field("gate_retries", self.GateRetries, json::kOmitEmpty);
  }
};

struct Workflow {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Description;
  std::optional<int64_t> RepoID;
  std::string Template;
  std::optional<int64_t> TemplateID;
  WorkflowOptions Options;
  std::string Status;
  workflow::Definition Definition;
  std::optional<json::Object> StatusDetail;  // Why it has its status: {"kind", ...}.
  Time CreatedAt;
  Time UpdatedAt;
  WorkflowState State;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("key", self.Key);
    field("title", self.Title);
    field("description", self.Description);
    field("repo_id", self.RepoID);
    field("template", self.Template);
    field("template_id", self.TemplateID);
    field("options", self.Options);
    field("status", self.Status);
    field("definition", self.Definition);
    field("status_detail", self.StatusDetail);
    field("created_at", self.CreatedAt);
    field("updated_at", self.UpdatedAt);
    field("state", self.State);
  }
};

struct WorkflowStart {
  std::string Title;
  std::string Description;
  int64_t RepoID = 0;
  int64_t TemplateID = 0;
  std::string Template;  // A name, used when TemplateID is not positive.
  WorkflowOptions Options;

  static void Fields(auto& self, auto&& field) {
    field("title", self.Title);
    field("description", self.Description);
    field("repo_id", self.RepoID);
    field("template_id", self.TemplateID);
    field("template", self.Template);
    field("options", self.Options);
  }
};

}  // namespace qv::workflows
