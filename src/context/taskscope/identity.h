#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// How far a repository is present on this host: its checkout and its index.
namespace qv::taskscope {

inline constexpr std::string_view kNotRequested = "not_requested";

inline constexpr std::string_view kCheckoutOK = "ok";
inline constexpr std::string_view kCheckoutUnknown = "unknown";
inline constexpr std::string_view kCheckoutAbsent = "not_checked_out";

inline constexpr std::string_view kIndexed = "indexed";
inline constexpr std::string_view kUnindexed = "unindexed";
inline constexpr std::string_view kIndexUnavailable = "unavailable";

struct Checkout {
  std::string Status{kNotRequested};
  std::string Path;
  std::string Branch;  // Empty when detached.
  std::string Commit;
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("path", self.Path, json::kOmitEmpty);
    field("branch", self.Branch, json::kOmitEmpty);
    field("commit", self.Commit, json::kOmitEmpty);
    field("detail", self.Detail, json::kOmitEmpty);
  }
};

struct Index {
  std::string Status{kNotRequested};
  std::string Revision;  // A digest of the indexed files' digests.
  std::string RevisionSource = "corpus_file_hashes";
  std::string Commit = "unknown";
  int64_t Chunks = 0;
  int64_t Embedded = 0;
  std::string UpdatedAt;
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("revision", self.Revision, json::kOmitEmpty);
    field("revision_source", self.RevisionSource);
    field("commit", self.Commit);
    field("chunks", self.Chunks);
    field("embedded", self.Embedded);
    field("updated_at", self.UpdatedAt, json::kOmitEmpty);
    field("detail", self.Detail, json::kOmitEmpty);
  }
};

// Neither fails: a problem becomes the status and the detail. An empty `dir` means no checkout.
Checkout ProbeCheckout(const Context& ctx, const logging::Logger& log, int64_t repo_id,
                       const std::string& dir);
Index ProbeIndex(const Context& ctx, db::Execer& db, const logging::Logger& log, int64_t repo_id);

// ProbeIndex in two steps, for a read made ahead of its use: ReadIndex fails where ProbeIndex gives the
// status "unavailable", and IndexOf gives that status and logs it as ProbeIndex does.
Result<Index> ReadIndex(const Context& ctx, db::Execer& db, int64_t repo_id);
Index IndexOf(const Result<Index>& read, const logging::Logger& log, int64_t repo_id);

}  // namespace qv::taskscope
