#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/result.h"
#include "base/usage.h"
#include "platform/logging/logger.h"

// What every command of quorvantelisk-admin shares: the flag syntax, the exit codes, and how results,
// warnings and errors reach the terminal. Results go to standard output, everything else to standard error.
namespace qv::admin::dispatch {

// Exit codes. 3 to 6 are findings of migrate and db, and mean different things in each.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = ::qv::kExitUsage;
inline constexpr int kExitSkipped = 3;       // migrate: no database; db: pgvector missing.
inline constexpr int kExitAhead = 4;         // migrate: schema ahead; db: PostgreSQL too old.
inline constexpr int kExitNoLocalAdmin = 5;  // db provision --local.
inline constexpr int kExitCannotEnable = 6;  // db check.

// "--name=value" and "--name" (value "1") by name, the last occurrence winning; all else in order.
struct Args {
  StringMap<std::string> Flags;
  std::vector<std::string> Positionals;

  // A switch is on when its value is not empty: --x, --x=1 and --x=0 turn it on, --x= leaves it off.
  bool Switch(std::string_view name) const;
  // The value as given; "" when absent.
  std::string Value(std::string_view name) const;
};

Args SplitFlags(const std::vector<std::string>& args);

// Writes to the standard streams. Output that cannot be written is not an error worth more output.
void Out(std::string_view text);
void Err(std::string_view text);
template <class... A>
void Outf(fmt::format_string<A...> format, A&&... args) {
  Out(fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Errf(fmt::format_string<A...> format, A&&... args) {
  Err(fmt::format(format, std::forward<A>(args)...));
}

// Ends the process at once with `code`: nothing of the caller's is cleaned up.
[[noreturn]] void Exit(int code);
// "error: <message>" on standard error, then exit code 1.
[[noreturn]] void Fatal(const Error& error);
[[noreturn]] void Fatal(std::string_view message);
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
  Fatal(fmt::format(format, std::forward<A>(args)...));
}
// The value, or Fatal with the error.
template <class T>
T Must(Result<T> result) {
  if (!result) Fatal(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
inline void Must(const Status& status) {
  if (!status) Fatal(status.error());
}

// All of standard input up to 64 KiB, trimmed of white space at both ends.
std::string ReadStdinLine();
// All of standard input, with no limit.
Result<std::string> ReadStdinAll();
// The text without the carriage returns and line feeds at its end.
std::string WithoutLineEnd(std::string text);
// One line of standard input, up to its line feed, without its line end. On a terminal it is not echoed, and
// a line end on standard error ends the prompt. End of input with nothing read is an error.
Result<std::string> ReadHiddenLine();

// A command group's word: its usage on standard error and exit 2 when absent.
std::string CommandWord(const std::vector<std::string>& args, std::string_view usage);
// The level at which a command's vault notes the secrets it loaded: below what reaches the terminal, since
// every command loads them and says itself what it did.
inline constexpr logging::Level kVaultLayerNote = logging::Level::kDebug;

// Whether "--help" or "-h" stands among the arguments before a "--".
bool AsksForHelp(const std::vector<std::string>& args);

// What a command, or a word of a command group, takes after its name and word, besides --help and -h.
struct Syntax {
  // The flags by name, as SplitFlags reads them.
  std::vector<std::string_view> Flags;
  // At most this many positionals.
  size_t Positionals = 0;
  // Whether the flags count only as the whole words "--<name>", without a value, as doctor reads them.
  bool WholeWords = false;
};
inline constexpr size_t kAnyNumber = SIZE_MAX;

// A command word of a group: its name, its usage and what it takes.
struct Word {
  std::string Name;
  std::string Usage;
  Syntax Takes;
};

// What a command says when asked for help, and what it takes, before it does anything at all.
struct Help {
  // The command's usage text; for a group, the one it prints without its command word.
  std::string_view Usage;
  // A group's command words. A group is asked for help as it is called without a word: its usage on
  // standard error and exit 2, also when the word is not one of its own.
  std::vector<Word> Words;
  bool Group = false;
  // What a command without words takes.
  Syntax Takes;
};
// The help of a group whose usage lists each command word as an entry "  <word> ..." with its following,
// further indented lines: a word's usage is its entry, after "usage: quorvantelisk-admin <group>", and the
// notes that end the group's usage. `takes` gives what each word of the usage takes; a word that it leaves
// out takes nothing.
Help GroupHelp(std::string_view group, std::string_view usage,
               const std::vector<std::pair<std::string_view, Syntax>>& takes = {});

using HelpAnswer = UsageAnswer;
// The answer to `args`, the arguments after the command's name, when they ask for help.
std::optional<HelpAnswer> AnswerHelp(const Help& help, const std::vector<std::string>& args);
// The answer to `args` when they ask for help, or when they hold what the command or its word does not take:
// a flag that it does not name, or a positional too many. Those are refused with "<command>: unknown flag
// %q" or "<command>: unexpected argument %q", a blank line and the usage, on standard error with exit 2.
// Nothing when the command runs: also for a group without its word or with a word that is not its own,
// which the group answers itself.
std::optional<HelpAnswer> AnswerArguments(std::string_view command, const Help& help,
                                          const std::vector<std::string>& args);
// Prints the answer and exits with its code.
[[noreturn]] void Answer(const HelpAnswer& answer);

// "unknown <group> command %q\n\n<usage>" and exit 2.
[[noreturn]] void UnknownCommand(std::string_view group, std::string_view word, std::string_view usage);

// Two-space indented JSON text and a line end.
std::string Indented(std::string_view json_text);

}  // namespace qv::admin::dispatch
