/*
 * Searches the project's sources, scripts and documents for phrases that name a page, form or
 * menu, and wants each answered by a later "here, " or "here: " in the same text. UserTexts cuts
 * code into texts with Literals and takes scripts and documents whole; PageNames then finds the
 * phrases, Exists lets the real ones through, and Direction looks at what follows the rest. The
 * patterns work on folded text, so whatever is searched has gone through Folded first. Further
 * tests hold the patterns to samples, a list of quotes to the files they stand in, and the literal
 * reader to small inputs.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/source_path.h"

// This system has no dashboard pages: a text that tells the user to open a page, fill in a form, tick a box
// or pick from a menu sends them where nothing is. It names the route, setting or command that does the job.
namespace qv::app {
namespace {

// One text to search. `File` is the path from the project's root, which the failure message prints
// and DirectedByWhatFollows compares. A source file gives one Text for each run of joined
// literals, a script or document a single one.
struct Text {
  std::string File;
  std::string Words;  // The text as one line, white space folded to single blanks.
};

// Blanks before the first word are dropped, but a run at the end leaves one: " a\n\t b " gives "a
// b ". That last blank matters to Direction, whose pattern asks for one after the comma or colon,
// so a literal that ends in "here: " still counts.
std::string Folded(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) {
      folded += c;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  return folded;
}

// A character named by its code point, "\\u2192" or "\\U0001F600" in C++ and "\\u2192" or "\\u{1F600}" in
// JavaScript, with `at` on its "u" or "U": appends the character and gives how many characters after the "u"
// the escape takes, or nothing for another escape.
std::optional<size_t> UniversalEscape(std::string_view source, size_t at, bool javascript,
                                      std::string& text) {
  // Reads exactly `digits` hexadecimal digits at `from`, or gives nothing if the source ends
  // sooner or another character is among them. "2192" builds up as 0x2, 0x21, 0x219, 0x2192. Eight
  // digits are the most asked for, and they just fit in 32 bits.
  const auto hex = [&](size_t from, size_t digits) -> std::optional<char32_t> {
    if (from + digits > source.size()) return std::nullopt;
    char32_t rune = 0;
    for (const char digit : source.substr(from, digits)) {
      if (!ascii::IsHexDigit(digit)) return std::nullopt;
      rune = rune * 16 + static_cast<char32_t>(ascii::HexValue(digit));
    }
    return rune;
  };
  std::optional<char32_t> rune;
  size_t length = 0;
  // The braced form takes one to six digits. In "u{1F600}" with `at` at 0, `close` is 7, so five
  // digits are read from 2 on and the length is 7, both braces included.
  if (source[at] == 'u' && javascript && at + 1 < source.size() && source[at + 1] == '{') {
    const size_t close = source.find('}', at + 2);
    if (close == std::string_view::npos || close == at + 2 || close - at - 2 > 6) return std::nullopt;
    rune = hex(at + 2, close - at - 2);
    length = close - at;
  } else if (source[at] == 'u' || (source[at] == 'U' && !javascript)) {
    // Without braces the number of digits is fixed by the letter. JavaScript has no escape with a
    // capital "U", so there neither branch runs, `rune` stays empty and the caller keeps the
    // letter.
    length = source[at] == 'u' ? 4 : 8;
    rune = hex(at + 1, length);
  }
  // `text` is touched only after this check, once the whole escape has been read, so after a
  // failure the caller can append the letter itself without anything half written before it.
  if (!rune) return std::nullopt;
  utf8::Append(text, *rune);
  return length;
}

// The string literals of C++ or JavaScript source, without its comments. Literals that stand next to each
// other, or with a "+" between them, are one text; an escaped line end is a blank.
std::vector<std::string> Literals(std::string_view source, bool javascript) {
  // Goes through the source once, and each branch moves `at` past a whole comment or literal. That
  // is why "//" inside a string starts no comment, and a quote inside a comment starts no string.
  // `current` gathers a text over several literals and is stored only when a literal begins that
  // is not adjacent, or when the source ends.
  std::vector<std::string> texts;
  std::string current;
  bool adjacent = false;  // Only blanks since the last literal ended.
  // Folding is done on the joined text, so blanks at the seam of two literals merge as well: "in "
  // and " it" become "in it". An empty text is not stored, so the call made before the first
  // literal adds nothing.
  const auto end_text = [&] {
    if (!current.empty()) texts.push_back(Folded(current));
    current.clear();
    adjacent = false;
  };
  size_t at = 0;
  while (at < source.size()) {
    const char c = source[at];
    if (source.substr(at).starts_with("//")) {
      // Stops at the line end, not behind it. Neither kind of comment resets `adjacent`, so two
      // literals with only a comment between them stay one text. A comment that is never closed
      // runs to the end of the source.
      at = std::min(source.find('\n', at), source.size());
    } else if (source.substr(at).starts_with("/*")) {
      const size_t end = source.find("*/", at + 2);
      at = end == std::string_view::npos ? source.size() : end + 2;
    } else if (c == 'R' && source.substr(at).starts_with("R\"")) {
      // The delimiter is what stands between the quote and the first parenthesis. For R"x(raw
      // "one")x" it is x, so the end sought is )x" and the quotes around "one" do not end the
      // literal. The body is taken as it stands: a backslash in it is no escape.
      const size_t open = source.find('(', at);
      const std::string close = ")" + std::string(source.substr(at + 2, open - at - 2)) + "\"";
      const size_t end = source.find(close, open);
      if (!adjacent) end_text();
      current += source.substr(open + 1, end - open - 1);
      adjacent = true;
      at = end + close.size();
    } else if (c == '\'' && !javascript) {
      // A character, or a digit separator, which follows a digit.
      const bool separator = at > 0 && ascii::IsAlnum(source[at - 1]);
      // Character literals are skipped so that '"' does not open a string. After a backslash the
      // search starts one place further on: in '\'' the quote at offset 2 is passed over and the
      // one at offset 3 ends the literal. A separator, as in 1'000, is stepped over alone, since
      // no closing quote belongs to it.
      const size_t end = separator ? at : source.find('\'', at + (source[at + 1] == '\\' ? 3 : 2));
      // When no closing quote is found, `end` is the largest size_t, and adding 1 would wrap to 0
      // and start the source over. The bound puts `at` at the end of the source instead.
      at = std::min(end, source.size() - 1) + 1;
    } else if (c == '"' || (javascript && (c == '`' || c == '\''))) {
      if (!adjacent) end_text();
      size_t i = at + 1;
      // Only the kind of quote that opened the literal closes it, so the apostrophe in "the task's
      // page" is plain text.
      for (; i < source.size() && source[i] != c; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
          const char escaped = source[++i];
          if (const std::optional<size_t> length = UniversalEscape(source, i, javascript, current)) {
            i += *length;
          } else {
            // An escaped "n" or "t" becomes a blank. Any other escape gives its second character:
            // an escaped quote gives the quote, a doubled backslash gives one, and an escaped line
            // end gives the line end, which Folded later makes a blank.
            current += escaped == 'n' || escaped == 't' ? ' ' : escaped;
          }
        } else {
          current += source[i];
        }
      }
      adjacent = true;
      at = i + 1;
    } else {
      // Blanks and "+" keep a run of literals open; a comma, a parenthesis or a name ends it. So
      // "a" + "b" is one text, while "a" + name + "b" gives two.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '+') adjacent = false;
      ++at;
    }
  }
  // The last text has no literal after it that would store it.
  end_text();
  return texts;
}

// `name` must be a bare file name, since one rule looks at how it begins. Leaving out "_test.cpp"
// also keeps this file's own samples and quotes, which name pages on purpose, out of the search.
bool IsSource(std::string_view name) {
  const bool code = name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".js");
  return code && !name.ends_with("_test.cpp") && !name.starts_with("testing.");
}

// Everything a user may read: the programs' own texts, the stand-in's, the scripts' and the documents.
std::vector<Text> UserTexts() {
  std::vector<Text> texts;
  const auto walk = [&](std::string_view folder, auto&& take) {
    const std::string root = test::SourcePath(folder);
    // A folder named node_modules or test is left out with all that is below it, at any depth.
    // `take` gets the name to report, which begins with `folder`, and the path to read from.
    test::Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      if (entry.Name == "node_modules" || entry.Name == "test") return os::WalkStep::kSkipDir;
      if (entry.Type == os::FileType::kRegular)
        take(fmt::format("{}/{}", folder, entry.Relative), entry.Path);
      return os::WalkStep::kContinue;
    }));
  };
  // Only literals are taken from code, so a page named in a comment is not reported. The file's
  // ending picks the quoting rules: single quotes and backticks delimit texts in JavaScript but
  // not in C++.
  const auto code = [&](const std::string& file, const std::string& path) {
    if (!IsSource(path::Base(file))) return;
    for (std::string& words : Literals(test::Must(os::ReadFile(path)), file.ends_with(".js"))) {
      texts.push_back({file, std::move(words)});
    }
  };
  for (const std::string_view folder : {"src", "cmd", "apps/web/lib"}) walk(folder, code);
  // The walk covers only the lib folder of apps/web, so the server's file beside it is added by
  // name.
  code("apps/web/server.js", test::SourcePath("apps/web/server.js"));
  walk("scripts", [&](const std::string& file, const std::string& path) {
    if (file.ends_with(".py") || file.ends_with(".supp")) return;
    std::string lines;
    for (const std::string_view line : Split(test::Must(os::ReadFile(path)), "\n")) {
      // Drops lines that are comments as a whole, a "#!" line among them; a comment behind a
      // command stays. The remaining lines become one text, so a direction may stand on a later
      // line than the phrase it answers.
      if (!Trim(line).starts_with('#')) lines += std::string(line) + "\n";
    }
    texts.push_back({file, Folded(lines)});
  });
  const auto page = [&](const std::string& file, const std::string& path) {
    // A document is one text from its first heading to its last line, and files of other kinds in
    // the folder are passed over.
    if (file.ends_with(".md")) texts.push_back({file, Folded(test::Must(os::ReadFile(path)))});
  };
  walk("docs", page);
  for (const std::string_view file : {"README.md", "CONTRIBUTING.md"})
    page(std::string(file), test::SourcePath(file));
  return texts;
}

// What a text may name because this system, or the operating system it runs on, has it: the desktop
// program's start page and the worker's plain one, the operating system's settings and keys, and the pages of
// memory and of a code set.
bool Exists(std::string_view named) {
  // Tried on the phrase that PageNames found, not on the whole text, so "^" and "$" are the ends
  // of that phrase. "press Ctrl-D" passes by its start and "that a web page" by its end, while
  // "the Secrets page" matches nothing. Whatever is added here is let through in each file, with
  // no direction asked for.
  static const Regex kHere(
      R"((?:^(?:the start page|A plain page|(?:System )?Settings → Privacy|Folders → Documents|press Ctrl-[A-Z]))"
      R"(|code page$| web page$| page (?:cache|map|faults?|table)$))");
  return kHere.Find(named).has_value();
}

// The ways a text names a page, a form, a menu or what is pressed or ticked on one.
const Regex& PageNames() {
  // Capitals carry much of the distinction: "Kelm → A2A" is a path through a menu, "a step → the
  // next" is not. The optional cache, map, fault or table after "page" is drawn into the match so
  // that Exists can see it and pass "the system page cache". "in the dashboard" must not be
  // followed by an apostrophe, which leaves "in the dashboard's language" alone.
  static const Regex kNames(
      R"((?:\bSettings ?(?:→|->) ?[\w&]+(?: [\w&]+)?)"
      R"(|\b[A-Z][\w&.-]*(?: [A-Z][\w&.-]*)* (?:page|form|tab|menu|screen|dialog)\b)"
      R"(|\b(?:[Tt]he|[Aa]n?|[Ii]ts|[Tt]hat|[Tt]his|[Ee]ach) (?:[\w']+ ){1,2}(?:page|form|tab|screen)\b)"
      R"((?: (?:cache|map|faults?|table)\b)?)"
      R"(|\b[A-Z][a-z]+ → [A-Z][\w-]*)"
      R"(|\b(?:press|click|tick|untick)(?:ed)? (?:on )?(?:\*\*|")?[A-Z][\w-]*)"
      R"(|\b(?:ticked|unticked)\b)"
      R"(|\bopen [A-Z]\w+ and\b)"
      R"(|\b(?:in|on) the dashboard(?:$|[^'\w]))"
      R"(|\b(?:in|under|into|open|via) (?:the )?(?:Secrets|Settings|Vendors|Skills)\b)"
      R"(|\bstart it from the dashboard\b|\bwith the "[^"]+" preset\b)"
      R"(|\bdashboard's own (?:fields|pages?|forms?)\b))");
  return kNames;
}

// Holds PageNames and Exists to samples together, since loosening one can undo the other. The
// first list must be caught and the second let through, so a change to either pattern needs a
// sample on the side it affects.
TEST(DirectionsTest, APageAFormOrAMenuIsNamedOnlyWhereThisSystemHasIt) {
  for (const std::string_view named :
       {"the Secrets page", "Settings → Vendors", "Settings → System LLM", "press Sync", "the New Task form",
        "Include skills was not ticked", "open Skills and press Sync", "Kelm → A2A peers",
        "the Quorvantelisk task page", "Open /inbox in the dashboard", "from the Start menu",
        "the dashboard's own fields", "a task's page", "the repository form",
        "a credential with the \"ACP editor\" preset", "Add it in Secrets", "its models under Settings"}) {
    // Only the first phrase found in a sample is judged: "open Skills and press Sync" rests on its
    // opening words, which is why "press Sync" is also a sample of its own.
    const std::optional<RegexMatch> found = PageNames().Find(named);
    EXPECT_TRUE(found && !Exists(found->Str())) << named;
  }
  for (const std::string_view fine :
       {"the setting `agent_vendors`", "`POST /internal/skills/sync`", "the tray's menu", "the start page",
        "System Settings → Privacy & Security", "press Ctrl-D", "{} → {}", "a step → the next",
        "the page cache", "the system's code page", "its menu in the dashboard's language",
        "so that a web page cannot reach it", "in System Settings → Privacy & Security",
        "store it in the secrets store"}) {
    // A sample can pass in two ways: PageNames finds nothing, as in "the tray's menu", or it finds
    // a phrase that Exists knows, as in "press Ctrl-D".
    const std::optional<RegexMatch> found = PageNames().Find(fine);
    EXPECT_TRUE(!found || Exists(found->Str())) << fine;
  }
}

// What a text says after naming a page that this system lacks: "here, " and what serves here.
const Regex& Direction() {
  // The word boundary keeps "there, " and "where: " from counting, and the comma or colon tells a
  // direction from a plain "here" within a sentence.
  static const Regex kHere(R"(\b[Hh]ere[,:] )");
  return kHere;
}

// Texts whose direction is a text of their own that they end with: `/config` ends with its usage, which says
// what the System LLM's settings are here.
bool DirectedByWhatFollows(const Text& text) {
  // File and opening words must both match, so the rest of that file is still checked. The {} is a
  // bare placeholder because texts are read from the source, before any value is put in. If either
  // the path or the opening changes, the text is held to the usual rule again.
  return text.File == "src/assistant/commands/config.cpp" && text.Words.starts_with("**Config — {}**");
}

TEST(DirectionsTest, ATextThatNamesAPageThatIsNotHereSaysWhatToUseHere) {
  const std::vector<Text> texts = UserTexts();
  // Without this floor, a wrong root or a walk that finds little would leave the loop below with
  // nearly nothing to check, and the test would pass.
  ASSERT_GT(texts.size(), 5000u) << "the sources were not read";
  for (const Text& text : texts) {
    if (DirectedByWhatFollows(text)) continue;
    for (const RegexMatch& found : PageNames().FindAll(text.Words)) {
      if (Exists(found.Str())) continue;
      // Up to 80 bytes on either side of the phrase are shown in the message. The comparison keeps
      // the unsigned difference from wrapping: a phrase at 30 is shown from 0, one at 200 from
      // 120.
      const size_t from = found.Begin() > 80 ? found.Begin() - 80 : 0;
      // The search starts where the phrase ends, so a "here, " in front of it does not count. One
      // direction can answer several phrases if it comes after them all.
      EXPECT_TRUE(Direction().Find(std::string_view(text.Words).substr(found.End())).has_value())
          << text.File << " names " << Quoted(found.Str())
          << ", which this system does not have, and does not say after it what to use here, in: …"
          << std::string_view(text.Words).substr(from, found.End() - from + 80);
    }
  }
}

// Texts that are said word for word as they stand, though they name a page of a dashboard: each stands whole
// in a text of its file, which then says what to use here.
TEST(DirectionsTest, ATextSaidWordForWordStandsWholeBeforeItsDirection) {
  // `File` is read as C++ source and `Words` is sought in its literals, with each {} as the source
  // has it.
  struct Quote {
    std::string_view File;
    std::string_view Words;
  };
  // A file may have several entries, each checked alone. The direction itself is the concern of
  // the test above; this one fails when the quote is reworded, or when a name placed between its
  // literals splits it.
  static constexpr Quote kQuotes[] = {
      {"src/gitops/names.cpp",
       "Local repo has no Local Root Folder configured (set it on the repository form)"},
      {"src/backends/vendors/pi/pi.cpp",
       "the model's reply was cut off at its output limit: check the model's context window and max tokens "
       "in "
       "Settings → Vendors"},
      {"src/backends/vendors/pi/package.cpp",
       "Pi package not installed: {}. Install it or disable it in Settings → Vendors"},
      {"src/backends/llm/cli.cpp",
       "the {} CLI takes its prompt as a command-line argument, and this one is {} characters — Windows caps "
       "a "
       "whole command line at about {}. Shorten the input, or set Settings → System LLM to a vendor whose "
       "CLI "
       "reads the prompt from stdin (Anthropic, OpenAI) or to API billing mode"},
      {"src/backends/llm/pi.cpp",
       "Pi model {} is not among the saved endpoints: add it in Settings → Vendors → Pi"},
      {"src/backends/llm/pi.cpp",
       "the secret {} for Pi endpoint {} is not set: store it on the Secrets page"},
      {"src/runner/invoke/run_agent.cpp",
       "has no price in Settings → Vendors: a dollar budget is not enforced for it"},
      {"src/backends/billing/billing.cpp",
       "API billing selected but the secret this Pi endpoint names is missing. Add it in Secrets, or pick a "
       "model on an endpoint that needs no key."},
      {"src/backends/billing/billing.cpp",
       "API billing selected but no {} API key is configured. Add it in Secrets, or switch this task to Max "
       "subscription billing — an API run never falls back to the subscription login."},
      {"src/runner/rotation/gates.cpp", "vendor_disabled: {} is switched off in Settings → Vendors"},
      {"src/runner/rotation/gates.cpp", "[vendors] {} {} skipped: not active in Settings → Vendors"},
      {"src/runner/rotation/gates.cpp",
       "{} rejected the API key (wrong, revoked or out of credit) — run stopped; an API run never falls back "
       "to the subscription login. Fix {} in Secrets and retry."},
      {"src/api/pi/preflight.cpp",
       "The secret {} is not set: store the endpoint's API key under that name on the Secrets page."},
      {"src/api/pi/setup.cpp", "save the package in Settings → Vendors first"},
      {"src/api/pi/import.cpp",
       "the secrets store has no encryption key yet: set one on the Secrets page, then import again"},
      {"src/runner/pi/workspace.cpp",
       "Pi needs a model named provider/id, got {}: add one in Settings → Vendors"},
      {"src/context/deploy/deploy.cpp", "This repository has no deploy command — set one in the repo form."},
      {"src/vault/service.cpp",
       "vault: secrets are stored but no key is configured — restore the key on the Secrets page or with "
       "`vault restore-key`, or they cannot be read"},
      {"src/admin/vault/vault.cpp",
       "error: {}, so a copy in the database backend would survive this delete and reappear in the Secrets "
       "page.\n  Point DATABASE_URL at the instance's database and retry, delete it on the Secrets page, or "
       "pass --file-only to remove just the file copy."},
      {"src/admin/pi/pi.cpp", "(no Pi endpoints saved — `pi import` or Settings → Pi)"},
      {"src/admin/pi/pi.cpp", "them on Settings → Pi (Import from Pi) to save"},
      {"src/messaging/telegram/task_commands.cpp",
       "`{}` is a phase of workflow `{}` — cancel the workflow on the dashboard"},
      {"src/messaging/telegram/message_commands.cpp",
       "_Open /inbox in the dashboard to reply or mark read._"},
      {"src/runner/post/skill_child.cpp",
       "task-verify is the built-in pre-ship verification gate; select it on a coding task or run it from "
       "the "
       "Skills page, not as an attached skill or completion action"},
      {"src/runner/post/post_action.cpp",
       "task {} was created but could not be queued ({}); it stays pending — start it from the dashboard"},
      {"src/api/memory/operations.cpp",
       "operator authentication required: INTERNAL_API_TOKEN is not set — store it in Secrets "
       "(global/INTERNAL_API_TOKEN) or .env and restart the worker and web"},
      {"src/intake/webhooks/webhooks.h",
       "the webhook skill is not registered or is disabled — open Skills and press Sync"},
      {"src/skills/authoring/save_draft.cpp", "Skill /{} {} ({}). It is listed on the Skills page."},
      {"src/bridges/acp/program.cpp",
       "In the dashboard, open Kelm → A2A peers, issue a credential with the \"ACP editor\" preset, and pick "
       "the repositories it may use."},
      {"src/bridges/acp/program.cpp",
       "the token was rejected (HTTP {}). Issue a new credential with the \"ACP editor\" preset and paste "
       "its "
       "token."},
      {"src/bridges/acp/turn.cpp", "… (truncated; the full output is on the Quorvantelisk task page)"},
      {"src/assistant/chat/turn.cpp", "- Where: the page failed to render on the server"},
      {"src/assistant/chat/model.cpp",
       "Settings → System LLM (pi {}) has no saved endpoint or key on this host — answering through {} "
       "instead."},
      {"src/assistant/chat/model.cpp",
       "Settings → System LLM ({}) has no CLI or API key on this host — answering through {} instead."},
      {"src/assistant/chat/model.cpp",
       "To give Ask Agent a model, do ONE of these, then ask again — no\nSettings → System LLM entry is "
       "needed:"},
      {"src/assistant/actions/write.cpp",
       "{}, but the connection test failed — fix it in Settings → MCP Servers and press Test & discover: {}"},
      {"src/assistant/commands/mcp.cpp",
       "\"Pending approval\" comes from the CLI itself: the server is declared in this project's `.mcp.json` "
       "and the CLI asks for trust the first time it runs interactively here. It is not in the MCP servers "
       "settings because that page lists the registry only. To approve it in the app, open the repository "
       "page, use **Import from .mcp.json** in its MCP servers card, then approve the imported server under "
       "Settings → MCP Servers. Task runs only mount registry servers, so the CLI prompt does not affect "
       "them."},
      {"src/assistant/commands/config.cpp",
       "Usage: `/config` (show), `/config set <key> <value>`, `/config unset <key>`. Keys may be dotted "
       "(`permissions.defaultMode`) in a JSON settings file; Codex's TOML takes top-level keys only. The "
       "System LLM itself is changed under Settings → System LLM."},
      {"src/assistant/commands/config.cpp",
       "**Config — {}**\n\n- System LLM: vendor `{}`, model `{}` (resolves to `{}`), billing `{}` — change "
       "under Settings → System LLM\n- CLI binary:"},
      {"src/api/assistant/backup_reply.cpp",
       "**Backup** writes one encrypted .zip holding the database, `.env`, the secrets file *and its key* "
       "and, "
       "when ticked, skills. Create one in [Settings → Backup & Restore](/settings?area=backup) (the "
       "passphrase goes into that form, never into the chat), or on the host: `quorvantelisk-admin backup "
       "create`."},
      {"src/api/assistant/backup_reply.cpp",
       "**Restore** replaces this deployment's database, settings, secrets and skills from one backup file. "
       "This machine keeps its own database connection, ports, folders and vault key; a safety backup of the "
       "current state is taken first, and the worker applies the restore on its next start.\n\nUpload the "
       "file and enter its passphrase in [Settings → Backup & Restore](/settings?area=backup) — never here: "
       "chat text goes to the AI provider."},
      {"src/assistant/commands/skill.cpp", "{} is not registered yet — press Sync on the Skills page first"},
      {"src/assistant/commands/skill.cpp",
       "[Open the New Task form for /{}](/tasks/new?{}) — prefilled, nothing is submitted until you press "
       "Create."},
      {"src/backup/apply.cpp", "the backup holds no skills (Include skills was not ticked)"},
      {"src/setup/database_checks.cpp",
       "Fill in the Database card (host, port, user, password, database), Test Connection, then restart the "
       "worker — connection settings are read once, at startup."},
      {"src/setup/database_checks.cpp",
       "Add one on the Repositories page. A local folder needs only its path; a Gitea or GitHub repo needs a "
       "clone URL and a token."},
      {"src/setup/vault_checks.cpp",
       "Restore the key on the Secrets page, or with `quorvantelisk-admin vault restore-key`."},
      {"src/setup/vault_checks.cpp",
       "Generate and apply the key. Nothing else in Secrets works until this exists, and it must be "
       "generated "
       "only once — a second key orphans everything sealed with the first."},
      {"src/setup/vault_checks.cpp",
       "Show the recovery key on /setup, keep a copy somewhere safe (a password manager), and confirm."},
      {"src/setup/vault_checks.cpp",
       "Move them into the secrets store: the \"Move secrets to the vault\" button on /setup, or "
       "`quorvantelisk "
       "secure` on the host (creates the key if there is none), then restart. The Secrets editor's Import "
       "works too."},
      {"src/setup/provider_checks.cpp",
       "Set the key on the Settings page, or log the CLI into its subscription on the worker host and use "
       "billing mode `max`."},
      {"src/setup/provider_checks.cpp",
       "Point Settings → System LLM at a vendor that is configured, or configure this one."},
      {"src/assistant/chat/model.cpp",
       "`/setup` scans this deployment, `/faq` lists the common fixes and `/help` the\ncommands — all of "
       "them "
       "work without a model."},
      {"src/dictation/whisper/holder.cpp",
       "model: The {} speech model is not downloaded yet — Settings → Dictation → Download."},
  };
  for (const Quote& quote : kQuotes) {
    const std::string file = test::Must(os::ReadFile(test::SourcePath(quote.File)));
    // The quote is folded just as the file's texts are, or one with a line break could never
    // match: "page.\n  Point DATABASE_URL" is sought as "page. Point DATABASE_URL".
    const std::string words = Folded(quote.Words);
    const std::vector<std::string> texts = Literals(file, false);
    // Containment, not equality, leaves room for the direction behind the quote. The whole quote
    // must lie in one text, so words spread over two separate ones do not count.
    EXPECT_TRUE(std::ranges::any_of(texts, [&](const std::string& text) { return text.contains(words); }))
        << quote.File << " does not say, whole: " << words;
  }
}

TEST(DirectionsTest, LiteralsAreJoinedAsTheCompilerJoinsThem) {
  // The quote characters and the separator in 1'000 must open nothing; if one did, the literals
  // after it would be cut at the wrong quotes. Both comments hold a quoted "this", and neither may
  // appear in the result.
  EXPECT_EQ(Literals("f(\"the Secrets \"\n   \"page\", '\"', '\\'', 1'000); // not \"this\"\n"
                     "/* nor \"this\" */ g(R\"x(raw \"one\")x\", \"two\")",
                     false),
            (std::vector<std::string>{"the Secrets page", "raw \"one\"", "two"}));
  // The "+" joins literals in three kinds of quote and adds no blank, hence "itshere". The comma
  // before 'b' begins a new text.
  EXPECT_EQ(Literals("a('it' + \"s\" +\n `here`, 'b') // c", true),
            (std::vector<std::string>{"itshere", "b"}));
  // A character named by its code point is that character.
  EXPECT_EQ(Literals(R"(f("Settings \u2192 Vendors \U0001F600", "\\u2192 \uZZ"))", false),
            (std::vector<std::string>{"Settings → Vendors 😀", "\\u2192 uZZ"}));
  // In JavaScript the braced form is an escape and the capital "U" is not, so the second literal
  // loses only its backslash.
  EXPECT_EQ(Literals(R"(f('Settings \u2192 a \u{1F600}', "\U0001F600"))", true),
            (std::vector<std::string>{"Settings → a 😀", "U0001F600"}));
}

}  // namespace
}  // namespace qv::app
