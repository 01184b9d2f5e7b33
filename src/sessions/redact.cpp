/*
 * Holds the process-wide redactor that transcript texts pass through. Readers load a raw pointer
 * without taking a lock, and it points at the vault-backed default until SetRedactor installs
 * another.
 */
#include "sessions/redact.h"

#include <atomic>
#include <utility>

#include "vault/redactor.h"

namespace qv::sessions {
namespace {

const KnownValues kKnownValues;
// Kept alive for the process; the pointer is what readers load.
std::shared_ptr<const Redactor> installed;
std::atomic<const Redactor*> current{&kKnownValues};

}  // namespace

Redaction KnownValues::Redact(std::string_view text) const {
  vault::Redacted redacted = vault::Redact(text);
  if (redacted.Count == 0) return {std::string(text), {}};
  return {std::move(redacted.Text), std::vector<std::string>(static_cast<size_t>(redacted.Count), "vault")};
}

void SetRedactor(std::shared_ptr<const Redactor> redactor) {
  installed = std::move(redactor);
  // The release store pairs with the acquire load in SessionRedactor, so a reader that sees the
  // pointer also sees the finished object.
  current.store(installed != nullptr ? installed.get() : &kKnownValues, std::memory_order_release);
}

const Redactor& SessionRedactor() { return *current.load(std::memory_order_acquire); }

}  // namespace qv::sessions
