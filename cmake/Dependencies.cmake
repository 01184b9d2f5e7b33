# The third-party libraries. Each is wrapped once; see docs/architecture.md.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)

if(WIN32)
  # Abseil asks for libatomic, which it does not need here, with options that only GNU linkers know.
  get_directory_property(abseil IMPORTED_TARGETS)
  list(FILTER abseil INCLUDE REGEX "^absl::")
  foreach(target IN LISTS abseil)
    get_property(libraries TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES)
    list(FILTER libraries EXCLUDE REGEX "--push-state|--pop-state|-latomic")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${libraries})
  endforeach()

  # Compiled straight from its headers, Boost has no package file here.
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers INTERFACE ${QV_WINDOWS_PREFIX}/include)
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
  add_library(Boost::url INTERFACE IMPORTED)
  target_link_libraries(Boost::url INTERFACE ${QV_WINDOWS_PREFIX}/lib/libboost_url.a Boost::headers)
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
endif()

pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(pq REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(archive REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(xml REQUIRED IMPORTED_TARGET libxml-2.0)

# On Linux these are loaded when first used (os/library.h), so that a program which never calls them does
# not start with them and the many libraries that they bring: their wrappers see only their headers. The
# Windows programs link them, since they are single files.
if(NOT WIN32)
  foreach(library IN ITEMS curl archive xml)
    set_property(TARGET PkgConfig::${library} PROPERTY INTERFACE_LINK_LIBRARIES "")
    set_property(TARGET PkgConfig::${library} PROPERTY INTERFACE_LINK_OPTIONS "")
  endforeach()
endif()

# whisper.cpp, built static by scripts/setup into the build cache (the Windows prefix for Windows).
if(WIN32)
  set(qv_whisper_default ${QV_WINDOWS_PREFIX})
else()
  execute_process(
    COMMAND bash -c [[source lib/common.sh && source lib/whisper.sh && echo "$WHISPER_PREFIX"]]
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/scripts
    OUTPUT_VARIABLE qv_whisper_default OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(QV_WHISPER_PREFIX ${qv_whisper_default} CACHE PATH "Where scripts/setup installed whisper.cpp")
if(NOT EXISTS ${QV_WHISPER_PREFIX}/include/whisper.h)
  message(FATAL_ERROR "whisper.cpp is not in ${QV_WHISPER_PREFIX}; run scripts/setup")
endif()
add_library(whisper::whisper INTERFACE IMPORTED)
target_include_directories(whisper::whisper SYSTEM INTERFACE ${QV_WHISPER_PREFIX}/include)
# ggml's own archives lack the "lib" prefix in a MinGW build.
if(WIN32)
  set(qv_ggml_prefix "")
else()
  set(qv_ggml_prefix lib)
endif()
target_link_libraries(whisper::whisper INTERFACE
  ${QV_WHISPER_PREFIX}/lib/libwhisper.a ${QV_WHISPER_PREFIX}/lib/${qv_ggml_prefix}ggml.a
  ${QV_WHISPER_PREFIX}/lib/${qv_ggml_prefix}ggml-cpu.a ${QV_WHISPER_PREFIX}/lib/${qv_ggml_prefix}ggml-base.a
  Threads::Threads)
