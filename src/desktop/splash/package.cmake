# The start page, compressed with Brotli when the program is built and embedded compressed; the program
# decodes a file when the window asks for it. Only a web view shows it, and Windows has none.
if(WIN32)
  return()
endif()
pkg_check_modules(brotlienc REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)

if(NOT TARGET brotli_compress)
  add_executable(brotli_compress ${PROJECT_SOURCE_DIR}/cmake/tools/brotli_compress.cpp)
  target_link_libraries(brotli_compress PRIVATE PkgConfig::brotlienc)
endif()

set(page ${CMAKE_CURRENT_LIST_DIR}/page)
set(packed ${CMAKE_CURRENT_BINARY_DIR}/splash)
set(names index.html splash.js)
set(outputs)
foreach(name IN LISTS names)
  add_custom_command(
    OUTPUT ${packed}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packed}
    COMMAND brotli_compress ${page}/${name} ${packed}/${name}
    DEPENDS ${page}/${name} brotli_compress
    COMMENT "Compressing ${name} of the start page"
    VERBATIM)
endforeach()
qv_embed(${QV_AREA} qv::splash::CompressedFiles BASE ${packed} FILES ${names})

