# The Go grammar's generated parser, pinned with its digest in cmake/grammars and installed there by
# scripts/setup, compiled on its own and linked over the tree-sitter runtime.
set(grammar ${PROJECT_SOURCE_DIR}/cmake/grammars/node_modules/tree-sitter-go/src)
if(NOT EXISTS ${grammar}/parser.c)
  message(FATAL_ERROR "The Go grammar is missing from cmake/grammars: run scripts/setup")
endif()
pkg_check_modules(treesitter REQUIRED IMPORTED_TARGET GLOBAL tree-sitter)
add_library(tree_sitter_go STATIC ${grammar}/parser.c)
set_target_properties(tree_sitter_go PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Generated code, built without the warnings and options that the project's own C++ gets.
set_property(TARGET tree_sitter_go PROPERTY COMPILE_OPTIONS -w)
target_link_libraries(${QV_AREA} PRIVATE PkgConfig::treesitter tree_sitter_go)
