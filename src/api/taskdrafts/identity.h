#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/db/db.h"

namespace qv::api::taskdrafts {

// The first sentence of a description in plain text or HTML, cut at a word when it is over 100 characters.
std::string DeriveTaskTitle(std::string_view description);

struct TaskIdentity {
  std::string Key;
  std::string Title;
};

// A key and a title, numbered as far as need be, that no task has at this moment. Nothing is reserved.
Result<TaskIdentity> UniqueTaskIdentity(const Context& ctx, db::Execer& db, std::string_view repo_name,
                                        std::string_view task_type, std::string_view title);

}  // namespace qv::api::taskdrafts
