/*
 * Turns Go source into a list of declarations with tree-sitter. Parse builds a syntax tree, gives
 * up on any error in it, then passes over the root's children in order: the package clause must
 * come first, and what follows must map to a DeclKind or nothing is returned. Doc comments are
 * found by stepping back from a declaration through its earlier siblings, at the top level and
 * inside a grouped type declaration alike. Nodes are valid only while Parse holds the tree, so the
 * results carry copied names and byte offsets.
 */
#include "platform/goparse/goparse.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <tree_sitter/api.h>

extern "C" const TSLanguage* tree_sitter_go(void);

namespace qv::goparse {
namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

std::string_view Type(TSNode node) { return ts_node_type(node); }

// The view points into `source`; names are copied into strings before they go into a Decl.
std::string_view Text(std::string_view source, TSNode node) {
  return source.substr(ts_node_start_byte(node), ts_node_end_byte(node) - ts_node_start_byte(node));
}

uint32_t StartRow(TSNode node) { return ts_node_start_point(node).row; }
uint32_t EndRow(TSNode node) { return ts_node_end_point(node).row; }

bool IsComment(TSNode node) { return Type(node) == "comment"; }

// A statement terminator: a line feed, or the end of the input.
bool IsLayout(std::string_view source, TSNode node) {
  // Punctuation such as "(" is unnamed too, so the text decides: blank or empty is layout, while
  // "(" or ";" counts as code.
  if (ts_node_is_named(node)) return false;
  return Text(source, node).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Where the doc comment of the child `index` of `parent` starts: the comment group that ends on the line
// above `line`, unless the group begins on a line that code ends on.
std::optional<size_t> DocStart(std::string_view source, TSNode parent, uint32_t index, uint32_t line) {
  std::optional<TSNode> first;
  uint32_t i = index;
  while (i > 0) {
    const TSNode before = ts_node_child(parent, i - 1);
    if (IsLayout(source, before)) {
      --i;
      continue;
    }
    if (!IsComment(before)) break;
    const uint32_t next_line = first ? StartRow(*first) : line;
    // The nearest comment must end exactly one row above: for a declaration on row 7, one ending
    // on row 6 fits, but one on row 5 or on row 7 itself does not. Comments further up may also
    // share a row with the next one, so only a gap ends the group.
    if (first ? next_line > EndRow(before) + 1 : EndRow(before) + 1 != line) break;
    first = before;
    --i;
  }
  if (!first) return std::nullopt;
  for (uint32_t j = i; j > 0; --j) {
    const TSNode code = ts_node_child(parent, j - 1);
    if (IsLayout(source, code)) continue;
    // A group that begins behind code, as in "var x = 1 // note", belongs to that code and is
    // dropped whole. In a grouped declaration the "(" counts as such code.
    if (EndRow(code) == StartRow(*first)) return std::nullopt;
    break;
  }
  return ts_node_start_byte(*first);
}

// Peels one layer per call: *T[A] goes from pointer_type to generic_type to the identifier T.
// Other kinds of type give "".
std::string ReceiverName(std::string_view source, TSNode type) {
  const std::string_view kind = Type(type);
  if (kind == "type_identifier") return std::string(Text(source, type));
  if (kind == "pointer_type" && ts_node_named_child_count(type) == 1) {
    return ReceiverName(source, ts_node_named_child(type, 0));
  }
  if (kind == "generic_type") return ReceiverName(source, ts_node_child_by_field_name(type, "type", 4));
  return "";
}

TSNode Field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<uint32_t>(name.size()));
}

std::string MethodReceiver(std::string_view source, TSNode method) {
  const TSNode receiver = Field(method, "receiver");
  // Comments are named children as well, so the first parameter_declaration is searched for rather
  // than taken by position.
  for (uint32_t i = 0; i < ts_node_named_child_count(receiver); ++i) {
    const TSNode field = ts_node_named_child(receiver, i);
    if (Type(field) == "parameter_declaration") return ReceiverName(source, Field(field, "type"));
  }
  return "";
}

void ReadTypes(std::string_view source, TSNode declaration, Decl& decl) {
  for (uint32_t i = 0; i < ts_node_child_count(declaration); ++i) {
    const TSNode child = ts_node_child(declaration, i);
    const std::string_view kind = Type(child);
    // The parenthesis precedes the specs, so Grouped is settled before the first of them asks for
    // its Doc. Without parentheses the comment stands above the keyword and is found as the Decl's
    // own Doc.
    if (kind == "(") decl.Grouped = true;
    if (kind != "type_spec" && kind != "type_alias") continue;
    const TSNode name = Field(child, "name");
    const TSNode type = Field(child, "type");
    decl.Types.push_back(
        {.Name = std::string(Text(source, name)),
         .NameStart = ts_node_start_byte(name),
         .Doc = decl.Grouped ? DocStart(source, declaration, i, StartRow(name)) : std::nullopt,
         .End = ts_node_end_byte(ts_node_is_null(type) ? child : type)});
  }
  decl.Specs = decl.Types.size();
}

std::optional<DeclKind> KindOf(std::string_view type) {
  if (type == "function_declaration") return DeclKind::kFunc;
  if (type == "method_declaration") return DeclKind::kMethod;
  if (type == "import_declaration") return DeclKind::kImport;
  if (type == "const_declaration") return DeclKind::kConst;
  if (type == "var_declaration") return DeclKind::kVar;
  if (type == "type_declaration") return DeclKind::kType;
  return std::nullopt;
}

std::unique_ptr<TSParser, ParserDeleter> NewParser() {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // Fails when the grammar was generated for an ABI version that the linked runtime does not
  // support.
  if (!ts_parser_set_language(parser.get(), tree_sitter_go())) return nullptr;
  return parser;
}

}  // namespace

bool GrammarLoads() { return NewParser() != nullptr; }

std::optional<std::vector<Decl>> Parse(std::string_view source) {
  const auto parser = NewParser();
  if (!parser) return std::nullopt;
  const std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  if (!tree) return std::nullopt;
  const TSNode root = ts_tree_root_node(tree.get());
  // Tree-sitter recovers from bad syntax and still returns a tree, so errors must be asked for.
  if (ts_node_has_error(root)) return std::nullopt;

  std::vector<Decl> decls;
  bool package = false;
  // Counts unnamed children too, because DocStart steps back from this same index.
  for (uint32_t i = 0; i < ts_node_child_count(root); ++i) {
    const TSNode child = ts_node_child(root, i);
    if (!ts_node_is_named(child) || IsComment(child)) continue;
    // Go has nothing before its package clause, and nothing at the top level but declarations.
    if (!package) {
      if (Type(child) != "package_clause") return std::nullopt;
      package = true;
      continue;
    }
    const std::optional<DeclKind> kind = KindOf(Type(child));
    // The grammar also accepts statements at the top level, such as "x := 1", without an error
    // node.
    if (!kind) return std::nullopt;
    Decl decl{.Kind = *kind,
              .Start = ts_node_start_byte(child),
              .Doc = DocStart(source, root, i, StartRow(child)),
              .End = ts_node_end_byte(child)};
    if (*kind == DeclKind::kFunc || *kind == DeclKind::kMethod) {
      decl.Name = std::string(Text(source, Field(child, "name")));
    }
    if (*kind == DeclKind::kMethod) decl.Receiver = MethodReceiver(source, child);
    if (*kind == DeclKind::kType) ReadTypes(source, child, decl);
    decls.push_back(std::move(decl));
  }
  // Reached with no package clause when the text is empty or holds only comments.
  if (!package) return std::nullopt;
  return decls;
}

}  // namespace qv::goparse
