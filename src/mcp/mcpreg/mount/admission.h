#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "mcp/mcpreg/mount/mount.h"
#include "mcp/mcpreg/mount/render.h"

namespace qv::mcpreg {

// Which servers and tools get into a run, and why the others do not.
struct Admission {
  std::vector<Mounted> Servers;  // Each has an allowed tool.
  RunTools Tools;
  StringMap<std::string> Missing;  // The reason for each server that is absent or only partly there.
  std::vector<Event> Events;

  void Deny(std::string_view server, const std::vector<std::string>& tools);

  // Takes out one of Servers that the agent program cannot use. The event gets `details` and its name.
  void Refuse(std::string server, json::Object details);
  void RefuseAll(std::string_view reason);
};

// Lists the tools of all the request's servers at once, within its budget, and puts them through review and
// policy.
Admission Admit(const Context& ctx, const Request& request);

}  // namespace qv::mcpreg
