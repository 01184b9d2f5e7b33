#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "platform/proc/env.h"

// What the programs started for a task may not see: the worker's own credentials, and the secrets that the
// operator has marked as hidden from agents.
namespace qv::vault {

struct Secret;

inline constexpr std::string_view kExposureKey = "ai_exposure";
inline constexpr std::string_view kExposureHidden = "hidden";
inline constexpr std::string_view kExposureAllowed = "allowed";

// What a secret's metadata says: one of the two above.
std::string_view Exposure(const json::Object& metadata);

// Whether this is exactly the value of a hidden secret, as the service last read it. A value that was
// replaced or deleted while hidden stays so, since a run may still hold it, until it is read as an allowed
// secret.
bool IsHiddenValue(std::string_view value);

// Removes the worker's own variables and, unless named in `keep`, the vendors' keys, the hidden secrets and
// whatever contains the value of one. Returns the removed names in byte order.
std::vector<std::string> ScrubAgentEnv(StringMap<std::string>& env,
                                       const std::vector<std::string>& keep = {});
std::vector<std::string> ScrubAgentEnv(proc::Env& env, const std::vector<std::string>& keep = {});

// This process's environment without its QUORVANTELISK_ variables and all that ScrubAgentEnv removes.
proc::Env ScrubbedEnv();

// For the service: records a secret that it has read as hidden, or as no longer so.
void NoteExposure(const Secret& secret);
// Forgets the secrets whose reference begins with `prefix`, other than those in `except`.
void ForgetScope(std::string_view prefix, const StringSet& except = {});

}  // namespace qv::vault
