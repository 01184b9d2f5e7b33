/*
 * Decides whether an action described in free text may run at once or must wait. The trimmed text
 * passes through ordered blocking rules, then an allow list of harmless verbs, and whatever
 * matches neither is blocked. The first match ends the search, so the order of these stages is
 * what keeps a harmless word from excusing a risky one. The regexes are built once, on first use,
 * and shared by later calls.
 */
#include "context/classify/gate.h"

#include <span>

#include "base/regex.h"
#include "base/text.h"

namespace qv::classify {
namespace {

struct GateRule {
  // Also reported as the rule source, so renaming a kind changes both fields of the verdict.
  std::string_view Kind;
  Regex Re;
  std::string_view Reason;
};

// In matching order.
std::span<const GateRule> GateRules() {
  // The first match names the kind: "Send an invoice by email" fits the send rule too, but
  // "invoice" in the first rule makes it spend_money. In the second rule the amounts stand outside
  // the word-boundary group, because a space before "$" is no boundary, nor is the gap between the
  // digits of "$50".
  static const GateRule kRules[] = {
      {"spend_money",
       Regex(R"((?i)\b(pay|payment|purchase|buy|checkout|charge|wire|transfer\s+(?:money|funds)|invoice|)"
             R"(subscribe|ad\s*spend|budget|deposit|refund|payout)\b)"),
       "Spends money or moves funds."},
      {"spend_money",
       Regex(R"((?i)\b(stripe|paypal|credit\s*card|bank\s*account|crypto|wire\s*transfer)\b|\$\d|)"
             R"(usd\s*\d)"),
       "Touches a payment instrument or amount."},
      {"send_message",
       Regex(R"((?i)\b(send|submit|post|dm|reply|respond)\b.{0,40}\b(email|e-mail|message|application|)"
             R"(cover\s*letter|outreach|connection\s*request|sms|text|dm)\b)"),
       "Sends an external message / submits an application."},
      {"send_message",
       Regex(R"((?i)\b(smtp|sendgrid|mailgun|twilio|gmail\s*api|slack\s*webhook|telegram\s*send|)"
             R"(linkedin\s*(?:message|connect))\b)"),
       "Uses an external messaging/outreach channel."},
      {"publish",
       Regex(R"((?i)\b(publish|go\s*live|deploy\s*to\s*prod|release|merge\s+(?:the\s+)?pr|)"
             R"(launch\s+campaign|schedule\s+post|make\s+public)\b)"),
       "Publishes or makes content/changes public."},
      {"clinical",
       Regex(R"((?i)\b(dose|dosage|prescri\w*|diagnos\w*|treatment\s+plan|medication|)"
             R"(supplement\s+regimen|mg\b|titrat\w*)\b)"),
       "Makes a medical/clinical decision — must defer to a clinician."},
      {"legal",
       Regex(R"((?i)\b(sign\b|signature|contract|power\s*of\s*attorney|legal\s*filing|notarize|deed|)"
             R"(settlement\s+agreement|e-?sign)\b)"),
       "Signs or commits to a legal instrument."},
      {"irreversible",
       Regex(R"((?i)\b(rm\s+-rf|drop\s+(?:table|database)|delete\s+(?:all|production|the\s+repo|)"
             R"(account)|force\s*push|truncate\b|deed\s*transfer|wipe|destroy)\b)"),
       "Irreversible deletion / destructive action."},
  };
  // The span stays valid after the return because the array is static.
  return kRules;
}

bool ReadsOrDrafts(std::string_view action) {
  // One whole word anywhere is enough, so "Read the log" matches but "Reading the log" does not.
  // That breadth is why this may be asked only after the blocking rules have failed to match.
  static const Regex kHarmless(
      R"((?i)\b(gather|scrape|fetch|read|search|research|analy[sz]e|summari[sz]e|draft|score|)"
      R"(rank|chart|track|compute|generate\s+(?:a\s+)?(?:report|draft|summary)|)"
      R"(set\s+a?\s*reminder|save\s+(?:to\s+)?(?:disk|file|db|database))\b)");
  return kHarmless.Matches(action);
}

GateClass Verdict(std::string_view kind, std::string_view severity, std::string_view reason,
                  std::string_view source) {
  // Filled by position, and all four are strings, so a swapped pair would still compile.
  return {std::string(kind), std::string(severity), std::string(reason), std::string(source)};
}

}  // namespace

GateClass ClassifyGate(std::string_view action) {
  constexpr std::string_view kAmbiguous = "ambiguous";
  // Trimming comes first so that text of nothing but white space counts as empty.
  action = Trim(action);
  if (action.empty()) {
    return Verdict(kAmbiguous, kBlocking, "Empty action description — blocking as a fail-safe.", "empty");
  }
  for (const GateRule& rule : GateRules()) {
    if (rule.Re.Matches(action)) return Verdict(rule.Kind, kBlocking, rule.Reason, rule.Kind);
  }
  if (ReadsOrDrafts(action)) {
    // The kind stays "ambiguous" even here; only the severity and the source tell this verdict
    // from the blocked ones.
    return Verdict(kAmbiguous, kNonBlocking, "Recognised as a read/draft/analysis action.", "allow_list");
  }
  return Verdict(kAmbiguous, kBlocking,
                 "Unrecognised action — blocking as a fail-safe; approve if it is a safe read/draft action.",
                 "default");
}

}  // namespace qv::classify
