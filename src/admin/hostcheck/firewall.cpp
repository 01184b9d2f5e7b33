#include <algorithm>
#include <optional>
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

// What the rules that incoming packets meet do to TCP packets to the port. As in the packet filter, the first
// rule that matches decides, and the policy only where none does.
struct Reading {
  std::optional<Verdict> Rule;
  bool PolicyDrops = false;
};

// Incoming packets meet the chains hooked at input, and the chains that those jump to; the chains hooked
// elsewhere, and the tables of families other than IP, see other packets.
Reading ReadNft(std::string_view ruleset, int64_t port) {
  Reading reading;
  bool ip_table = false;
  bool in_chain = false;
  bool incoming = false;
  for (std::string_view line : Split(ruleset, "\n")) {
    line = Trim(line);
    if (line.starts_with("table ")) {
      const std::vector<std::string_view> words = Fields(line);
      ip_table = words.size() > 1 && IsOneOf(words[1], {"ip", "ip6", "inet"});
      in_chain = false;
    } else if (line.starts_with("chain ")) {
      in_chain = true;
      incoming = true;
    } else if (line == "}") {
      in_chain = false;
    } else if (in_chain && ip_table && line.starts_with("type ")) {
      incoming = line.contains(" hook input ");
      reading.PolicyDrops = reading.PolicyDrops || (incoming && line.contains("policy drop"));
    } else if (in_chain && ip_table && incoming && !reading.Rule) {
      reading.Rule = NftVerdict(line, port);
    }
  }
  return reading;
}

Reading ReadIptables(std::string_view rules, int64_t port) {
  Reading reading;
  for (std::string_view line : Split(rules, "\n")) {
    line = Trim(line);
    if (line == "-P INPUT DROP") reading.PolicyDrops = true;
    if (line.starts_with("-A ") && !reading.Rule) reading.Rule = IptablesVerdict(line, port);
  }
  return reading;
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
