#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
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

// What a rule does to the incoming TCP packets to the port: nothing (it does not match them, or it has no
// verdict), end the packet's walk through the chains of its hook (accept, drop), leave its chain, or enter
// another chain and come back (jump) or not (goto).
struct Action {
  enum class Kind { kNone, kAccept, kDrop, kReturn, kJump, kGoto };
  Kind Does = Kind::kNone;
  std::string Chain;
};

// The chains of a ruleset with what each of their rules does, and the chains at which incoming packets enter,
// by their priority; of two with the same one, the packet meets first the one listed first.
struct Ruleset {
  struct Entry {
    std::string Chain;
    bool PolicyDrops = false;
  };
  std::map<std::string, std::vector<Action>, std::less<>> Chains;
  std::multimap<int64_t, Entry> Entries;
};

// How the packet fares: dropped by a rule or a policy, or let through, and then whether a rule accepted it
// anywhere or only the policies did.
struct Reading {
  bool Dropped = false;
  bool RuleAccepts = false;
};

enum class Outcome { kAccept, kDrop, kFellOff };

// Nested chains are followed this deep; the packet filters refuse deeper or looping ones.
constexpr int kMaxDepth = 16;

// What a packet meets from the start of a chain: the verdict that ends its walk, or none when it reaches the
// chain's end or a return. A jump comes back to the rule after it when the chain that it enters gives no
// verdict; a goto goes back to where the chain that it leaves would have returned.
Outcome Walk(const Ruleset& rules, std::string_view chain, int depth) {
  const auto actions = rules.Chains.find(chain);
  if (actions == rules.Chains.end() || depth > kMaxDepth) return Outcome::kFellOff;
  for (const Action& action : actions->second) {
    switch (action.Does) {
      case Action::Kind::kNone:
        break;
      case Action::Kind::kAccept:
        return Outcome::kAccept;
      case Action::Kind::kDrop:
        return Outcome::kDrop;
      case Action::Kind::kReturn:
        return Outcome::kFellOff;
      case Action::Kind::kJump:
        if (const Outcome outcome = Walk(rules, action.Chain, depth + 1); outcome != Outcome::kFellOff)
          return outcome;
        break;
      case Action::Kind::kGoto:
        return Walk(rules, action.Chain, depth + 1);
    }
  }
  return Outcome::kFellOff;
}

// A packet passes only when every chain at which it enters lets it through: an accept ends the walk of its
// own chain, and the next one still sees the packet; a drop in any ends it. A chain's policy decides where
// none of its rules does.
Reading Read(const Ruleset& rules) {
  Reading reading;
  for (const Ruleset::Entry& entry : rules.Entries | std::views::values) {
    const Outcome outcome = Walk(rules, entry.Chain, 0);
    if (outcome == Outcome::kDrop || (outcome == Outcome::kFellOff && entry.PolicyDrops)) {
      reading.Dropped = true;
      break;
    }
    reading.RuleAccepts = reading.RuleAccepts || outcome == Outcome::kAccept;
  }
  return reading;
}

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

enum class Syntax { kNft, kIptables };

// The words of a rule without its comment, each quoted text (an interface name, a log prefix) one word in
// its quotes without its blanks, so that neither is read as a verdict. nftables prints the comment last;
// iptables prints it as "--comment TEXT" among the matches.
std::vector<std::string> Words(std::string_view rule, Syntax syntax) {
  std::string unquoted;
  bool quoted = false;
  for (const char c : rule) {
    if (c == '"') {
      unquoted += c;
      quoted = !quoted;
    } else if (!quoted || (c != ' ' && c != '\t')) {
      unquoted += c;
    }
  }
  std::vector<std::string> words;
  const std::vector<std::string_view> fields = Fields(unquoted);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (syntax == Syntax::kNft && fields[i] == "comment") break;
    if (syntax == Syntax::kIptables && fields[i] == "--comment") {
      ++i;
      continue;
    }
    words.emplace_back(fields[i]);
  }
  return words;
}

// Whether a match holds for the packet that this check follows: a new TCP connection from a Tailscale peer,
// of IPv4 coming in on tailscale0 from Tailscale's addresses to an address of this host.
enum class Holds { kYes, kNo, kUnsure };

// What a match of one of these kinds says of that packet, for its `values`, such as "tailscale0",
// "{ established, related }" or "RELATED,ESTABLISHED"; kUnsure for any other kind.
enum class Match { kInterface, kState, kProtocol, kAddressType, kSource, kFamily };

Holds Weigh(Match match, std::string_view values, bool negated) {
  bool any = false;
  for (std::string_view value : Split(values, ",")) {
    value = Trim(value, " {}\"");
    const std::string lower = ToLower(value);
    switch (match) {
      case Match::kInterface:
        any = any || value == "tailscale0" ||
              ((value.ends_with('*') || value.ends_with('+')) &&
               std::string_view("tailscale0").starts_with(value.substr(0, value.size() - 1)));
        break;
      case Match::kState:
        any = any || lower == "new";
        break;
      case Match::kProtocol:
        any = any || lower == "tcp" || lower == "6";
        break;
      case Match::kAddressType:
        any = any || lower == "local";
        break;
      case Match::kFamily:
        any = any || lower == "ipv4" || lower == "ip";
        break;
      case Match::kSource:
        // A narrower range may or may not hold a peer's address.
        if (value != "100.64.0.0/10") return Holds::kUnsure;
        any = true;
        break;
    }
  }
  return any != negated ? Holds::kYes : Holds::kNo;
}

// An nftables verdict at `words[at]`, such as "accept", "reject with tcp reset" or "jump allowed".
Action NftVerdictAt(const std::vector<std::string>& words, size_t at) {
  const std::string& word = words[at];
  if (word == "accept") return {.Does = Action::Kind::kAccept};
  if (word == "drop" || word == "reject") return {.Does = Action::Kind::kDrop};
  if (word == "return") return {.Does = Action::Kind::kReturn};
  if ((word == "jump" || word == "goto") && at + 1 < words.size())
    return {.Does = word == "jump" ? Action::Kind::kJump : Action::Kind::kGoto, .Chain = words[at + 1]};
  return {};
}

// The verdict of a map such as "{ 22 : accept, 3200 : jump web }" for the port, read from the words at `at`
// on.
Action NftMapVerdict(const std::vector<std::string>& words, size_t at, int64_t port) {
  std::string map;
  for (size_t i = at; i < words.size() && !map.ends_with('}'); ++i) map += words[i] + " ";
  for (const std::string_view element : Split(Trim(map, " {}"), ",")) {
    const auto [ports, verdict, found] = Cut(element, ":");
    if (!found || !ListsPort(ports, port)) continue;
    const std::vector<std::string> verdict_words = Words(verdict, Syntax::kNft);
    if (!verdict_words.empty()) return NftVerdictAt(verdict_words, 0);
  }
  return {};
}

// The kind of the nftables match that starts at `words[at]`, and the number of its words before its value.
std::optional<std::pair<Match, size_t>> NftMatchAt(const std::vector<std::string>& words, size_t at) {
  const auto is = [&](std::initializer_list<std::string_view> key) {
    size_t i = at;
    for (const std::string_view word : key) {
      if (i >= words.size() || words[i++] != word) return false;
    }
    return true;
  };
  if (is({"iifname"})) return std::pair{Match::kInterface, size_t{1}};
  if (is({"ct", "state"})) return std::pair{Match::kState, size_t{2}};
  if (is({"meta", "l4proto"}) || is({"ip", "protocol"})) return std::pair{Match::kProtocol, size_t{2}};
  if (is({"ip", "saddr"})) return std::pair{Match::kSource, size_t{2}};
  if (is({"meta", "nfproto"}) || is({"meta", "protocol"})) return std::pair{Match::kFamily, size_t{2}};
  if (is({"fib", "daddr", "type"})) return std::pair{Match::kAddressType, size_t{3}};
  return std::nullopt;
}

// The value of a match from `words[at]` on, such as "3200", "!= 22" or "{ 22, 3200 }": whether it is negated,
// its text, and the index of the word after it.
struct NftValue {
  bool Negated = false;
  std::string Text;
  size_t Next = 0;
};

NftValue NftValueAt(const std::vector<std::string>& words, size_t at) {
  NftValue value{.Next = at};
  if (value.Next < words.size() && words[value.Next] == "!=") {
    value.Negated = true;
    ++value.Next;
  }
  for (; value.Next < words.size() &&
         (value.Text.empty() || (value.Text.starts_with('{') && !value.Text.ends_with('}')));
       ++value.Next) {
    value.Text += words[value.Next];
  }
  return value;
}

// The words of a log statement's options from `words[at]` on, such as "prefix \"in:\" level info".
size_t NftLogOptions(const std::vector<std::string>& words, size_t at) {
  static const std::set<std::string_view> kFlags = {
      "tcp", "ip", "sequence", "options", "sequence,options", "skuid", "ether", "all"};
  size_t i = at;
  while (i < words.size()) {
    if (IsOneOf(words[i], {"prefix", "level", "group", "snaplen", "queue-threshold"})) {
      i += 2;
    } else if (words[i] == "flags") {
      for (++i; i < words.size() && kFlags.contains(words[i]);) ++i;
    } else {
      break;
    }
  }
  return i;
}

// An nftables rule such as "ip saddr 100.64.0.0/10 tcp dport { 22, 3200 } counter accept": what it does to
// TCP packets to the port. A rule that names other ports, or a match that the packet misses, does nothing to
// them, and so does one whose verdict follows matches that this check cannot weigh, such as "ip saddr
// 10.0.0.0/8 drop", unless the verdict enters another chain. A verdict with no match before it but those
// that the packet meets, such as a closing "log prefix \"in: \" counter reject", applies to it.
Action NftAction(std::string_view rule, int64_t port) {
  const std::vector<std::string> words = Words(rule, Syntax::kNft);
  bool names_port = false;
  bool certain = true;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool dport = words[i] == "dport" && i > 0;
    if (dport && words[i - 1] != "tcp") return {};
    if (dport && i + 1 < words.size()) {
      if (words[i + 1] == "vmap" ||
          (words[i + 1] == "!=" && i + 2 < words.size() && words[i + 2] == "vmap")) {
        return NftMapVerdict(words, i + (words[i + 1] == "vmap" ? 2 : 3), port);
      }
      const NftValue ports = NftValueAt(words, i + 1);
      if (ListsPort(ports.Text, port) == ports.Negated) return {};
      names_port = true;
      i = ports.Next - 1;
      continue;
    }
    // A match of IPv6's header misses a packet of IPv4.
    if (words[i] == "ip6") return {};
    if (const auto match = NftMatchAt(words, i)) {
      const NftValue value = NftValueAt(words, i + match->second);
      const Holds holds = Weigh(match->first, value.Text, value.Negated);
      if (holds == Holds::kNo) return {};
      certain = certain && holds == Holds::kYes;
      i = value.Next - 1;
      continue;
    }
    if (words[i] == "log") {
      i = NftLogOptions(words, i + 1) - 1;
      continue;
    }
    const Action action = NftVerdictAt(words, i);
    if (action.Does == Action::Kind::kNone) {
      certain = certain && (IsOneOf(words[i], {"counter", "packets", "bytes"}) || ParseInt(words[i]));
      continue;
    }
    const bool enters = action.Does == Action::Kind::kJump || action.Does == Action::Kind::kGoto;
    return names_port || certain || enters ? action : Action{};
  }
  return {};
}

// A base chain's priority, a number or a name with an offset, such as "filter", "-150" or "filter - 10".
int64_t NftPriority(std::string_view type_line) {
  const auto [before, after, found] = Cut(type_line, " priority ");
  const std::vector<std::string_view> words = Fields(Cut(after, ";").Before);
  if (!found || words.empty()) return 0;
  static const std::map<std::string_view, int64_t> kNames = {
      {"raw", -300}, {"mangle", -150}, {"dstnat", -100}, {"filter", 0}, {"security", 50}, {"srcnat", 100}};
  const auto named = kNames.find(words[0]);
  int64_t priority = named != kNames.end() ? named->second : ParseInt(words[0]).value_or(0);
  if (words.size() > 2 && IsOneOf(words[1], {"+", "-"})) {
    const int64_t offset = ParseInt(words[2]).value_or(0);
    priority += words[1] == "+" ? offset : -offset;
  }
  return priority;
}

// Incoming packets enter at the chains hooked at input and meet the chains that those jump to; the chains
// hooked elsewhere, and the tables of families other than IPv4's, see other packets. Tailscale's peers come
// over IPv4. A chain is named within its table.
Reading ReadNft(std::string_view ruleset, int64_t port) {
  Ruleset rules;
  std::string table;
  std::string chain;
  for (std::string_view line : Split(ruleset, "\n")) {
    line = Trim(line);
    const std::vector<std::string_view> words = Fields(line);
    if (line.starts_with("table ")) {
      const bool ip = words.size() > 2 && IsOneOf(words[1], {"ip", "inet"});
      table = ip ? fmt::format("{} {}", words[1], words[2]) : "";
      chain.clear();
    } else if (line.starts_with("chain ") && !table.empty() && words.size() > 1) {
      chain = fmt::format("{}/{}", table, words[1]);
      rules.Chains[chain];
    } else if (line == "}") {
      chain.clear();
    } else if (!chain.empty() && line.starts_with("type ")) {
      if (!line.contains(" hook input ")) continue;
      rules.Entries.emplace(NftPriority(line),
                            Ruleset::Entry{.Chain = chain, .PolicyDrops = line.contains("policy drop")});
    } else if (!chain.empty() && !line.starts_with("policy ")) {
      Action action = NftAction(line, port);
      if (!action.Chain.empty()) action.Chain = fmt::format("{}/{}", table, action.Chain);
      rules.Chains[chain].push_back(std::move(action));
    }
  }
  return Read(rules);
}

// An iptables rule as `iptables -S` prints it, "-A CHAIN [matches] -j TARGET": what it does to TCP packets to
// the port. As in NftAction, a rule whose matches this check cannot weigh gives its verdict only when it
// enters another chain, and one with no match but those that the packet meets applies to it.
Action IptablesAction(std::string_view rule, int64_t port) {
  static const std::map<std::string_view, Match, std::less<>> kMatches = {
      {"-i", Match::kInterface},   {"--in-interface", Match::kInterface}, {"--ctstate", Match::kState},
      {"--state", Match::kState},  {"--dst-type", Match::kAddressType},   {"-s", Match::kSource},
      {"--source", Match::kSource}};
  const std::vector<std::string> words = Words(rule, Syntax::kIptables);
  bool names_port = false;
  bool certain = true;
  for (size_t i = 2; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    const bool negated = words[i - 1] == "!";
    if (word == "-j" || word == "-g") {
      const std::string& target = words[i + 1];
      if (target == "ACCEPT" || target == "DROP" || target == "REJECT" || target == "RETURN") {
        if (names_port || certain) {
          return {.Does = target == "ACCEPT"   ? Action::Kind::kAccept
                          : target == "RETURN" ? Action::Kind::kReturn
                                               : Action::Kind::kDrop};
        }
        return {};
      }
      return {.Does = word == "-j" ? Action::Kind::kJump : Action::Kind::kGoto, .Chain = target};
    }
    if (word == "-p" && (words[i + 1] == "tcp") == negated) return {};
    if (word == "--dport" || word == "--dports") {
      if (ListsPort(words[i + 1], port) == negated) return {};
      names_port = true;
    } else if (const auto match = kMatches.find(word); match != kMatches.end()) {
      const Holds holds = Weigh(match->second, words[i + 1], negated);
      if (holds == Holds::kNo) return {};
      certain = certain && holds == Holds::kYes;
      ++i;
    } else if (word.starts_with('-') && word != "-m" && word != "-p") {
      certain = false;
    }
  }
  return {};
}

// `iptables -S` prints the policies as "-P CHAIN POLICY" and the rules of each chain, in order, as
// "-A CHAIN …"; incoming packets enter at INPUT.
Reading ReadIptables(std::string_view lines, int64_t port) {
  Ruleset rules;
  Ruleset::Entry& input = rules.Entries.emplace(0, Ruleset::Entry{.Chain = "INPUT"})->second;
  for (std::string_view line : Split(lines, "\n")) {
    line = Trim(line);
    if (line == "-P INPUT DROP") input.PolicyDrops = true;
    const std::vector<std::string_view> words = Fields(line);
    if (words.size() > 2 && words[0] == "-A")
      rules.Chains[std::string(words[1])].push_back(IptablesAction(line, port));
  }
  return Read(rules);
}

SetupCheck Report(std::string_view tool, const Reading& reading, int64_t port) {
  SetupCheck check{.ID = "firewall", .Title = "Firewall rule", .Status = CheckStatus::kOk};
  if (reading.Dropped) {
    check.Status = CheckStatus::kWarn;
    check.Detail = fmt::format("{}: incoming TCP port {} is dropped and no rule accepts it", tool, port);
    check.Fix = fmt::format("allow TCP port {} from Tailscale peers", port);
  } else if (reading.RuleAccepts) {
    check.Detail = fmt::format("{}: a rule accepts TCP port {}", tool, port);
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
  // Read, an empty ruleset is one without a firewall.
  if (nft) return Report("nftables", ReadNft(*nft, port), port);
  return {.ID = "firewall",
          .Title = "Firewall rule",
          .Status = CheckStatus::kWarn,
          .Detail = fmt::format("the rules of nftables and iptables could not be read (they need root, or "
                                "neither is installed), so TCP port {} was not looked up",
                                port),
          .Fix = fmt::format("allow TCP port {} from Tailscale peers", port)};
}

}  // namespace qv::admin::hostcheck
