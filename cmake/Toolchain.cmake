# Language level, warnings, sanitizers and the tools that keep builds short.

option(QV_PRECOMPILE "Precompile the standard library and test headers" OFF)
set(QV_SANITIZE "" CACHE STRING "Sanitizers, as given to -fsanitize=")
# A build that is made whole once, as in CI, compiles each target's sources in batches of QV_UNITY_BATCH, so
# that the headers and template instances that the files share are compiled once a batch instead of once a
# file. An edit then recompiles its whole batch, and a file that lacks an include may build on its
# neighbours' ones: builds that are edited file by file keep it off.
option(QV_UNITY "Compile each target's sources in batches" OFF)
set(QV_UNITY_BATCH 16 CACHE STRING "Sources in one batch where QV_UNITY is on")
if(QV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  # g++ takes a class of a batched file with a member of that file's anonymous namespace for one of a header,
  # which other files could define again. It is still defined in that one file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

add_compile_options(-pthread -Wall -Wextra -Werror -Wimplicit-fallthrough -Wnon-virtual-dtor
                    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 raises these inside the standard library's own string and optional code.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-stringop-overread
                      -Wno-array-bounds)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=${QV_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QV_SANITIZE})
endif()

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()
# What ccache needs to keep files that use a precompiled header.
if(QV_PRECOMPILE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fpch-preprocess)
elseif(QV_PRECOMPILE)
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

if(WIN32)
  # Windows 10, the wide-character interfaces, and room for a section per template instance.
  add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  add_compile_options(-Wa,-mbig-obj)
  # Without futexes, g++ 12's atomic waits lose wake-ups. This takes std::semaphore off them, and with it
  # std::stop_callback, which every cancellation goes through.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  # Every thread gets this much stack, as on Linux, instead of 2 MiB.
  add_link_options(LINKER:--stack,8388608)
  # The static runtime defines type_info::operator==, which C++23 makes inline. Either definition will do.
  add_link_options(LINKER:--allow-multiple-definition)

  # With that many sections binutils take a minute over a program that LLVM links in a second. MinGW's
  # g++ cannot be told to use another linker, so clang drives it, with g++'s runtime.
  find_program(QV_LINK_DRIVER clang++-19 REQUIRED)
  find_program(QV_ARCHIVER llvm-ar-19 REQUIRED)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                  COMMAND_ERROR_IS_FATAL ANY)
  cmake_path(GET libgcc PARENT_PATH runtime)
  string(JOIN " " CMAKE_CXX_LINK_EXECUTABLE ${QV_LINK_DRIVER} --target=x86_64-w64-mingw32 -fuse-ld=lld -pthread
         -L${runtime} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>)
  set(CMAKE_CXX_ARCHIVE_CREATE "${QV_ARCHIVER} qcs --thin <TARGET> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_FINISH "")
else()
  add_link_options(-fuse-ld=mold LINKER:--as-needed)
  # C++20 code instantiates std::string's members in every object that uses them, as weak definitions, and
  # libstdc++.so defines them weakly too. mold gives a shared library's reference to the first of equal
  # definitions on the command line, where the driver puts the C++ runtime last: a reference from libfmt
  # would take in a member of one of our archives, and with it everything that member needs (the database
  # client, for a program that never connects). Named ahead of the archives, the runtime answers those
  # references and a program takes in only the members that its own code needs.
  add_link_options($<$<LINK_LANGUAGE:CXX>:-lstdc++>)
endif()
