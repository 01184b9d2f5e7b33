#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::db {
class Execer;
}

// Plain .env files for deployments that cannot read the vault. The errors are written for the operator.
namespace qv::vault {

// The kind of every error for which the request is to blame.
inline constexpr ErrorKind kErrRenderRefused{"vault: render refused"};
// Names the secrets concerned: `err.As<std::vector<Unrenderable>>()`.
inline constexpr ErrorKind kErrUnrenderable{"some secrets cannot be rendered — nothing was written"};

struct RenderRequest {
  std::string Environment;
  bool IncludeGlobal = true;

  static void Fields(auto& self, auto&& field) {
    field("environment", self.Environment);
    field("include_global", self.IncludeGlobal);
  }
};

struct RenderedValue {
  std::string Name;
  std::string Ref;
  std::string Fingerprint;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("ref", self.Ref);
    field("fingerprint", self.Fingerprint);
  }
};

struct Unrenderable {
  std::string Ref;
  std::string Reason;

  static void Fields(auto& self, auto&& field) {
    field("reason", self.Reason);
    field("ref", self.Ref);
  }
};

struct Rendering {
  std::string Path;  // Empty when there was nothing to write.
  std::vector<RenderedValue> Values;
  std::vector<std::string> Skipped;  // The references of multi-line values.
};

// The whole answer to the operator, with its note or warning.
json::Value ToJSON(const Rendering& rendering);

// Writes the global secrets, overlaid by those of the environment, to "<environment>.env" or "global.env" in
// RenderDir, and records each in the audit trail unless `db` is null. A failure leaves an earlier file alone.
Result<Rendering> RenderEnv(const Context& ctx, db::Execer* db, const RenderRequest& request);

// "rendered" beside the bundle, or else beside .env; empty when neither has a place.
std::string RenderDir();

struct RenderedFile {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string RenderedAt;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("path", self.Path);
    field("rendered_at", self.RenderedAt);
    field("size", self.Size);
  }
};

struct RenderedFiles {
  std::string Dir;
  std::vector<RenderedFile> Files;  // By name.

  static void Fields(auto& self, auto&& field) {
    field("dir", self.Dir);
    field("files", self.Files);
  }
};

RenderedFiles ListRendered();

}  // namespace qv::vault
