#pragma once

#include "api/deps.h"
#include "base/json.h"
#include "context/deploy/deploy.h"

namespace qv::api::deploys {

// Starts the target and answers with its output as events: "start", which also gets the members of `about`, a
// redacted "line" for each line, and "exit". The end of the stream never stops the command.
Reply StreamDetached(const deploy::Target& target, json::Object about);

}  // namespace qv::api::deploys
