/*
 * Tests the host checks on text and temporary folders, so that the results depend little on the
 * machine. The file checks work on a root that HostFilesTest fills; the service and firewall
 * readers get the tools' answers as strings, with an Error for a tool that failed. Where a check
 * starts a program itself, PATH is pointed at a folder of small shell scripts, and the port and
 * version checks meet an HTTP fake. The firewall tables fix, rule set by rule set, what becomes of
 * a new TCP packet to port 3200.
 */
#include "admin/hostcheck/hostcheck.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/daemon.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::admin::hostcheck {
namespace {

using setup::CheckStatus;
using test::Must;
using ::testing::HasSubstr;

// Gives each test an empty folder to serve as the installation's root. It counts as a source
// checkout until a test writes a release.json into it.
class HostFilesTest : public ::testing::Test {
 protected:
  // Writes the file and returns its manifest line, with `separator` between digest and path.
  std::string Listed(std::string_view relative, std::string_view content, std::string_view separator = " ") {
    Must(os::MkdirAll(path::Dir(root_.Path(relative))));
    Must(os::WriteFile(root_.Path(relative), content));
    // The digest is that of `content` as written now. A test that overwrites the file later makes
    // the line stale, which is how a changed file is produced.
    return crypto::Sha256Hex(content) + std::string(separator) + std::string(relative) + "\n";
  }
  void Manifest(std::string_view text) { Must(os::WriteFile(root_.Path("files.sha256"), text)); }

  test::TempDir root_;
};

TEST_F(HostFilesTest, EveryManifestLayoutChecksTheFileUnderTheRoot) {
  EXPECT_EQ(CheckProgramFiles(root_.Path()).Status, CheckStatus::kWarn);
  // The three entries use one space, space and asterisk, and two spaces. The other lines must not
  // count: one is too short for a digest, the other has an x where the space after 64 characters
  // belongs. Hence "3 files intact".
  Manifest(Listed("bin/a", "a") + Listed("bin/b", "b", " *") + Listed("c", "c", "  ") + "short line\n" +
           std::string(64, 'f') + "xnot-counted\n");
  const setup::SetupCheck intact = CheckProgramFiles(root_.Path());
  EXPECT_EQ(intact.Status, CheckStatus::kOk);
  EXPECT_EQ(intact.Detail, "3 files intact");
}

TEST_F(HostFilesTest, ChangedAndMissingFilesAreListedFiveAtMost) {
  // Upper-casing changes both digest and path, and the next line puts the path back. What is left
  // is the right digest in the wrong letter case, which counts as changed. The search cannot hit
  // the digest, whose letters end at F.
  std::string manifest = ToUpper(Listed("upper", "u"));
  manifest.replace(manifest.find("UPPER"), 5, "upper");
  for (int i = 0; i < 5; ++i) manifest += Listed(fmt::format("f{}", i), "old");
  // The manifest keeps the digests of "old" while the files now hold "new".
  for (int i = 0; i < 5; ++i) Must(os::WriteFile(root_.Path(fmt::format("f{}", i)), "new"));
  manifest += crypto::Sha256Hex("gone") + " gone\n";
  Manifest(manifest);
  const setup::SetupCheck damaged = CheckProgramFiles(root_.Path());
  EXPECT_EQ(damaged.Status, CheckStatus::kMissing);
  // 1 + 5 + 1 entries differ. Five are named in the manifest's order, upper and f0 to f3; f4,
  // which is changed, and gone, which was not written, make up the "2 more".
  EXPECT_EQ(damaged.Detail,
            "7 of 7 files differ: upper (changed), f0 (changed), f1 (changed), f2 (changed), f3 (changed), … "
            "2 more");
  EXPECT_EQ(damaged.Fix, "repair by re-running the installer");
}

TEST_F(HostFilesTest, ThePlatformComparesTheReleaseWithTheHost) {
  // Built from the running system's name, because CheckPlatform recognises emulation only within
  // that system.
  const std::string amd64 = std::string(os::kName) + "-amd64";
  const std::string arm64 = std::string(os::kName) + "-arm64";
  const auto release = [&](std::string_view platform) {
    Must(os::WriteFile(root_.Path("release.json"),
                       fmt::format(R"({{"platform": "{}", "version": "1.2.3"}})", platform)));
  };
  // Has to come before the first call of `release`, as it needs a root without release.json.
  EXPECT_EQ(CheckPlatform(root_.Path(), amd64).Detail,
            amd64 + "; no release.json — a source checkout, not a release install");
  release(amd64);
  const setup::SetupCheck same = CheckPlatform(root_.Path(), amd64);
  EXPECT_EQ(same.Status, CheckStatus::kOk);
  EXPECT_EQ(same.Detail, amd64 + ", build 1.2.3 for " + amd64);
  // The amd64 build stays in place and just the host changes, which is the one mismatch that ends
  // in a warning.
  const setup::SetupCheck emulated = CheckPlatform(root_.Path(), arm64);
  EXPECT_EQ(emulated.Status, CheckStatus::kWarn);
  EXPECT_EQ(emulated.Fix,
            "this is the x64 build running under emulation — update once a " + arm64 + " release exists");
  // The other way round there is no emulation to fall back on, so the advice is to reinstall.
  release(arm64);
  EXPECT_EQ(CheckPlatform(root_.Path(), amd64).Status, CheckStatus::kMissing);
  EXPECT_EQ(CheckPlatform(root_.Path(), amd64).Fix, "reinstall with this platform's installer");

  const std::string fallback = root_.Path("fallback");
  // release.json is in the root by now. Two levels above bin/quorvantelisk-admin is the root
  // itself; two above a/b/quorvantelisk-admin is the folder a, which holds none, so the fallback
  // is returned. Neither program has to exist.
  EXPECT_EQ(ProgramRoot(root_.Path("bin/quorvantelisk-admin"), fallback), root_.Path());
  EXPECT_EQ(ProgramRoot(root_.Path("a/b/quorvantelisk-admin"), fallback), fallback);
}

TEST_F(HostFilesTest, OnlyAnInstalledCopyLooksForItsLauncher) {
  const setup::SetupCheck checkout = CheckPathCommand(root_.Path());
  EXPECT_EQ(checkout.Status, CheckStatus::kOk);
  EXPECT_THAT(checkout.Detail, HasSubstr("not needed in a source checkout"));
  // The file's presence alone ends the treatment as a checkout; CheckPathCommand does not read
  // what it says.
  Must(os::WriteFile(root_.Path("release.json"), R"({"version": "1.0.0"})"));
  // Just the difference is tested, since whether a launcher is found depends on the PATH of the
  // machine that runs the test.
  EXPECT_NE(CheckPathCommand(root_.Path()).Detail, checkout.Detail);
}

TEST(HostCheckTest, FreeSpaceThresholds) {
  struct Case {
    uint64_t Free;
    CheckStatus Status;
  };
  // One value for each range: 400 MiB is below 512 MiB, 1536 MiB lies between 512 MiB and 2 GiB,
  // and 3 GiB is above both.
  for (const Case& c : {Case{400ull << 20, CheckStatus::kMissing}, Case{1536ull << 20, CheckStatus::kWarn},
                        Case{3ull << 30, CheckStatus::kOk}}) {
    EXPECT_EQ(CheckDisk("/r", c.Free).Status, c.Status) << c.Free;
  }
  EXPECT_EQ(CheckDisk("/r", uint64_t{3} << 30).Detail, "3.0 GB free under /r");
  EXPECT_EQ(CheckDisk("/r", Result<uint64_t>(Error("denied"))).Detail, "could not read: denied");
}

TEST(HostCheckTest, TheFirewallMattersOnlyBeyondLoopback) {
  const Context ctx = Context::Background();
  const setup::SetupCheck local = CheckFirewall(ctx, "127.0.0.1", 3200);
  EXPECT_EQ(local.Status, CheckStatus::kOk);
  EXPECT_EQ(local.Detail, "not needed — the dashboard listens on 127.0.0.1 only");
  if (!os::kWindows) {
    // The rules are read from tools of this test's own: nftables that cannot be read, and an iptables that,
    // like the real one, lists only the chain that it is asked for, and every chain when asked for none.
    const test::TempDir tools;
    test::ScopedEnv env("PATH", tools.Path());
    // The folder is still empty, so neither nft nor iptables can be started, and with two errors
    // the check can only warn.
    const setup::SetupCheck unread = CheckFirewall(ctx, "0.0.0.0", 3200);
    EXPECT_EQ(unread.Status, CheckStatus::kWarn);
    EXPECT_EQ(unread.Title, "Firewall rule");
    EXPECT_EQ(unread.Fix, "allow TCP port 3200 from Tailscale peers");
    // This nft starts and fails, which Run turns into an error just as if it were absent.
    tools.Write("nft", "#!/bin/sh\nexit 1\n", 0755);
    // With `iptables -S` the script gets one argument and prints the accepting rule; with
    // `iptables -S INPUT` it would get two and leave the rule out. It uses the shell's own echo
    // and test, so it runs although PATH holds nothing else.
    tools.Write(
        "iptables",
        "#!/bin/sh\necho '-P INPUT DROP'\necho '-N ufw-user-input'\necho '-A INPUT -j ufw-user-input'\n"
        "[ $# -gt 1 ] || echo '-A ufw-user-input -p tcp -m tcp --dport 3200 -j ACCEPT'\n",
        0755);
    // nftables gives an error, so iptables decides: INPUT jumps to ufw-user-input, whose rule
    // accepts port 3200 before the policy DROP is reached.
    const setup::SetupCheck open = CheckFirewall(ctx, "0.0.0.0", 3200);
    EXPECT_EQ(open.Status, CheckStatus::kOk);
    EXPECT_EQ(open.Detail, "iptables: a rule accepts TCP port 3200");
  }
}

// Without a Tailscale address the dashboard is reachable where it listens: a loopback dashboard on this
// machine alone, never "the LAN" beside the other checks' "listens on 127.0.0.1 only".
TEST(HostCheckUnixTest, WithoutATailscaleAddressTheDetailSaysWhereTheDashboardIsReachable) {
  const test::TempDir tools;
  // With PATH reduced to an empty folder, `tailscale` is not found there even on a machine that
  // has it.
  test::ScopedEnv env("PATH", tools.Path());
  const Context ctx = Context::Background();
  const setup::SetupCheck local = CheckTailscale(ctx, "127.0.0.1", 3200);
  EXPECT_EQ(local.Status, CheckStatus::kWarn);
  EXPECT_EQ(local.Detail,
            "no Tailscale address (not installed or not connected) — the dashboard is reachable on this "
            "machine only");
  const setup::SetupCheck open = CheckTailscale(ctx, "0.0.0.0", 3200);
  EXPECT_EQ(open.Detail,
            "no Tailscale address (not installed or not connected) — the dashboard is reachable on this "
            "machine and the LAN only");
  // Now an address is printed, and the detail is the URL although the dashboard listens on
  // loopback; an open dashboard would differ in status and fix.
  tools.Write("tailscale", "#!/bin/sh\necho 100.64.0.7\n", 0755);
  EXPECT_EQ(CheckTailscale(ctx, "127.0.0.1", 3200).Detail, "http://100.64.0.7:3200");
}

// Runs one table of rule sets through ReadFirewallRules for port 3200. A packet that a rule
// accepts and one that no rule drops are both kOk; a dropped packet is a warning, and so is the
// case where neither tool could be read.
TEST(HostCheckTest, TheFirewallRulesAreLookedUpForTheDashboardsPort) {
  struct Case {
    Result<std::string> Nft;
    Result<std::string> Iptables;
    CheckStatus Status;
    std::string Detail;
  };
  // Stands for a tool that failed, in the words that Run uses. An empty string is something else:
  // a rule set that was read and holds no rules.
  const Result<std::string> unreadable = Error("exit status 1");
  // The chain is left open so that a case can add its own rules. It drops by policy and accepts
  // port 22 alone, so by itself it blocks port 3200.
  const std::string nft_drop =
      "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; "
      "policy drop;\n\t\ttcp dport 22 accept\n";
  // The cases guard against misreadings. Port 3200 must match within { 80, 3200 }, 3000-3300 and
  // 22,3200, yet not as the beginning of 32000 and not behind `!`. A udp rule does not count, and
  // "not dropped" or "accepted" inside a comment is no verdict. Where a drop and an accept both
  // match, the earlier one decides, and a rule in a chain that incoming packets do not reach
  // decides nothing. Several listings stop before their closing braces and must still be judged.
  const std::vector<Case> cases = {
      {unreadable, unreadable, CheckStatus::kWarn,
       "the rules of nftables and iptables could not be read (they need root, or neither is installed), so "
       "TCP "
       "port 3200 was not looked up"},
      // An empty ruleset that root could read holds no firewall.
      {std::string(""), unreadable, CheckStatus::kOk, "nftables: no rule drops incoming TCP port 3200"},
      {nft_drop + "\t\ttcp dport { 80, 3200 } accept\n\t}\n}\n", unreadable, CheckStatus::kOk,
       "nftables: a rule accepts TCP port 3200"},
      {nft_drop + "\t\ttcp dport 3000-3300 accept\n", unreadable, CheckStatus::kOk,
       "nftables: a rule accepts TCP port 3200"},
      {nft_drop + "\t}\n}\n", unreadable, CheckStatus::kWarn,
       "nftables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {std::string("table inet filter {\n\tchain input {\n\t\ttcp dport 32000 drop\n"), unreadable,
       CheckStatus::kOk, "nftables: no rule drops incoming TCP port 3200"},
      {std::string(""), std::string("-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 3200 -j ACCEPT\n"),
       CheckStatus::kOk, "iptables: a rule accepts TCP port 3200"},
      {unreadable, std::string("-P INPUT ACCEPT\n-A INPUT -p tcp -m multiport --dports 22,3200 -j REJECT\n"),
       CheckStatus::kWarn, "iptables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {unreadable, std::string("-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"),
       CheckStatus::kWarn, "iptables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {unreadable, std::string("-P INPUT ACCEPT\n"), CheckStatus::kOk,
       "iptables: no rule drops incoming TCP port 3200"},
      // Only a rule that matches incoming TCP packets to the port counts, and the first such one decides.
      {nft_drop + "\t\tudp dport 3200 accept\n\t}\n\tchain output {\n\t\ttype filter hook output priority "
                  "filter; policy accept;\n\t\ttcp dport 3200 accept\n\t}\n}\n",
       unreadable, CheckStatus::kWarn, "nftables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {nft_drop + "\t\ttcp dport 3200 drop\n\t\ttcp dport 3200 accept\n\t}\n}\n", unreadable,
       CheckStatus::kWarn, "nftables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {std::string(
           "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
           "accept;\n\t\ttcp dport 3200 counter accept comment \"not dropped\"\n\t}\n\tchain output {\n\t\t"
           "type filter hook output priority filter; policy accept;\n\t\ttcp dport 3200 drop\n"),
       unreadable, CheckStatus::kOk, "nftables: a rule accepts TCP port 3200"},
      {std::string(
           "table inet filter {\n\tchain output {\n\t\ttype filter hook output priority filter; policy "
           "drop;\n\t\ttcp dport 3200 drop\n\t}\n}\ntable netdev edge {\n\tchain ingress {\n\t\ttcp dport "
           "3200 drop\n"),
       unreadable, CheckStatus::kOk, "nftables: no rule drops incoming TCP port 3200"},
      {unreadable, std::string("-P INPUT DROP\n-A INPUT -p udp -m udp --dport 3200 -j ACCEPT\n"),
       CheckStatus::kWarn, "iptables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {unreadable,
       std::string(
           "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 3200 -m comment --comment accepted -j DROP\n"),
       CheckStatus::kWarn, "iptables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {unreadable, std::string("-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp ! --dport 3200 -j DROP\n"),
       CheckStatus::kOk, "iptables: no rule drops incoming TCP port 3200"},
      // Rules are read in the order that a packet meets them, through the chains that it jumps to, and not
      // in the chains that only outgoing or forwarded packets meet.
      {unreadable,
       std::string("-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-A FORWARD -p tcp -m tcp --dport 3200 -j DROP\n"
                   "-A OUTPUT -p tcp -m tcp --dport 3200 -j DROP\n"),
       CheckStatus::kOk, "iptables: no rule drops incoming TCP port 3200"},
      {unreadable,
       std::string("-P INPUT ACCEPT\n-N deny\n-N out\n-A INPUT -j deny\n-A INPUT -p tcp -m tcp --dport 3200 "
                   "-j ACCEPT\n-A OUTPUT -j out\n-A deny -p tcp -m tcp --dport 3200 -j DROP\n"
                   "-A out -p tcp -m tcp --dport 3200 -j ACCEPT\n"),
       CheckStatus::kWarn, "iptables: incoming TCP port 3200 is dropped and no rule accepts it"},
      {unreadable,
       std::string("-P INPUT DROP\n-N ufw-user-input\n-A INPUT -j ufw-user-input\n-A ufw-user-input -p tcp "
                   "-m tcp --dport 3200 -j ACCEPT\n"),
       CheckStatus::kOk, "iptables: a rule accepts TCP port 3200"},
      {std::string("table inet filter {\n\tchain out_rules {\n\t\ttcp dport 3200 drop\n\t}\n\tchain input "
                   "{\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n\tchain output "
                   "{\n\t\ttype filter hook output priority filter; policy accept;\n\t\tjump out_rules\n"
                   "\t}\n}\n"),
       unreadable, CheckStatus::kOk, "nftables: no rule drops incoming TCP port 3200"},
      {std::string("table inet filter {\n\tchain allowed {\n\t\ttcp dport 3200 accept\n\t}\n\tchain input "
                   "{\n\t\ttype filter hook input priority filter; policy drop;\n\t\tiifname \"tailscale0\" "
                   "jump allowed\n\t}\n}\n"),
       unreadable, CheckStatus::kOk, "nftables: a rule accepts TCP port 3200"},
  };
  for (const Case& c : cases) {
    const setup::SetupCheck check = ReadFirewallRules(c.Nft, c.Iptables, 3200);
    EXPECT_EQ(check.Status, c.Status) << c.Detail;
    EXPECT_EQ(check.Detail, c.Detail);
    // Advice has to be there exactly when the status is not kOk.
    EXPECT_EQ(check.Fix.empty(), c.Status == CheckStatus::kOk) << c.Detail;
  }
}

// Under nftables every base chain hooked at input sees the packet, in the order of its priority: an accept
// ends only its own chain, a drop in any ends the packet, and each chain's policy decides where its rules do
// not.
TEST(HostCheckTest, AnIncomingPacketMustPassEveryInputChainOfNftables) {
  // Makes a base chain hooked at input, so the cases differ in name, priority, policy and rules
  // alone. `rules` brings its own tabs and line ends; when it is empty the policy decides.
  const auto chain = [](std::string_view name, std::string_view priority, std::string_view policy,
                        std::string_view rules) {
    return fmt::format("\tchain {} {{\n\t\ttype filter hook input priority {}; policy {};\n{}\t}}\n", name,
                       priority, policy, rules);
  };
  // The name includes the family, as in "ip6 filter6", because the family decides whether the
  // chain sees an IPv4 packet.
  const auto table = [](std::string_view name, const std::string& chains) {
    return fmt::format("table {} {{\n{}}}\n", name, chains);
  };
  const std::string accept = "\t\ttcp dport 3200 accept\n";
  // This and the next detail both mean that the packet gets in: here a rule accepted it, there
  // nothing but accepting policies let it through.
  const std::string open = "nftables: a rule accepts TCP port 3200";
  const std::string passed = "nftables: no rule drops incoming TCP port 3200";
  const std::string blocked = "nftables: incoming TCP port 3200 is dropped and no rule accepts it";
  struct Case {
    std::string Ruleset;
    std::string Detail;
  };
  // The lowest priority comes first: "filter - 10" before "filter", and "-150" before "10"
  // although it is listed later. In those cases the early accept does not save the packet from the
  // later drop. "security" comes after "filter", so its drop policy blocks what the first chain
  // accepted, while with policy accept and a drop for port 22 the packet gets through. In the
  // firewalld cases the closing reject decides unless an accept for port 3200 stands before it.
  const std::vector<Case> cases = {
      // An accept in the first chain, a drop in the second, in whichever order they are listed.
      {table("inet filter", chain("early", "filter - 10", "accept", accept) +
                                chain("late", "filter", "accept", "\t\ttcp dport 3200 drop\n")),
       blocked},
      {table("inet filter", chain("late", "10", "accept", "\t\ttcp dport 3000-3300 reject\n") +
                                chain("early", "-150", "accept", accept)),
       blocked},
      // The second chain's policy drops what its rules do not accept, also in a table of its own.
      {table("inet filter", chain("input", "filter", "accept", accept)) +
           table("ip firewall", chain("INPUT", "security", "drop", "\t\ttcp dport 22 accept\n")),
       blocked},
      {table("inet filter", chain("input", "filter", "drop", accept)) +
           table("ip firewall", chain("INPUT", "security", "accept", "\t\ttcp dport 22 drop\n")),
       open},
      {table("inet filter", chain("a", "filter", "drop", accept) + chain("b", "mangle", "drop", accept)),
       open},
      {table("inet filter", chain("a", "filter", "accept", "") + chain("b", "raw", "accept", "")), passed},
      // A chain of IPv6's own family does not see the packet.
      {table("inet filter", chain("input", "filter", "accept", "")) +
           table("ip6 filter6", chain("input", "filter", "drop", "")),
       passed},
      // A closing rule without a match applies to every packet that reaches it, as firewalld's does.
      {table("inet firewalld",
             chain("filter_INPUT", "filter + 10", "accept",
                   "\t\tct state { established, related } accept\n\t\tiifname \"lo\" accept\n\t\tct state "
                   "invalid drop\n\t\treject with icmpx admin-prohibited\n")),
       blocked},
      {table("inet firewalld",
             chain("filter_INPUT", "filter + 10", "accept",
                   "\t\ttcp dport 3200 ct state new accept\n\t\tcounter packets 4 bytes 240 "
                   "reject with icmpx admin-prohibited\n")),
       open},
  };
  for (const Case& c : cases) {
    const setup::SetupCheck check = ReadFirewallRules(c.Ruleset, Error("exit status 1"), 3200);
    EXPECT_EQ(check.Detail, c.Detail) << c.Ruleset;
  }
}

// Rules of nftables and of iptables, either empty when it could not be read, and the check's detail for them.
struct RulesCase {
  // An empty string becomes an error in ExpectDetails, so a rule set that was read and is empty
  // cannot be written in this form.
  std::string Nft;
  std::string Iptables;
  std::string Detail;
};

// Compares the detail alone, which also shows the tool that decided, as its name is the beginning
// of the expected text.
void ExpectDetails(const std::vector<RulesCase>& cases) {
  for (const RulesCase& c : cases) {
    const Result<std::string> none = Error("exit status 1");
    const setup::SetupCheck check =
        ReadFirewallRules(c.Nft.empty() ? none : Result<std::string>(c.Nft),
                          c.Iptables.empty() ? none : Result<std::string>(c.Iptables), 3200);
    EXPECT_EQ(check.Detail, c.Detail) << c.Nft << c.Iptables;
  }
}

// A jump comes back to the rule after it when the chain that it enters gives no verdict, a return leaves the
// chain early, and a goto does not come back: the chain's caller, or its policy, decides next.
TEST(HostCheckTest, JumpsGotosAndReturnsAreFollowedAsThePacketFilterDoes) {
  const std::string open = ": a rule accepts TCP port 3200";
  const std::string passed = ": no rule drops incoming TCP port 3200";
  const std::string blocked = ": incoming TCP port 3200 is dropped and no rule accepts it";
  // Three chains to jump to, then the input chain, left open for the case's rules. For port 3200
  // `allowed` gives no verdict, `checks` returns before its drop of 3000-3300, and `web` accepts.
  // If the rules decide nothing, the policy drops.
  const std::string head =
      "table inet filter {\n\tchain allowed {\n\t\ttcp dport 22 accept\n\t}\n"
      "\tchain checks {\n\t\ttcp dport 3200 return\n\t\ttcp dport 3000-3300 drop\n\t}\n"
      "\tchain web {\n\t\ttcp dport 3200 accept\n\t}\n\tchain input {\n\t\ttype filter hook "
      "input priority filter; policy drop;\n";
  // After `goto allowed` the accept that follows is not reached and the policy drops; after `jump
  // allowed` it is reached. A jump whose own match fails, for udp or port 22, is not taken, so
  // `web` cannot accept. In the map, 3200 falls into 3000-3300 and goes to `web`. `!= 22` matches
  // 3200, so that drop decides before the accept. The iptables cases use -g for goto and RETURN,
  // and end with a udp jump into a dropping chain, which the TCP packet does not take.
  const std::vector<RulesCase> cases = {
      {head + "\t\tgoto allowed\n\t\ttcp dport 3200 accept\n\t}\n}\n", "", "nftables" + blocked},
      {head + "\t\tjump allowed\n\t\ttcp dport 3200 accept\n\t}\n}\n", "", "nftables" + open},
      {head + "\t\tjump checks\n\t\ttcp dport 3200 accept\n\t}\n}\n", "", "nftables" + open},
      {head + "\t\tudp dport 3200 jump web\n\t\ttcp dport 22 jump web\n\t}\n}\n", "", "nftables" + blocked},
      {head + "\t\ttcp dport vmap { 22 : accept, 3000-3300 : jump web }\n\t}\n}\n", "", "nftables" + open},
      {head + "\t\ttcp dport != 22 drop\n\t\ttcp dport 3200 accept\n\t}\n}\n", "", "nftables" + blocked},
      {"", "-P INPUT DROP\n-N allowed\n-A INPUT -g allowed\n-A INPUT -p tcp --dport 3200 -j ACCEPT\n",
       "iptables" + blocked},
      {"",
       "-P INPUT ACCEPT\n-N checks\n-A INPUT -j checks\n-A INPUT -p tcp -m tcp --dport 3200 -j ACCEPT\n"
       "-A checks -p tcp -m tcp --dport 3200 -j RETURN\n-A checks -j DROP\n",
       "iptables" + open},
      {"",
       "-P INPUT ACCEPT\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i lo -j "
       "ACCEPT\n-A INPUT -j REJECT --reject-with icmp-host-prohibited\n",
       "iptables" + blocked},
      {"", "-P INPUT ACCEPT\n-N web\n-A INPUT -p udp -j web\n-A web -j DROP\n", "iptables" + passed},
  };
  ExpectDetails(cases);
}

// The packet is a new TCP connection from a Tailscale peer to an address of this host, coming in on
// tailscale0. Matches that it certainly meets or misses decide like a port does; a log statement is no
// match, so a closing "log ... drop" applies to every packet, and ufw's return for local addresses returns.
TEST(HostCheckTest, WhatANewPacketFromAPeerCertainlyMeetsDecides) {
  const std::string open = ": a rule accepts TCP port 3200";
  const std::string passed = ": no rule drops incoming TCP port 3200";
  const std::string blocked = ": incoming TCP port 3200 is dropped and no rule accepts it";
  // The chain `user` accepts port 3200, but no case jumps to it. Counting rules without following
  // jumps would therefore report an accepted port in the cases that expect a block.
  const auto nft = [](std::string_view policy, std::string_view rules) {
    return fmt::format(
        "table inet filter {{\n\tchain user {{\n\t\ttcp dport 3200 accept\n\t}}\n\tchain "
        "input {{\n\t\ttype filter hook input priority filter; policy {};\n{}\t}}\n}}\n",
        policy, rules);
  };
  // The packet is new, so the lo, ESTABLISHED and INVALID rules miss it. In ufw-not-local its
  // destination is LOCAL, so it returns before the closing DROP and goes on to ufw-user-input.
  // That chain is empty here, and the policy DROP decides unless a case appends an accept to it.
  const std::string ufw =
      "-P INPUT DROP\n-N ufw-before-input\n-N ufw-logging-deny\n-N ufw-not-local\n-N ufw-user-input\n"
      "-A INPUT -j ufw-before-input\n-A ufw-before-input -i lo -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j ufw-logging-deny\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j DROP\n-A ufw-before-input -j ufw-not-local\n"
      "-A ufw-before-input -j ufw-user-input\n-A ufw-logging-deny -m conntrack --ctstate INVALID -m limit "
      "--limit 3/min --limit-burst 10 -j RETURN\n-A ufw-logging-deny -m limit --limit 3/min --limit-burst 10 "
      "-j LOG --log-prefix \"[UFW BLOCK] \"\n-A ufw-not-local -m addrtype --dst-type LOCAL -j RETURN\n"
      "-A ufw-not-local -m addrtype --dst-type MULTICAST -j RETURN\n-A ufw-not-local -m limit --limit 3/min "
      "--limit-burst 10 -j ufw-logging-deny\n-A ufw-not-local -j DROP\n";
  // The packet comes in on tailscale0, not eth0 or lo, its source lies in the peers' range, and it
  // is IPv4, TCP and new. So an accept for its interface, source or protocol lets it in without
  // naming the port, while `ip6 saddr` and `l4proto udp` miss. A rule with `! -i tailscale0`
  // misses it and one with `! -i lo` meets it. `log` and `counter` before a verdict do not change
  // it, and a `return` in the input chain itself leads to the policy.
  const std::vector<RulesCase> cases = {
      {nft("accept",
           "\t\tct state established,related accept\n\t\tlog prefix \"in: \" level info counter "
           "packets 3 bytes 180 drop\n"),
       "", "nftables" + blocked},
      {nft("accept", "\t\tlog flags all reject with icmpx admin-prohibited\n"), "", "nftables" + blocked},
      {nft("accept", "\t\tiifname \"eth0\" log drop\n"), "", "nftables" + passed},
      {nft("drop", "\t\tiifname \"lo\" accept\n\t\tct state { established, related } accept\n"), "",
       "nftables" + blocked},
      {nft("drop", "\t\tiifname \"tailscale0\" accept\n"), "", "nftables" + open},
      {nft("drop", "\t\tip saddr 100.64.0.0/10 counter accept\n"), "", "nftables" + open},
      {nft("drop", "\t\tct state new meta l4proto tcp accept\n"), "", "nftables" + open},
      // The packet is one of IPv4.
      {nft("drop", "\t\tip6 saddr fd7a:115c:a1e0::/48 tcp dport 3200 accept\n\t\tmeta nfproto ipv6 accept\n"),
       "", "nftables" + blocked},
      {nft("drop", "\t\tmeta nfproto ipv4 accept\n"), "", "nftables" + open},
      {nft("drop", "\t\tiifname != \"lo\" meta l4proto udp accept\n"), "", "nftables" + blocked},
      // ufw through iptables-nft, and through iptables.
      {nft("drop", "\t\tfib daddr type local counter packets 0 bytes 0 return\n\t\tcounter drop\n"), "",
       "nftables" + blocked},
      {"table ip filter {\n\tchain ufw-not-local {\n\t\tfib daddr type local counter packets 0 bytes 0 "
       "return\n\t\tcounter packets 0 bytes 0 drop\n\t}\n\tchain ufw-user-input {\n\t\tmeta l4proto tcp tcp "
       "dport 3200 counter packets 0 bytes 0 accept\n\t}\n\tchain INPUT {\n\t\ttype filter hook input "
       "priority "
       "filter; policy drop;\n\t\tcounter packets 0 bytes 0 jump ufw-not-local\n\t\tcounter packets 0 bytes "
       "0 jump ufw-user-input\n\t}\n}\n",
       "", "nftables" + open},
      {"", ufw + "-A ufw-user-input -p tcp -m tcp --dport 3200 -j ACCEPT\n", "iptables" + open},
      {"", ufw, "iptables" + blocked},
      {"", "-P INPUT DROP\n-A INPUT -i tailscale0 -j ACCEPT\n", "iptables" + open},
      {"", "-P INPUT DROP\n-A INPUT -m conntrack --ctstate NEW -s 100.64.0.0/10 -j ACCEPT\n",
       "iptables" + open},
      {"", "-P INPUT ACCEPT\n-A INPUT -s 100.64.0.0/10 ! -i tailscale0 -j DROP\n", "iptables" + passed},
      {"", "-P INPUT ACCEPT\n-A INPUT ! -i lo -j DROP\n", "iptables" + blocked},
  };
  ExpectDetails(cases);
}

TEST(HostCheckTest, TheUserUnitIsFoundBySystemdOrByItsFileAndIsOptional) {
  const std::string unit = "systemd user unit quorvantelisk.service";
  const setup::SetupCheck running =
      ReadUserUnit(std::string("LoadState=loaded\nActiveState=active\n"), std::nullopt);
  EXPECT_EQ(running.Status, CheckStatus::kOk);
  EXPECT_EQ(running.Detail, unit + " registered, active");
  const setup::SetupCheck stopped =
      ReadUserUnit(std::string("LoadState=loaded\nActiveState=inactive\n"), std::nullopt);
  EXPECT_EQ(stopped.Status, CheckStatus::kWarn);
  EXPECT_EQ(stopped.Fix, "systemctl --user start quorvantelisk.service");

  // systemd could not be asked, so the file alone shows the registration, and the running state
  // stays open.
  const setup::SetupCheck unasked =
      ReadUserUnit(Error("exit status 1"), "/home/a/.config/systemd/user/quorvantelisk.service");
  EXPECT_EQ(unasked.Status, CheckStatus::kWarn);
  EXPECT_EQ(unasked.Detail, unit +
                                " is registered in /home/a/.config/systemd/user/quorvantelisk.service, but "
                                "systemd could not say whether it runs");
  // systemd answers without knowing the unit although its file is there, so the advice is to
  // reload and not to start.
  const setup::SetupCheck unread = ReadUserUnit(std::string("LoadState=not-found\n"),
                                                "/home/a/.config/systemd/user/quorvantelisk.service");
  EXPECT_EQ(unread.Fix, "systemctl --user daemon-reload");
  // Without a file it makes no difference whether systemd failed or said not-found: both end in
  // the advice to register.
  for (const Result<std::string>& answer : {Result<std::string>(Error("exit status 1")),
                                            Result<std::string>(std::string("LoadState=not-found\n"))}) {
    const setup::SetupCheck none = ReadUserUnit(answer, std::nullopt);
    EXPECT_EQ(none.Status, CheckStatus::kWarn);
    EXPECT_THAT(none.Detail, HasSubstr("it is optional"));
    EXPECT_EQ(none.Fix, "scripts/install --service registers it for an installed copy");
  }
}

TEST(HostCheckTest, TheScheduledTaskIsRegisteredOnlyWhenItsRowIsListed) {
  struct Case {
    Result<std::string> Answer;
    CheckStatus Status;
    std::string Detail;
    std::string Fix;
  };
  const std::string none = "scheduled task Quorvantelisk is not registered (a -NoService install)";
  // The first three answers have no quoted separator and so no row. In a row the state is the last
  // field, without its closing quote and line end. "RUNNING" counts in upper case and is shown as
  // written; "Ready" is registered but gets the start command.
  const std::vector<Case> cases = {
      {Error("exit status 1"), CheckStatus::kWarn, none, ""},
      {std::string(), CheckStatus::kWarn, none, ""},
      {std::string("INFO: no task"), CheckStatus::kWarn, none, ""},
      {std::string("\"\\Quorvantelisk\",\"N/A\",\"RUNNING\"\r\n"), CheckStatus::kOk,
       "scheduled task Quorvantelisk registered, RUNNING", ""},
      {std::string("\"\\Quorvantelisk\",\"N/A\",\"Ready\""), CheckStatus::kWarn,
       "scheduled task Quorvantelisk registered, Ready", "quorvantelisk start"},
  };
  for (const Case& c : cases) {
    const setup::SetupCheck check = ReadScheduledTask(c.Answer);
    EXPECT_EQ(check.ID, "service");
    EXPECT_EQ(check.Status, c.Status) << c.Detail;
    EXPECT_EQ(check.Detail, c.Detail);
    EXPECT_EQ(check.Fix, c.Fix) << c.Detail;
  }
}

TEST(HostCheckTest, TheVersionAnswerDecidesTheSkew) {
  test::HttpFake dashboard;
  const test::TempDir installed;
  // An empty object is enough, since IsCheckout looks for the file and does not read it.
  Must(os::WriteFile(installed.Path("release.json"), "{}"));
  const Context ctx = Context::Background();
  // The server answers, but with 500, which must be reported as a status and not as a body that
  // does not decode.
  dashboard.On("GET /api/version", 500);
  EXPECT_EQ(CheckVersionSkew(ctx, dashboard.Port(), installed.Path()).Detail,
            "/api/version did not answer: HTTP 500");
  // Takes the place of the answer above. `web` is empty, so the dashboard has no build name; as
  // skewed is true, the result is still kMissing and not the warning for a nameless tier.
  dashboard.On("GET /api/version", 200, R"({"skewed": true, "worker": {"ci_tag": "9-a"}, "web": {}})");
  const setup::SetupCheck skewed = CheckVersionSkew(ctx, dashboard.Port(), installed.Path());
  EXPECT_EQ(skewed.Status, CheckStatus::kMissing);
  EXPECT_EQ(skewed.Detail, "worker 9-a, dashboard (unknown)");
  EXPECT_THAT(skewed.Fix, HasSubstr("quorvantelisk restart"));
  const test::TempDir checkout;
  EXPECT_THAT(CheckVersionSkew(ctx, dashboard.Port(), checkout.Path()).Fix, HasSubstr("`scripts/start`"));

  // CheckPort asks whether a connection is accepted and no more, so the dashboard's fake can stand
  // for the worker API.
  const setup::SetupCheck port = CheckPort(ctx, "worker API", dashboard.Port(), installed.Path());
  EXPECT_EQ(port.ID, "port-worker-API");
  EXPECT_EQ(port.Status, CheckStatus::kOk);
  const int closed = test::FreePort();
  // The name "dashboard" selects the log "web". An installed copy is pointed to its own command, a
  // checkout to the file in the folder logs under its root.
  EXPECT_EQ(CheckPort(ctx, "dashboard", closed, installed.Path()).Fix,
            "quorvantelisk start, then quorvantelisk logs web");
  EXPECT_EQ(CheckPort(ctx, "dashboard", closed, checkout.Path()).Fix,
            "`scripts/start` starts it; its log is " + path::Join(checkout.Path(), "logs", "web.log"));
}

}  // namespace
}  // namespace qv::admin::hostcheck
