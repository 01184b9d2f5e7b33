#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "knowledge/corpus/chunk.h"
#include "platform/db/db.h"

// Reads the text behind a corpus hit from the stored document at exactly its revision, after checking that
// the evidence still matches the document byte for byte, within a token budget of 3 bytes a token.
namespace qv::corpus {

struct EvidenceRead {
  corpus::Evidence Evidence;  // Empty when the read failed.
  int64_t RepoID = 0;
  std::string Status;  // "ok", "revision_mismatch" or "unavailable".
  std::string Content;
  bool Truncated = false;
  int64_t ReturnedStartLine = 0;
  int64_t ReturnedEndLine = 0;
  int64_t ReturnedStartByte = 0;
  int64_t ReturnedEndByte = 0;
  int64_t TokenEstimate = 0;
  int64_t MaxTokens = 0;

  static void Fields(auto& self, auto&& field) {
    corpus::Evidence::Fields(self.Evidence, field);
    field("repo_id", self.RepoID);
    field("status", self.Status);
    field("content", self.Content);
    field("truncated", self.Truncated);
    field("returned_start_line", self.ReturnedStartLine);
    field("returned_end_line", self.ReturnedEndLine);
    field("returned_start_byte", self.ReturnedStartByte);
    field("returned_end_byte", self.ReturnedEndByte);
    field("token_estimate", self.TokenEstimate);
    field("max_tokens", self.MaxTokens);
  }
};

// "", "parent" or "adjacent".
struct Expansion {
  std::string Mode;
  int64_t Adjacent = 0;  // Lines above and below, for "adjacent".
  int64_t MaxTokens = 2000;
};

struct EvidenceAnswer {
  int Status = 200;  // 200, 404, 409 or 503.
  EvidenceRead Read;
};

EvidenceAnswer ReadEvidence(const Context& ctx, db::Execer& db, int64_t repo_id, std::string_view chunk_id,
                            std::string_view revision, const Expansion& expansion);

// The window of the document that the expansion asks for, cut to the budget without splitting a character.
EvidenceRead BoundEvidence(std::string_view document, const Expansion& expansion,
                           const corpus::Evidence& evidence);

}  // namespace qv::corpus
