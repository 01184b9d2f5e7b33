#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/collections.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/mcpreg/records.h"

// How the registered servers would reach each agent program, worked out without starting any of them.
namespace qv::mcpreg {

// What is known of one agent program on this worker.
struct VendorProbe {
  std::string Vendor;
  std::string Label;
  bool Installed = false;
  std::vector<std::string> HostServers;  // Those of the user's own configuration of the program.
  std::optional<Error> HostErr;          // Why they could not be listed.
};

struct VendorServer {
  std::string Server;
  bool Mounted = false;
  std::string Reason;
  StringMap<int64_t> Allowed;  // The number of tools of each class.
  int64_t Denied = 0;
  std::vector<std::string> Issues;

  static void Fields(auto& self, auto&& field) {
    field("server", self.Server);
    field("mounted", self.Mounted);
    field("reason", self.Reason, json::kOmitEmpty);
    field("allowed", self.Allowed);
    field("denied", self.Denied);
    field("issues", self.Issues);
  }
};

struct VendorReport {
  std::string Vendor;
  std::string Label;
  bool Installed = false;
  bool Supported = false;
  std::string Mechanism;
  std::vector<std::string> HostServers;
  std::vector<std::string> Issues;
  std::vector<VendorServer> Servers;

  static void Fields(auto& self, auto&& field) {
    field("vendor", self.Vendor);
    field("label", self.Label);
    field("installed", self.Installed);
    field("supported", self.Supported);
    field("mechanism", self.Mechanism);
    field("host_servers", self.HostServers);
    field("issues", self.Issues);
    field("servers", self.Servers);
  }
};

// What a task filed from the dashboard would get of `servers`, in their order.
VendorReport VendorStatus(std::span<const RunServer> servers, bool writable_enabled,
                          const VendorProbe& probe);

}  // namespace qv::mcpreg
