/*
 * Buffers a line's pieces, emits the part whose secrets are certain to be complete, and drops
 * emitted text that no later secret can reach.
 */
#include "vault/line_redactor.h"

#include <algorithm>

#include "base/utf8.h"
#include "vault/redactor.h"

namespace qv::vault {

void LineRedactor::Write(std::string_view piece) {
  line_ += piece;
  const size_t margin = piece.ends_with('\n') ? 0 : LongestValue();
  // With a longest value of 12 and 30 bytes buffered, end is 18.
  size_t end = line_.size() - std::min(line_.size(), margin);
  while (end > emitted_ && utf8::IsContinuation(line_[end])) --end;
  EmitUpTo(end);

  const size_t forgotten = emitted_ - std::min(emitted_, margin);
  line_.erase(0, forgotten);
  emitted_ -= forgotten;
}

void LineRedactor::EmitUpTo(size_t end) {
  if (end <= emitted_) return;
  emit_(RedactRange(line_, emitted_, end).Text);
  emitted_ = end;
}

}  // namespace qv::vault
