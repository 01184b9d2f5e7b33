/*
 * Replaces bot tokens in text on its way to a sink, by rules that can be swapped while chunks are
 * being written.
 */
#include "platform/logging/redacting_writer.h"

#include <utility>

#include "base/text.h"
#include "platform/endpoints.h"

namespace qv::logging {

std::vector<Rule> DefaultRules(std::string_view telegram_api_base) {
  std::string bases = Regex::QuoteMeta(endpoints::kTelegramAPI);
  if (const std::string_view own = TrimRight(Trim(telegram_api_base), "/"); !own.empty()) {
    bases += "|" + Regex::QuoteMeta(own);
  }
  // The base is captured and put back, so ".../bot1:A/getMe" keeps its host and its method and
  // loses just "bot1:A".
  return {{"telegram_bot_token", Regex(fmt::format(R"(((?:{})/+)bot[^/\s]+)", bases)), "${1}..."}};
}

RedactingWriter::RedactingWriter(Sink destination, std::vector<Rule> rules)
    : destination_(std::move(destination)), rules_(std::move(rules)) {}

void RedactingWriter::Write(std::string_view chunk) const {
  // One snapshot serves the whole chunk, even if SetRules runs meanwhile.
  const auto rules = rules_.Load();
  std::string text(chunk);
  for (const Rule& rule : *rules) text = rule.Pattern.ReplaceAll(text, rule.Replace);
  destination_(text);
}

}  // namespace qv::logging
