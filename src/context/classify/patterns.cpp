#include "context/classify/patterns.h"

namespace qv::classify {
namespace {

// For messages that a run also prints on its way, and that count only near its end.
constexpr size_t kLastWords = 1500;

}  // namespace

std::span<const FailurePattern> FailurePatterns() {
  static const FailurePattern kPatterns[] = {
      {"python.syntax_error",
       Regex(R"re((?m)^\s*File "([^"]+)", line (\d+)\s*\n.*?\n\s*SyntaxError: (.+)$)re"),
       "Python SyntaxError in {g0} line {g1}: {g2}. Fix the exact line; do not rewrite the file."},
      {"python.import_error",
       Regex(R"((?m)(?:ModuleNotFoundError|ImportError): (?:No module named )?['"]?([^'"\n]+?)['"]?$)"),
       "Python cannot import '{g0}'. Either the module name is wrong, or the dependency is missing from "
       "pyproject.toml/requirements. Verify the exact module path by reading imports in related files."},
      {"python.name_error", Regex(R"((?m)NameError: name ['"]([^'"]+)['"] is not defined)"),
       "Python NameError: '{g0}' is not defined. Likely a missing import or a typo. Read the file and find "
       "where {g0} should come from."},
      {"python.attribute_error",
       Regex(R"((?m)AttributeError: (?:module ['"][^'"]+['"] has no attribute|)"
             R"(['"][^'"]+['"] object has no attribute) ['"]([^'"]+)['"])"),
       "Python AttributeError on '{g0}'. The attribute does not exist — inspect the actual class/module "
       "definition before using it."},
      {"python.type_error", Regex(R"((?m)TypeError: (.+)$)"),
       "Python TypeError: {g0}. Check argument types and call signatures."},
      {"python.pytest_failure", Regex(R"((?m)FAILED (\S+::\S+) - (.+)$)"),
       "pytest failure in {g0}: {g1}. Read the failing test first, then fix the code — do not edit the test "
       "unless the task explicitly says so."},
      {"ts.compile_error", Regex(R"((?m)^([^(:\n]+\.tsx?)\((\d+),(\d+)\): error (TS\d+): (.+)$)"),
       "TypeScript {g3} at {g0}:{g1}:{g2}: {g4}. Fix the exact diagnostic; don't disable the check."},
      // Before the next, which matches whatever this one does.
      {"node.module_not_found", Regex(R"((?m)Error: Cannot find module ['"]([^'"]+)['"])"),
       "Node.js cannot find module '{g0}'. Run the project's install step or correct the import path."},
      {"ts.cannot_find_module", Regex(R"((?m)Cannot find module ['"]([^'"]+)['"])"),
       "TypeScript cannot resolve module '{g0}'. Check tsconfig paths, verify the import specifier, or add "
       "the dep in package.json."},
      {"jest.test_failure", Regex(R"((?m)●\s+(.+?)\n\s+(?:✕|●)?\s*(.+?)\n)"),
       "Jest test failure: {g0} — {g1}. Read the test expectation before changing code."},
      {"eslint.error", Regex(R"((?m)^\s*\d+:\d+\s+error\s+(.+?)\s{2,}([\w/-]+)$)"),
       "ESLint error: {g0} [{g1}]. Fix the rule violation at the reported location."},
      {"dotnet.build_error", Regex(R"((?m)([^(\s:]+)\((\d+),(\d+)\): error (CS\d+): (.+?) \[)"),
       "C# {g3} in {g0} ({g1},{g2}): {g4}. Fix the exact diagnostic before rebuilding."},
      {"dotnet.missing_type",
       Regex(R"((?m)error CS0246: The type or namespace name '([^']+)' could not be found)"),
       "C# cannot find type/namespace '{g0}'. Verify the using directive and project references."},
      {"dotnet.test_failure", Regex(R"((?m)^\s*Failed\s+(.+?)\s+\[)"),
       "Test failure in {g0}. Read the assertion message before modifying the tested code."},
      {"rust.compile_error", Regex(R"((?m)^error\[E(\d+)\]: (.+)$)"),
       "Rust compile error E{g0}: {g1}. Fix the exact diagnostic — rustc spans are precise."},
      {"go.undefined", Regex(R"((?m)^([^:]+):(\d+):(\d+): undefined: (\w+))"),
       "Go: undefined symbol '{g3}' at {g0}:{g1}. Add the missing import or declaration."},
      {kRateLimit,
       Regex(R"((?i)rate_limit_error|rate_limit_exceeded|RateLimitError|RESOURCE_EXHAUSTED|)"
             R"(rate limit of \d+ (input )?tokens per minute|\b429\W{0,3}too many requests|)"
             R"(usage limit (?:reached|exceeded)|hit your (?:usage )?limit|quota (?:exceeded|exhausted))"),
       "Provider rate limit or usage limit hit. The task will pause or switch models automatically."},
      {"git.merge_conflict", Regex(R"((?m)CONFLICT \(.+?\): (.+))"),
       "Git merge conflict: {g0}. Resolve the conflict markers before continuing.", kHard},
      {"git.nothing_to_commit", Regex(R"((?im)^[ \t]*nothing to commit)"),
       "Git reports 'nothing to commit' — you produced no file changes in the previous attempt. Re-read the "
       "task and make the actual code edits.",
       kHard, kLastWords},
      {"shell.command_not_found", Regex(R"((?m)^([\w/.-]+): (?:command not found|not found)$)"),
       "Shell command '{g0}' was not found. Either the tool is not installed or the PATH is wrong — do not "
       "try to invoke it again without checking availability.",
       kHard},
      {"permission_denied", Regex(R"((?im)Permission denied\b[^\n]{0,40}$)"),
       "Permission denied. Avoid touching the failing path; it is likely outside the worktree or read-only.",
       kHard, kLastWords},
      {"timeout", Regex(R"((?i)timed out after \d+s)"),
       "A verification step timed out. Investigate performance, not correctness — look for infinite loops or "
       "network calls."},
      {kAgentTimeout, Regex(R"((?i)CLI timed out after (\d+)m)"),
       "The agent run hit the {g0}-minute per-call timeout before finishing. Work in smaller steps, avoid "
       "long-running or interactive commands (watchers, dev servers, prompts), and keep what is already "
       "done."},
      {kCLIMissing, Regex(R"((?i)CLI not found: '([^']*)' is not installed)"),
       "The agent CLI '{g0}' is not installed or not on the worker's PATH. Retrying cannot fix this — "
       "install it or set its *_BIN path.",
       kHard},
  };
  return kPatterns;
}

std::span<const FailurePattern> ContextOverflowPatterns() {
  static const FailurePattern kPatterns[] = {
      {kContextOverflow,
       Regex(R"((?i)prompt is too long|context_length_exceeded|maximum context length|)"
             R"(exceeds the context window)"),
       "The conversation outgrew the model's context window. The session was compacted: continue from the "
       "summary and read only what you need."},
  };
  return kPatterns;
}

}  // namespace qv::classify
