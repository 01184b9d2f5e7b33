#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/hostcheck/hostcheck.h"
#include "base/collections.h"
#include "base/text.h"

namespace qv::admin::hostcheck {
namespace {

using setup::CheckStatus;
using setup::SetupCheck;

// What a rule does to the packets that it matches.
enum class Verdict { kAccept, kDrop };

// Whether a port list of a rule, such as "3200", "{ 22, 3200 }", "3000-3300" or "22,3200", holds the port.
bool ListsPort(std::string_view list, int64_t port) {
  for (std::string_view item : Split(list, ",")) {
    item = Trim(item, " {}");
    const size_t dash = item.find_first_of("-:");
    const std::optional<int64_t> low = ParseInt(item.substr(0, dash));
    const std::optional<int64_t> high =
        dash == std::string_view::npos ? low : ParseInt(item.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

// An nftables rule such as "ip saddr 100.64.0.0/10 tcp dport { 22, 3200 } accept comment \"x\"": its verdict
// when it matches TCP packets to the port, and nothing for any other rule.
std::optional<Verdict> NftVerdict(std::string_view rule, int64_t port) {
  constexpr std::string_view kKey = "tcp dport ";
  const size_t at = rule.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = Trim(rule.substr(at + kKey.size()));
  const size_t end = std::min(rest.find(rest.starts_with('{') ? '}' : ' '), rest.size());
  if (!ListsPort(rest.substr(0, end), port)) return std::nullopt;
  for (const std::string_view word : Fields(rest.substr(std::min(end + 1, rest.size())))) {
    if (word == "comment") break;
    if (word == "accept") return Verdict::kAccept;
    if (word == "drop" || word == "reject") return Verdict::kDrop;
  }
  return std::nullopt;
}

// An iptables rule as `iptables -S` prints it: its target when it matches TCP packets to the port.
std::optional<Verdict> IptablesVerdict(std::string_view rule, int64_t port) {
  const std::vector<std::string_view> words = Fields(rule);
  bool tcp = false;
  bool matches = false;
  std::string_view target;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view word = words[i];
    const bool negated = i > 0 && words[i - 1] == "!";
    if (word == "-p" && !negated) tcp = words[i + 1] == "tcp";
    if ((word == "--dport" || word == "--dports") && !negated) matches = ListsPort(words[i + 1], port);
    if (word == "-j") target = words[i + 1];
  }
  if (!tcp || !matches) return std::nullopt;
  if (target == "ACCEPT") return Verdict::kAccept;
  if (target == "DROP" || target == "REJECT") return Verdict::kDrop;
  return std::nullopt;
}

// The rules of a ruleset by chain, in order, and the chains at which incoming packets enter it.
struct Chains {
  std::map<std::string, std::vector<std::string_view>, std::less<>> Rules;
  std::vector<std::string> Entries;
  bool PolicyDrops = false;
};

// What the rules that incoming packets meet do to TCP packets to the port. As in the packet filter, the first
// rule that matches decides, and the policy only where none does.
struct Reading {
  std::optional<Verdict> Rule;
  bool PolicyDrops = false;
};

// The first verdict that a packet meets from the chain on, through the chains that its rules jump or go to,
// whose names `target` reads from a rule.
template <class VerdictOf, class TargetOf>
std::optional<Verdict> Walk(const Chains& chains, const std::string& chain, const VerdictOf& verdict_of,
                            const TargetOf& target_of, std::set<std::string>& entered) {
  const auto rules = chains.Rules.find(chain);
  if (rules == chains.Rules.end() || !entered.insert(chain).second) return std::nullopt;
  for (const std::string_view rule : rules->second) {
    if (const std::optional<Verdict> verdict = verdict_of(rule)) return verdict;
    if (const std::optional<std::string> next = target_of(chain, rule)) {
      if (const std::optional<Verdict> verdict = Walk(chains, *next, verdict_of, target_of, entered))
        return verdict;
    }
  }
  return std::nullopt;
}

template <class VerdictOf, class TargetOf>
Reading Read(const Chains& chains, const VerdictOf& verdict_of, const TargetOf& target_of) {
  Reading reading{.PolicyDrops = chains.PolicyDrops};
  std::set<std::string> entered;
  for (const std::string& entry : chains.Entries) {
    if (!reading.Rule) reading.Rule = Walk(chains, entry, verdict_of, target_of, entered);
  }
  return reading;
}

// Incoming packets enter at the chains hooked at input and meet the chains that those jump to; the chains
// hooked elsewhere, and the tables of families other than IP, see other packets. A chain is named within its
// table.
Reading ReadNft(std::string_view ruleset, int64_t port) {
  Chains chains;
  std::string table;
  std::string chain;
  for (std::string_view line : Split(ruleset, "\n")) {
    line = Trim(line);
    const std::vector<std::string_view> words = Fields(line);
    if (line.starts_with("table ")) {
      const bool ip = words.size() > 2 && IsOneOf(words[1], {"ip", "ip6", "inet"});
      table = ip ? fmt::format("{} {}", words[1], words[2]) : "";
      chain.clear();
    } else if (line.starts_with("chain ") && !table.empty() && words.size() > 1) {
      chain = fmt::format("{}/{}", table, words[1]);
      chains.Rules[chain];
    } else if (line == "}") {
      chain.clear();
    } else if (!chain.empty() && line.starts_with("type ")) {
      if (!line.contains(" hook input ")) continue;
      chains.Entries.push_back(chain);
      chains.PolicyDrops = chains.PolicyDrops || line.contains("policy drop");
    } else if (!chain.empty()) {
      chains.Rules[chain].push_back(line);
    }
  }
  return Read(
      chains, [&](std::string_view rule) { return NftVerdict(rule, port); },
      [](const std::string& from, std::string_view rule) -> std::optional<std::string> {
        const std::vector<std::string_view> words = Fields(rule);
        for (size_t i = 0; i + 1 < words.size(); ++i) {
          if (words[i] == "comment") break;
          if (words[i] == "jump" || words[i] == "goto")
            return fmt::format("{}/{}", from.substr(0, from.rfind('/')), words[i + 1]);
        }
        return std::nullopt;
      });
}

// `iptables -S` prints the rules of each chain, in order, as "-A CHAIN …".
Reading ReadIptables(std::string_view rules, int64_t port) {
  Chains chains{.Entries = {"INPUT"}};
  for (std::string_view line : Split(rules, "\n")) {
    line = Trim(line);
    if (line == "-P INPUT DROP") chains.PolicyDrops = true;
    const std::vector<std::string_view> words = Fields(line);
    if (words.size() > 2 && words[0] == "-A") chains.Rules[std::string(words[1])].push_back(line);
  }
  return Read(
      chains, [&](std::string_view rule) { return IptablesVerdict(rule, port); },
      [](const std::string&, std::string_view rule) -> std::optional<std::string> {
        const std::vector<std::string_view> words = Fields(rule);
        for (size_t i = 0; i + 1 < words.size(); ++i) {
          if (words[i] == "-j" || words[i] == "-g") return std::string(words[i + 1]);
        }
        return std::nullopt;
      });
}

SetupCheck Report(std::string_view tool, const Reading& reading, int64_t port) {
  SetupCheck check{.ID = "firewall", .Title = "Firewall rule", .Status = CheckStatus::kOk};
  if (reading.Rule == Verdict::kAccept) {
    check.Detail = fmt::format("{}: a rule accepts TCP port {}", tool, port);
  } else if (reading.Rule == Verdict::kDrop || reading.PolicyDrops) {
    check.Status = CheckStatus::kWarn;
    check.Detail = fmt::format("{}: incoming TCP port {} is dropped and no rule accepts it", tool, port);
    check.Fix = fmt::format("allow TCP port {} from Tailscale peers", port);
  } else {
    check.Detail = fmt::format("{}: no rule drops incoming TCP port {}", tool, port);
  }
  return check;
}

}  // namespace

SetupCheck ReadFirewallRules(const Result<std::string>& nft, const Result<std::string>& iptables,
                             int64_t port) {
  if (nft && !IsBlank(*nft)) return Report("nftables", ReadNft(*nft, port), port);
  if (iptables && !IsBlank(*iptables)) return Report("iptables", ReadIptables(*iptables, port), port);
  return {.ID = "firewall",
          .Title = "Firewall rule",
          .Status = CheckStatus::kWarn,
          .Detail = fmt::format("the rules of nftables and iptables could not be read (they need root, or "
                                "neither is installed), so TCP port {} was not looked up",
                                port),
          .Fix = fmt::format("allow TCP port {} from Tailscale peers", port)};
}

}  // namespace qv::admin::hostcheck
