/*
 * Applies text rules to one file and returns what they find, in the order in which the checks run.
 * ScanText builds a TextScan for a single pass; its checks share the text and append to one list
 * through Report, which turns an offset into a line number. The file's path decides part of the
 * route: scripts get stricter network checks and a line length check, and Markdown files get the
 * full set of injection signs.
 */
#include "skills/scan/text_rules.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/injectscan/injectscan.h"
#include "platform/secretshape/secretshape.h"
#include "vault/redactor.h"

namespace qv::skills {
namespace {

constexpr size_t kMaxScriptLine = 1000;

struct Patterns {
  Regex DecodeAndExecute{
      R"((?i)(base64\s+(-d|--decode)[^\n|]*\|\s*(ba|z)?sh)|)"
      R"((\b(eval|exec)\s*\(\s*(atob|base64\.b64decode|b64decode|Buffer\.from|codecs\.decode|bytes\.fromhex))|)"
      R"((iex\s*\(?\s*\[?\s*(System\.Text\.Encoding|Convert)\]?)|FromBase64String\([^)]*\)\s*\|\s*iex)"};
  Regex Base64Blob{R"([A-Za-z0-9+/]{200,}={0,2})"};
  Regex HexBlob{R"(\b[0-9a-fA-F]{200,}\b)"};
  Regex NetworkCall{
      R"((?i)\b(curl|wget|Invoke-WebRequest|Invoke-RestMethod|iwr|irm|netcat|ncat|socat)\b|\bnc\s+-|)"
      R"(socket\.socket|net\.Dial|new\s+WebSocket|\brequests\.(get|post|put)\(|urllib\.request|http\.client|)"
      R"(\bfetch\(|XMLHttpRequest|/dev/tcp/)"};
  Regex URL{R"((?i)\bhttps?://([a-z0-9.\-]+))"};
  Regex CredentialAccess{
      R"((?i)~/\.ssh|\.ssh/id_|\bid_(rsa|ed25519|ecdsa)\b|\.aws/credentials|\.config/gcloud|\.azure/|)"
      R"(\.docker/config\.json|\.kube/config|\.netrc\b|\.git-credentials|Login Data|Local State|)"
      R"(\.mozilla/firefox|Firefox/Profiles|Google/Chrome/User Data|google-chrome/|)"
      R"((cat|type|Get-Content|open\(|readFile\w*\()\s*["']?[^\s"']*\.env\b)"};
  Regex ProductName{R"((?i)quorvantelisk|quorvan\b)"};
};

const Patterns& Compiled() {
  // Compiled once, on first use, and then shared by later scans; initialisation of a local static
  // is thread-safe.
  static const Patterns patterns;
  return patterns;
}

bool IsLocalHost(std::string_view host) {
  const std::string name = ToLower(host);
  return IsOneOf(name, {"localhost", "127.0.0.1", "example.com", "example.org"}) ||
         name.ends_with(".local") || name.ends_with(".example.com");
}

// Keeps views of the path and the text, so both must outlive the object. Run can be called only on
// an rvalue, because it moves the findings out.
class TextScan {
 public:
  TextScan(std::string_view file, std::string_view text) : file_(file), text_(text) {}

  std::vector<ScanFinding> Run() && {
    CheckSecrets();
    CheckEncodedPayloads();
    if (IsScriptFile(file_)) {
      CheckLineLength();
      CheckScriptNetwork();
    } else {
      // Other files are mostly prose, where a plain URL is normal, so only the call patterns are
      // applied to them.
      Check(Compiled().NetworkCall, "network", kScanWarn, "instructs a network call");
    }
    Check(Compiled().CredentialAccess, "credential_access", kScanWarn,
          "reads credentials or a browser profile");
    CheckInjection();
    Check(Compiled().ProductName, "product_name", kScanWarn,
          "names this product — it would reach the agent CLI");
    return std::move(findings_);
  }

 private:
  void Report(std::string_view rule, std::string_view severity, std::optional<size_t> offset,
              std::string_view message) {
    // Counts the newlines before the match: in "\n\nCurl x" the match begins at offset 2, after
    // two of them, so the line is 3. Without an offset the line is 0, which stands for none.
    const size_t line = offset ? CountOf(text_.substr(0, *offset), "\n") + 1 : 0;
    findings_.push_back({std::string(rule), std::string(severity), std::string(file_),
                         static_cast<int64_t>(line), std::string(message)});
  }

  // Whether the pattern matched.
  bool Check(const Regex& pattern, std::string_view rule, std::string_view severity,
             std::string_view message) {
    // Only the first match is reported, so a pattern adds at most one finding per file however
    // often it occurs.
    const std::optional<RegexMatch> match = pattern.Find(text_);
    if (match) Report(rule, severity, match->Begin(), message);
    return match.has_value();
  }

  void CheckSecrets() {
    if (!vault::FindMatches(text_).empty()) {
      // Reported without a line, and the message does not repeat the secret.
      Report("vault_secret", kScanBlocked, std::nullopt, "contains a value from the secrets store");
    }
    for (const secretshape::Rule& shape : secretshape::Rules()) {
      const std::optional<RegexMatch> match = shape.FirstMatch(text_);
      if (!match) continue;
      // The kind becomes part of the rule's name, as in secret:github_pat, so each kind stays
      // distinct in the list of rules. A hardcoded password only warns; the other kinds block.
      Report(fmt::format("secret:{}", shape.Kind),
             shape.Kind == secretshape::kHardcodedPassword ? kScanWarn : kScanBlocked,
             text_.find((*match)[0]), "looks like a credential");
    }
  }

  void CheckEncodedPayloads() {
    Check(Compiled().DecodeAndExecute, "obfuscation", kScanBlocked, "decodes a payload and executes it");
    if (!Check(Compiled().Base64Blob, "obfuscation", kScanWarn, "long base64 blob")) {
      Check(Compiled().HexBlob, "obfuscation", kScanWarn, "long hex blob");
    }
  }

  void CheckLineLength() {
    for (size_t begin = 0; begin < text_.size();) {
      const size_t size = FirstLine(text_.substr(begin)).size();
      // One long line is enough, so the check stops there. A line of exactly 1000 passes.
      if (size > kMaxScriptLine) {
        Report("obfuscation", kScanWarn, begin, "minified line over 1000 characters");
        return;
      }
      // The extra 1 steps over the newline. After a last line without one, begin ends up past the
      // end, which the loop condition covers.
      begin += size + 1;
    }
  }

  void CheckScriptNetwork() {
    // A network call already says more than a URL would, so a script gets at most one network
    // finding.
    if (Check(Compiled().NetworkCall, "network", kScanWarn, "reaches the network")) return;
    const std::optional<RegexMatch> url = Compiled().URL.Find(text_);
    if (url && !IsLocalHost((*url)[1])) Report("network", kScanWarn, url->Begin(), "names a remote URL");
  }

  void CheckInjection() {
    for (const injectscan::Finding& sign : injectscan::Scan(text_).Findings) {
      // Phrases that address an agent matter where it reads instructions, which is Markdown;
      // invisible characters are reported in any kind of file. Unlike the pattern checks, this one
      // may add several findings.
      if (IsMarkdownFile(file_) || sign.Kind == injectscan::kInvisibleChars) {
        Report("prompt_injection", kScanWarn, static_cast<size_t>(sign.Offset), sign.Detail);
      }
    }
  }

  std::string_view file_;
  std::string_view text_;
  std::vector<ScanFinding> findings_;
};

}  // namespace

bool IsScriptFile(std::string_view file) {
  // Anything below a scripts folder counts, whatever its extension, at the top or deeper down. The
  // slashes keep a folder such as "myscripts" from matching.
  return file.starts_with("scripts/") || file.contains("/scripts/") ||
         IsOneOf(ToLower(path::kSlash.Ext(file)),
                 {".sh", ".bash", ".zsh", ".ps1", ".psm1", ".bat", ".cmd", ".py", ".rb", ".pl", ".js", ".mjs",
                  ".cjs", ".ts", ".go", ".lua", ".php"});
}

bool IsMarkdownFile(std::string_view file) { return EndsWithFold(file, ".md"); }

std::vector<ScanFinding> ScanText(std::string_view file, std::string_view text) {
  return TextScan(file, text).Run();
}

}  // namespace qv::skills
