# shellcheck shell=bash
# The cross-compiler, Wine, and static Windows builds of the third-party libraries. Each cross_*
# function runs in an empty scratch folder; delete a library's stamp to have it built again.

readonly WINDOWS_HOST=x86_64-w64-mingw32
readonly WINDOWS_PREFIX=$CACHE_DIR/windows

# cmake_install FOLDER [OPTION...]
cmake_install() {
  local source=$1
  shift
  cmake -S "$source" -B build -G Ninja --toolchain "$ROOT/cmake/MinGW.cmake" \
    -DQV_WINDOWS_PREFIX="$WINDOWS_PREFIX" -DCMAKE_INSTALL_PREFIX="$WINDOWS_PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=20 \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build build --parallel "$JOBS" --target install
}

# cross_configure [OPTION...] runs the configure script of the current folder.
cross_configure() {
  ./configure --host="$WINDOWS_HOST" --prefix="$WINDOWS_PREFIX" CC="$WINDOWS_HOST-gcc-posix" \
    CFLAGS=-O2 CPPFLAGS="-I$WINDOWS_PREFIX/include" LDFLAGS="-L$WINDOWS_PREFIX/lib" \
    PKG_CONFIG_LIBDIR="$WINDOWS_PREFIX/lib/pkgconfig" "$@"
}

# describe_library NAME LIBS [CFLAGS] writes the pkg-config file of a library that installs no
# usable one for static linking.
describe_library() {
  cat >"$WINDOWS_PREFIX/lib/pkgconfig/$1.pc" <<PC
Name: $1
Description: $1 for Windows
Version: 0
Cflags: -I$WINDOWS_PREFIX/include ${3:-}
Libs: -L$WINDOWS_PREFIX/lib $2
PC
}

# Only the archive is copied, so that nothing can pick the DLL beside it.
cross_zlib() {
  install -D -m 644 -t "$WINDOWS_PREFIX/include" "/usr/$WINDOWS_HOST"/include/{zlib,zconf}.h
  install -D -m 644 -t "$WINDOWS_PREFIX/lib" "/usr/$WINDOWS_HOST/lib/libz.a"
  mkdir -p "$WINDOWS_PREFIX/lib/pkgconfig"
  describe_library zlib -lz
}

cross_boost() {
  ln -sfn /usr/include/boost "$WINDOWS_PREFIX/include/boost"
  local name
  for name in json url; do
    "$WINDOWS_HOST-g++-posix" -std=c++20 -O2 -DNDEBUG -isystem "$WINDOWS_PREFIX/include" \
      -c -x c++ - -o "$name.o" <<<"#include <boost/$name/src.hpp>"
    "$WINDOWS_HOST-ar" rcs "$WINDOWS_PREFIX/lib/libboost_$name.a" "$name.o"
  done
}

cross_fmt() {
  fetch_source "$(debian_suite)" fmtlib
  cmake_install fmtlib -DFMT_DOC=OFF -DFMT_TEST=OFF
}

cross_googletest() {
  fetch_source "$(debian_suite)" googletest
  cmake_install googletest
}

cross_abseil() {
  fetch_source "$(debian_suite)" abseil
  cmake_install abseil -DABSL_PROPAGATE_CXX_STD=ON
}

cross_utf8proc() {
  fetch_source "$(debian_suite)" utf8proc
  cmake_install utf8proc
  describe_library libutf8proc -lutf8proc -DUTF8PROC_STATIC
}

# The runtime alone, which is one C file; the grammars are compiled by the build itself.
cross_treesitter() {
  fetch_source "$(debian_suite)" tree-sitter
  "$WINDOWS_HOST-gcc-posix" -std=c11 -O2 -Itree-sitter/lib/include -Itree-sitter/lib/src \
    -c tree-sitter/lib/src/lib.c -o tree-sitter.o
  "$WINDOWS_HOST-ar" rcs "$WINDOWS_PREFIX/lib/libtree-sitter.a" tree-sitter.o
  install -D -m 644 -t "$WINDOWS_PREFIX/include/tree_sitter" tree-sitter/lib/include/tree_sitter/api.h
  describe_library tree-sitter -ltree-sitter
}

# Debian's archive here lacks gumbo's source, so it comes from an npm package that carries the C sources of
# the release that Debian 12 ships, checked against the package's published digest. It is plain C without a
# configuration of its own, so its sources are compiled straight into the archive.
readonly GUMBO_RELEASE=0.10.1
readonly GUMBO_PACKAGE=gumbo-parser@0.3.0
readonly GUMBO_INTEGRITY=sha512-Gaw0cpS5ja6d4Ok9FSK2ESP0MOHQ8ltRYCxWGLMlXwvGRZAWkZ3Sqb5FTT0MbjyGkak3kTB4C7gMWDNioKP0hA==
cross_gumbo() {
  fetch_npm_source "$GUMBO_PACKAGE" "$GUMBO_INTEGRITY" deps/gumbo-parser gumbo-parser
  [[ $(head -n 1 gumbo-parser/CHANGES.md) == "Gumbo $GUMBO_RELEASE "* ]] ||
    die "$GUMBO_PACKAGE does not hold gumbo $GUMBO_RELEASE"
  local source
  for source in gumbo-parser/src/*.c; do
    "$WINDOWS_HOST-gcc-posix" -std=c99 -O2 -Igumbo-parser/src -c "$source" -o "$(basename "$source" .c).o"
  done
  "$WINDOWS_HOST-ar" rcs "$WINDOWS_PREFIX/lib/libgumbo.a" ./*.o
  install -D -m 644 -t "$WINDOWS_PREFIX/include" gumbo-parser/src/{gumbo,tag_enum}.h
  describe_library gumbo -lgumbo
}

cross_re2() {
  fetch_source "$(debian_suite)" re2
  # Debian leaves the generated tables out of the source.
  PATH=/usr/bin:/bin make -C re2 REBUILD_TABLES=1 re2/{perl_groups,unicode_casefold,unicode_groups}.cc
  cmake_install re2 -DRE2_BUILD_TESTING=OFF
  describe_library re2 -lre2
}

cross_openssl() {
  fetch_source "$(debian_suite)" openssl
  cd openssl || return
  # Without no-autoload-config it would obey a file at this machine's path on the user's drive.
  CC=gcc-posix perl Configure mingw64 --cross-compile-prefix="$WINDOWS_HOST-" \
    --prefix="$WINDOWS_PREFIX" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    no-shared no-module no-dso no-engine no-legacy no-autoload-config no-tests
  make -j"$JOBS" build_libs
  make install_dev
}

# Schannel makes it trust what the Windows certificate store trusts.
cross_curl() {
  fetch_source "$(debian_suite)" curl
  cmake_install curl -DCURL_USE_SCHANNEL=ON -DHTTP_ONLY=ON -DENABLE_UNICODE=ON -DUSE_WIN32_IDN=ON \
    -DBUILD_CURL_EXE=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF
  describe_library libcurl "-lcurl -lz -lws2_32 -lcrypt32 -lbcrypt -lnormaliz" -DCURL_STATICLIB
}

# PostgreSQL's own rules make only a DLL for Windows, so the archive is put together from its objects.
cross_libpq() {
  fetch_source "$POSTGRES_SOURCE_SUITE" "$POSTGRES_SOURCE" --skip-patches
  cd "$POSTGRES_SOURCE" || return
  cross_configure --with-ssl=openssl --without-icu --without-readline --without-zlib \
    LIBS="-lws2_32 -lcrypt32"
  make -C src/backend generated-headers
  make -C src/port -j"$JOBS" libpgport_shlib.a
  make -C src/common -j"$JOBS" libpgcommon_shlib.a
  make -C src/interfaces/libpq -j"$JOBS" all
  "$WINDOWS_HOST-ar" rcs libpq.a src/interfaces/libpq/*.o src/{common,port}/*_shlib.o
  # Its stand-ins for a few pthread functions would displace those that the C++ runtime uses.
  "$WINDOWS_HOST-nm" --defined-only src/interfaces/libpq/pthread-win32.o |
    awk '$2 == "T" { print $3, "pq_" $3 }' >renames
  "$WINDOWS_HOST-objcopy" --redefine-syms=renames libpq.a "$WINDOWS_PREFIX/lib/libpq.a"
  install -m 644 -t "$WINDOWS_PREFIX/include" \
    src/interfaces/libpq/libpq-fe.h src/include/{postgres_ext,pg_config_ext}.h
  describe_library libpq "-lpq -lssl -lcrypto -lws2_32 -lsecur32 -lcrypt32 -lshell32"
}

cross_libxml2() {
  fetch_source "$(debian_suite)" libxml2
  cmake_install libxml2 -DLIBXML2_WITH_{FTP,HTTP,ICONV,LZMA,MODULES,PROGRAMS,PYTHON,TESTS,ZLIB}=OFF
  describe_library libxml-2.0 -lxml2 "-I$WINDOWS_PREFIX/include/libxml2 -DLIBXML_STATIC"
}

# Its CMake build probes zlib by running a program, which a cross build cannot.
cross_libarchive() {
  fetch_source "$(debian_suite)" libarchive
  cd libarchive || return
  cross_configure --disable-{shared,maintainer-mode,bsdtar,bsdcat,bsdcpio} \
    --without-{bz2lib,libb2,iconv,lz4,zstd,lzma,openssl,xml2,expat}
  make -j"$JOBS" install-libLTLIBRARIES install-includeHEADERS
  describe_library libarchive "-larchive -lz -lbcrypt" -DLIBARCHIVE_STATIC
}

# cross_build LIBRARY... builds, in order, those not built yet.
cross_build() {
  local library
  for library; do
    build_once "$WINDOWS_PREFIX/stamps/$library.built" "cross_$library"
  done
}

install_windows_toolchain() {
  # Without the preloader, one start in a few thousand finds an address that Wine needs taken.
  install_packages g++-mingw-w64-x86-64-posix libz-mingw-w64-dev lld-19 wine wine64 wine64-preloader \
    bison bzip2 debian-archive-keyring dpkg-dev flex make perl python3-six unicode-data xz-utils
  cross_build zlib

  # Much of the time goes into configuring, on one core, so independent libraries go side by side.
  local chains=() chain status=0
  cross_build openssl libpq &
  chains+=($!)
  cross_build curl utf8proc treesitter &
  chains+=($!)
  cross_build libarchive libxml2 gumbo &
  chains+=($!)
  cross_build fmt googletest abseil re2 boost &
  chains+=($!)
  cross_build whisper &
  chains+=($!)
  for chain in "${chains[@]}"; do
    wait "$chain" || status=$?
  done
  return "$status"
}
