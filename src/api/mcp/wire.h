#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/context.h"
#include "base/json.h"
#include "mcp/mcpreg/records.h"

// How the group reads its requests, and shows servers and failures.
namespace qv::api::mcp {

inline constexpr std::string_view kNameTaken = "a server with this name already exists";

// For each exchange with an outside server.
inline constexpr Duration kOutsideLimit = 15s;

inline Result<int64_t> RequireID(const Request& request) {
  return OrDetail(request.PathID("id"), 400, "invalid id");
}

template <class T>
Result<T> RequireBody(const Request& request) {
  return OrDetail(BindJSON<T>(request, 1 << 20), 400, "invalid JSON body");
}

// The start of the redacted text.
std::string Shown(std::string_view text, size_t limit = 500);

bool IsNameTaken(const Error& error);

// The refusal for a failure of the registry.
Error StoreErr(const Error& error);

template <class T>
Result<T> OrStoreErr(Result<T> result) {
  if (!result) return StoreErr(result.error());
  return result;
}

// The server without its tools, and for each reference whether the vault has a value.
json::Object View(const Context& ctx, const mcpreg::Server& server);

}  // namespace qv::api::mcp
