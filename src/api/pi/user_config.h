#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/catalog/pi.h"

// The configuration of the Pi that the user runs by hand. It is only ever read.
namespace qv::api::pi {

// PI_CODING_AGENT_DIR, else ".pi/agent" in the home folder; "" when that is unknown.
std::string UserPiDir();

// A provider that can serve as an endpoint. The user's files give its key, a variable that holds it (the
// endpoint's APIKeyRef), or neither.
struct UserPiProvider {
  std::string Name;  // As the files spell it.
  catalog::PiEndpoint Endpoint;
  std::string Key;
};

struct ImportSkip {
  std::string Provider;
  std::string Reason;

  static void Fields(auto& self, auto&& field) {
    field("provider", self.Provider);
    field("reason", self.Reason);
  }
};

struct UserPi {
  std::vector<UserPiProvider> Providers;  // By id.
  std::vector<ImportSkip> Skipped;
};

// A file that is missing or is no JSON counts as empty.
UserPi ReadUserPi(std::string_view dir);

}  // namespace qv::api::pi
