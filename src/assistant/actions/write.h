#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assistant/actions/params.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The approved writes that go through the dashboard's and the worker's own routes on the loopback address,
// so that they get the checks and side effects of those routes.
namespace qv::actions {

// The sentence that says what was done, or why it was not; nothing for a kind performed elsewhere.
std::optional<Result<std::string>> ExecWrite(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                             std::string_view kind, const Params& params);

// The parameters of `keys` that are set, with the texts of some converted to what the routes take.
Params Pick(const Params& params, std::span<const std::string_view> keys);

// One call of a loopback route: its answer as an object, empty when it sent none.
Result<json::Object> CallWeb(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<json::Value>& body = std::nullopt);
Result<json::Object> CallWorker(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<json::Value>& body = std::nullopt);

}  // namespace qv::actions
