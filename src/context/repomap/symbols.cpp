/*
 * Finds declarations by running regular expressions over the raw text, without parsing it.
 * LanguageOf picks a row of a constant table by file extension, and ExtractSymbols runs that row's
 * patterns one after the other until they are used up or the list is full. A match inside a
 * comment or a multi-line string therefore counts like any other.
 */
#include "context/repomap/symbols.h"

#include <span>
#include <utility>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"

namespace qv::repomap {

// Kind must view text that lives as long as the program, as the table's literals do, because each
// Symbol found keeps the view and not a copy.
struct SymbolPattern {
  std::string_view Kind;
  // The name has to be group 1, which ExtractSymbols reads. Optional words such as "export" or
  // "static" stand in (?:...) groups, since a capturing one before the name would take its number.
  Regex Pattern;  // Its group is the name.
};

// The order of Patterns is the order of the output, and it decides which kinds are lost when a
// file reaches the cap. Extensions are written in lower case with the dot, the form LanguageOf
// compares. The struct stands outside the unnamed namespace because the header declares it.
struct Language {
  std::vector<std::string_view> Extensions;
  std::vector<SymbolPattern> Patterns;
};

namespace {

// Counts the symbols of all kinds together, not of each kind.
constexpr size_t kMaxSymbols = 30;

// The table is built at the first call and then kept, so pointers to its rows stay valid. With
// (?m), ^ matches at each line start. Patterns that go straight on from there, as for Python, Go
// and Rust, see top-level declarations, while those with ^\s*, as for C# and Ruby, also take
// indented ones. The "const" patterns want an opening parenthesis after the equals sign: "const f
// = (x) => 1" counts, "const n = 1" does not. Some SQL patterns use R"re(...)re" because they
// contain )" themselves, which would end a plain raw string.
std::span<const Language> Languages() {
  static const Language kLanguages[] = {
      {.Extensions = {".py"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^class\s+([A-Za-z_]\w*))")},
               {"def", Regex(R"((?m)^(?:async\s+)?def\s+([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".ts", ".tsx", ".mts", ".cts"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+)"
                               R"(([A-Za-z_$][\w$]*))")},
               {"interface", Regex(R"((?m)^(?:export\s+)?interface\s+([A-Za-z_$][\w$]*))")},
               {"type", Regex(R"((?m)^(?:export\s+)?type\s+([A-Za-z_$][\w$]*)\s*=)")},
               {"enum", Regex(R"((?m)^(?:export\s+)?(?:const\s+)?enum\s+([A-Za-z_$][\w$]*))")},
               {"function", Regex(R"((?m)^(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*)"
                                  R"(([A-Za-z_$][\w$]*))")},
               {"const", Regex(R"((?m)^(?:export\s+)?(?:const|let)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*)"
                               R"((?:async\s*)?\()")},
           }},
      {.Extensions = {".js", ".jsx", ".mjs", ".cjs"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^(?:export\s+)?(?:default\s+)?class\s+([A-Za-z_$][\w$]*))")},
               {"function", Regex(R"((?m)^(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*)"
                                  R"(([A-Za-z_$][\w$]*))")},
               {"const", Regex(R"((?m)^(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*)"
                               R"((?:async\s*)?\()")},
           }},
      {.Extensions = {".cs"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^\s*(?:public|internal|private|protected)?\s*(?:static\s+|sealed\s+)"
                               R"(|abstract\s+|partial\s+)*class\s+([A-Za-z_]\w*))")},
               {"interface", Regex(R"((?m)^\s*(?:public|internal|private|protected)?\s*interface\s+)"
                                   R"(([A-Za-z_]\w*))")},
               {"record", Regex(R"((?m)^\s*(?:public|internal|private|protected)?\s*(?:sealed\s+)?record\s+)"
                                R"(([A-Za-z_]\w*))")},
               {"struct",
                Regex(R"((?m)^\s*(?:public|internal|private|protected)?\s*(?:readonly\s+)?struct\s+)"
                      R"(([A-Za-z_]\w*))")},
               {"enum", Regex(R"((?m)^\s*(?:public|internal|private|protected)?\s*enum\s+([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".go"},
       .Patterns =
           {
               {"func", Regex(R"((?m)^func\s+(?:\([^)]+\)\s*)?([A-Za-z_]\w*))")},
               {"type", Regex(R"((?m)^type\s+([A-Za-z_]\w*)\s+(?:struct|interface))")},
           }},
      {.Extensions = {".rs"},
       .Patterns =
           {
               {"fn", Regex(R"((?m)^(?:pub\s+(?:\([^)]*\)\s*)?)?(?:async\s+)?fn\s+([A-Za-z_]\w*))")},
               {"struct", Regex(R"((?m)^(?:pub\s+(?:\([^)]*\)\s*)?)?struct\s+([A-Za-z_]\w*))")},
               {"enum", Regex(R"((?m)^(?:pub\s+(?:\([^)]*\)\s*)?)?enum\s+([A-Za-z_]\w*))")},
               {"trait", Regex(R"((?m)^(?:pub\s+(?:\([^)]*\)\s*)?)?trait\s+([A-Za-z_]\w*))")},
               {"impl", Regex(R"((?m)^impl(?:<[^>]+>)?\s+(?:[A-Za-z_][\w:]*\s+for\s+)?([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".java"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^\s*(?:public|private|protected)?\s*(?:static\s+|final\s+)"
                               R"(|abstract\s+)*class\s+([A-Za-z_]\w*))")},
               {"interface", Regex(R"((?m)^\s*(?:public|private|protected)?\s*interface\s+([A-Za-z_]\w*))")},
               {"enum", Regex(R"((?m)^\s*(?:public|private|protected)?\s*enum\s+([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".kt"},
       .Patterns =
           {
               {"class",
                Regex(R"((?m)^\s*(?:open\s+|sealed\s+|abstract\s+|data\s+)*class\s+([A-Za-z_]\w*))")},
               {"object", Regex(R"((?m)^\s*object\s+([A-Za-z_]\w*))")},
               {"fun", Regex(R"((?m)^\s*(?:suspend\s+)?fun\s+(?:<[^>]+>\s+)?([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".rb"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^\s*class\s+([A-Z]\w*))")},
               {"module", Regex(R"((?m)^\s*module\s+([A-Z]\w*))")},
               {"def", Regex(R"((?m)^\s*def\s+(?:self\.)?([a-z_][\w?!=]*))")},
           }},
      {.Extensions = {".php"},
       .Patterns =
           {
               {"class", Regex(R"((?m)^\s*(?:abstract\s+|final\s+)?class\s+([A-Za-z_]\w*))")},
               {"function", Regex(R"((?m)^\s*(?:public\s+|private\s+|protected\s+|static\s+)*function\s+)"
                                  R"(([A-Za-z_]\w*))")},
               {"interface", Regex(R"((?m)^\s*interface\s+([A-Za-z_]\w*))")},
           }},
      {.Extensions = {".sql"},
       .Patterns =
           {
               {"table", Regex(R"((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP(?:ORARY)?\s+)?TABLE\s+)"
                               R"re((?:IF\s+NOT\s+EXISTS\s+)?"?([A-Za-z_][\w.]*)"?)re")},
               {"function",
                Regex(R"re((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?FUNCTION\s+"?([A-Za-z_][\w.]*)"?)re")},
               {"view", Regex(R"re((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?VIEW\s+"?([A-Za-z_][\w.]*)"?)re")},
           }},
      {.Extensions = {".sh", ".bash"},
       .Patterns =
           {
               {"func", Regex(R"((?m)^(?:function\s+)?([A-Za-z_]\w*)\s*\(\)\s*\{)")},
           }},
  };
  return kLanguages;
}

}  // namespace

// Lower-cases the extension first, so "a.PY" finds the row of ".py". The first row that lists the
// extension wins, so an extension belongs in one row. The caller gets a pointer into the constant
// table and must not free it.
const Language* LanguageOf(std::string_view file_name) {
  const std::string extension = ascii::ToLower(path::Ext(file_name));
  for (const Language& language : Languages()) {
    if (Contains(language.Extensions, extension)) return &language;
  }
  return nullptr;
}

// Goes through the whole text once per pattern, so symbols are grouped by kind and keep their text
// order within a kind: "def f" followed by "class A" gives A, then f.
std::vector<Symbol> ExtractSymbols(const Language& language, std::string_view source) {
  std::vector<Symbol> symbols;
  for (const SymbolPattern& declaration : language.Patterns) {
    const auto fills_the_list = [&](const RegexMatch& match) {
      Symbol symbol{declaration.Kind, match.Str(1)};
      // Kind and name are compared together. In Rust, "struct S" and "impl S" are two symbols,
      // while two "impl S" blocks are one. The linear search stays cheap because the list never
      // passes 30.
      if (!Contains(symbols, symbol)) symbols.push_back(std::move(symbol));
      // True ends the search. A call adds at most one symbol, so the size cannot jump past the cap
      // and a test for equality is enough.
      return symbols.size() == kMaxSymbols;
    };
    // Leaves the remaining kinds unsearched as well: a Python file with 30 distinct classes shows
    // no function.
    if (declaration.Pattern.FindIf(source, fills_the_list)) break;
  }
  return symbols;
}

}  // namespace qv::repomap
