#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "context/deploy/deploy.h"
#include "platform/db/db.h"

// Tasks whose description is a shell command. No agent runs them: they are started like a deploy.
namespace qv::scripttask {

struct Task {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  int64_t RepoID = 0;  // 0 without a repository; the task then runs in the system's own checkout.
  std::string RepoName;
  std::string Command;  // May hold secrets: show Target().DisplayCmd().
  std::string Dir;
  bool DirExists = false;

  deploy::Target Target() const;
  // Why it cannot run; "" when it can.
  std::string Blocker() const;
};

// The script tasks by repository name, title and id. An empty key and an id of 0 or below match any.
Result<std::vector<Task>> Load(const Context& ctx, db::Execer* db, std::string_view key = {}, int64_t id = 0);

// The command in a description of plain text or HTML, without blank lines. A tag that names no HTML element
// is text, as in "sort <in.txt >out.txt".
std::string CommandFromDescription(std::string_view description);

}  // namespace qv::scripttask
