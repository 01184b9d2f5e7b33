# The HTML standard's tokenizer and tree construction.
pkg_check_modules(gumbo REQUIRED IMPORTED_TARGET GLOBAL gumbo)
target_link_libraries(${QV_AREA} PRIVATE PkgConfig::gumbo)
