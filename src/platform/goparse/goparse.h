#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The top-level declarations of a Go source file, as byte offsets into it. A doc comment is the comment
// group that ends on the line just above what it documents.
namespace qv::goparse {

enum class DeclKind { kFunc, kMethod, kImport, kConst, kVar, kType };

struct TypeSpec {
  std::string Name;
  size_t NameStart = 0;
  std::optional<size_t> Doc;  // Where its doc comment starts.
  size_t End = 0;             // Just past its type expression.
};

struct Decl {
  DeclKind Kind = DeclKind::kFunc;
  size_t Start = 0;  // Its keyword.
  std::optional<size_t> Doc;
  size_t End = 0;        // Just past its last character.
  std::string Name;      // Of a function or method.
  std::string Receiver;  // The type name of a method's receiver: T of T, *T, T[A] and T[A, B]; else empty.
  bool Grouped = false;  // Its specifications are in parentheses.
  std::vector<TypeSpec> Types;
  size_t Specs = 0;
};

// The declarations in source order; nothing when the file has a syntax error.
std::optional<std::vector<Decl>> Parse(std::string_view source);

// Whether the runtime accepts the compiled grammar.
bool GrammarLoads();

}  // namespace qv::goparse
