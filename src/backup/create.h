#pragma once

#include <string>
#include <vector>

#include "backup/format.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::backup {

struct CreateOptions {
  // May be empty only together with WithoutKey.
  std::string Passphrase;
  bool WithoutKey = false;
  bool IncludeResults = false;
  bool IncludeSkills = false;
  // Dumps the memory tables' definitions without their rows.
  bool WithoutMemory = false;
  // Empty: a name of NamePrefix ("quorvantelisk-backup"), the instance and the time, in Dir(). A name that
  // is taken gets "_2", "_3" and so on before its extension: no archive is replaced.
  std::string OutPath;
  std::string NamePrefix;
  // Without one, Create opens a pool of its own and closes it before it returns.
  db::Pool* Pool = nullptr;
  std::optional<logging::Logger> Logger;
};

struct CreateResult {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  backup::Manifest Manifest;
  std::vector<std::string> Warnings;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("name", self.Name);
    field("size", self.Size);
    field("manifest", self.Manifest);
    field("warnings", self.Warnings, json::kOmitEmpty);
  }
};

// Writes one archive of this installation: the database dump, the settings, .env, the vault file and key, and
// on request skills and result folders. The archive's path only ever holds a complete archive. The context
// bounds the whole call, pg_dump included.
Result<CreateResult> Create(const Context& ctx, const CreateOptions& options);

}  // namespace qv::backup
