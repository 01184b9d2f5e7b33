# shellcheck shell=bash
# Finding, and if need be installing, PostgreSQL 16 or newer with pgvector.

readonly POSTGRES_SOURCE_SUITE=trixie
readonly POSTGRES_SOURCE=postgresql-17
readonly POSTGRES_PREFIX=$CACHE_DIR/$POSTGRES_SOURCE

is_usable_postgres() {
  local bin=$1
  [[ -x $bin/postgres && -x $bin/pg_config ]] &&
    [[ $("$bin/pg_config" --version) =~ ([0-9]+) ]] && ((BASH_REMATCH[1] >= 16)) &&
    [[ -f $("$bin/pg_config" --sharedir)/extension/vector.control ]]
}

# Prints the folder of the server's programs: PG_BIN_DIR, the system's or the one built here.
# Prints nothing if there is none.
find_postgres() {
  if [[ -n ${PG_BIN_DIR:-} ]]; then
    is_usable_postgres "$PG_BIN_DIR" ||
      die "PG_BIN_DIR ($PG_BIN_DIR) holds no PostgreSQL 16 or newer with pgvector"
    echo "$PG_BIN_DIR"
    return
  fi
  local bin candidates=(/usr/lib/postgresql/*/bin)
  [[ ! -e $POSTGRES_PREFIX/postgres.built ]] || candidates+=("$POSTGRES_PREFIX/bin")
  for bin in "${candidates[@]}"; do
    if is_usable_postgres "$bin"; then
      echo "$bin"
      return
    fi
  done
}

# Prints the newest major version from 16 on for which the distribution packages pgvector.
packaged_postgres_version() {
  apt-cache pkgnames postgresql- | sed -nE 's/^postgresql-([0-9]+)-pgvector$/\1/p' |
    awk '$1 >= 16' | sort -n | tail -n 1
}

build_postgres() {
  # Debian's patches move folders and sockets to where its own packages keep them.
  fetch_source "$POSTGRES_SOURCE_SUITE" "$POSTGRES_SOURCE" --skip-patches
  fetch_source "$POSTGRES_SOURCE_SUITE" pgvector
  compiling compile_postgres
}

compile_postgres() {
  (cd "$POSTGRES_SOURCE" &&
    ./configure --prefix="$POSTGRES_PREFIX" --with-ssl=openssl --without-icu --without-readline)
  make -C "$POSTGRES_SOURCE" -j"$JOBS" world-bin
  make -C "$POSTGRES_SOURCE" install-world-bin
  # Its default flags tie the library to the processor that built it.
  make -C pgvector -j"$JOBS" OPTFLAGS= PG_CONFIG="$POSTGRES_PREFIX/bin/pg_config" install
}

install_postgres() {
  local found version
  found=$(find_postgres)
  [[ -z $found ]] || return 0

  # Only where packages can be installed without asking is it worth refreshing the lists to look for one:
  # elsewhere it is built from source, which needs no root.
  ! can_be_root_quietly || refresh_package_lists
  version=$(packaged_postgres_version)
  if [[ -n $version ]]; then
    install_packages "postgresql-$version" "postgresql-$version-pgvector"
  else
    install_packages bison bzip2 debian-archive-keyring dpkg-dev flex make perl xz-utils
    build_once "$POSTGRES_PREFIX/postgres.built" build_postgres
  fi
}
