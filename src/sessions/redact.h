#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Every text of a transcript passes the session redactor before it leaves the package, so that the values
// known as secret never reach the dashboard or the search.
namespace qv::sessions {

struct Redaction {
  std::string Text;
  // The rules that replaced something; empty when nothing was replaced.
  std::vector<std::string> Rules;
};

class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual Redaction Redact(std::string_view text) const = 0;
};

// The vault's values: one rule name "vault" for each value replaced.
class KnownValues final : public Redactor {
 public:
  Redaction Redact(std::string_view text) const override;
};

// Sets the session redactor; null restores KnownValues. Start-up calls it once, before the server serves.
void SetRedactor(std::shared_ptr<const Redactor> redactor);
const Redactor& SessionRedactor();

}  // namespace qv::sessions
