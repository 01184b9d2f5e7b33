#pragma once

#include "base/error.h"

// The failures that the workflow routes tell apart. Callers wrap them with more words.
namespace qv::workflows {

inline constexpr ErrorKind kErrWorkflowInvalid{"workflow: invalid request"};                      // 400
inline constexpr ErrorKind kErrWorkflowNotFound{"workflow: not found"};                           // 404
inline constexpr ErrorKind kErrWorkflowNotAllowed{"workflow: not allowed in its current state"};  // 409
inline constexpr ErrorKind kErrStepSkillUnavailable{"workflow: step skill unavailable"};
inline constexpr ErrorKind kErrFanOutMoved{"workflow: the fan-out step already moved on"};

}  // namespace qv::workflows
