#pragma once

#include <cstddef>
#include <cstdint>

// The bounds of a decomposition and a roll-up.
namespace qv::goals {

inline constexpr int64_t kRealityFloor = 70;  // Below it a leaf wants refining before it becomes a task.
inline constexpr size_t kMinItems = 2;
inline constexpr size_t kMaxItems = 24;
inline constexpr size_t kPartChars = 24'000;
inline constexpr size_t kDocumentChars = 144'000;
inline constexpr size_t kMaxTitle = 256;
inline constexpr size_t kMaxReason = 2000;
inline constexpr int64_t kPassScore = 60;
inline constexpr size_t kChildChars = 1500;

}  // namespace qv::goals
