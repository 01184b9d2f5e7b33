#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/regex.h"
#include "platform/logging/logger.h"

namespace qv::logging {

struct Rule {
  std::string Name;
  Regex Pattern;
  std::string Replace;
};

// Hides the bot token in addresses of the public Telegram Bot API, and of `telegram_api_base` when given.
std::vector<Rule> DefaultRules(std::string_view telegram_api_base = {});

// Rewrites each chunk by its rules, in order, before it reaches the destination. Chunks stand alone: what is
// split across two is not matched.
class RedactingWriter {
 public:
  RedactingWriter(Sink destination, std::vector<Rule> rules);

  void Write(std::string_view chunk) const;

  // For settings that become known after logging has begun.
  void SetRules(std::vector<Rule> rules) { rules_.Store(std::move(rules)); }

 private:
  Sink destination_;
  Snapshot<std::vector<Rule>> rules_;
};

}  // namespace qv::logging
