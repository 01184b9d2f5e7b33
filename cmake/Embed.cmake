# qv_embed(<target> <function> BASE <folder> FILES <relative path>...)
#
# Compiles files into a target and defines `std::span<const qv::EmbeddedFile> <function>()`, which lists
# them by their relative paths in byte order. <function> is fully qualified: qv::migrate::Files.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(qv_embed target function)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "BASE" "FILES")
    string(MAKE_C_IDENTIFIER ${function} stem)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
    list(SORT arg_FILES)
    list(TRANSFORM arg_FILES PREPEND ${arg_BASE}/ OUTPUT_VARIABLE inputs)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DBASE=${arg_BASE}
              "-DFILES=${arg_FILES}" -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      DEPENDS ${inputs} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      COMMENT "Embedding files for ${function}"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endfunction()
  return()
endif()

string(REGEX MATCH "^(.*)::([^:]*)$" _ ${FUNCTION})
set(namespace ${CMAKE_MATCH_1})
set(name ${CMAKE_MATCH_2})

file(WRITE ${OUTPUT}.tmp "#include <span>\n\n#include \"base/embedded.h\"\n\nnamespace ${namespace} {\n\n"
     "std::span<const EmbeddedFile> ${name}() {\n  static constexpr EmbeddedFile kFiles[] = {\n")
foreach(path IN LISTS FILES)
  file(READ ${BASE}/${path} bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${bytes}")
  file(APPEND ${OUTPUT}.tmp "      {\"${path}\", {\"${bytes}\", ${size}}},\n")
endforeach()
file(APPEND ${OUTPUT}.tmp "  };\n  return kFiles;\n}\n\n}  // namespace ${namespace}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
