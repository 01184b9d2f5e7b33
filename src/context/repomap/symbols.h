#pragma once

#include <string>
#include <string_view>
#include <vector>

// The declarations of a source file, as far as patterns can tell them.
namespace qv::repomap {

struct Language;

struct Symbol {
  std::string_view Kind;
  std::string Name;

  bool operator==(const Symbol&) const = default;
};

// By the extension; null for a file of no known language.
const Language* LanguageOf(std::string_view file_name);

// At most 30 distinct symbols, kind by kind.
std::vector<Symbol> ExtractSymbols(const Language& language, std::string_view source);

}  // namespace qv::repomap
