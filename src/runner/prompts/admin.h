#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/elevate/elevate.h"

// An administration task changes the host itself, without a sandbox.
namespace qv::runner {

inline constexpr std::string_view kAdminRole =
    "This is an ADMINISTRATION task on this host: installation, OS/service configuration, environment setup "
    "and repository (git) operations.";

// Why the task may not run, if it may not: the host has to allow such tasks, and only the dashboard files
// them.
std::optional<std::string> AdminRefusal(std::string_view created_by);

struct AdminCheckout {
  std::string RepoName;
  std::string Provider;
  std::string Branch;
  bool Local = false;
  bool PushCredential = false;
};

// The paragraph of the repository block that grants git rights.
std::string AdminGitRule(const AdminCheckout& checkout);

std::string RenderAdminContract(const elevate::Facts& host);

}  // namespace qv::runner
