#pragma once

#include <array>
#include <string_view>

namespace qv::api {

// The names of the task priorities, which count from 1.
inline constexpr auto kPriorityLabels =
    std::to_array<std::string_view>({"critical", "high", "medium", "low"});

}  // namespace qv::api
