# shellcheck shell=bash
# What every script starts from: strict mode, the checkout, the cache folder and messages.

set -euo pipefail
shopt -s inherit_errexit nullglob

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=${JOBS:-$(nproc)}

# What is built from source lives outside the checkout. Root's home will not do: PostgreSQL
# runs as another user, who has to read it.
if ((EUID == 0)); then
  CACHE_DIR=${QUORVANTELISK_CACHE_DIR:-/var/cache/quorvantelisk}
else
  CACHE_DIR=${QUORVANTELISK_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/quorvantelisk}
fi
# shellcheck disable=SC2034  # read by the scripts that source this file
readonly ROOT JOBS CACHE_DIR

note() { printf '%s\n' "$*" >&2; }

die() {
  note "error: $*"
  exit 1
}

# is_listening HOST PORT
is_listening() { (: <>"/dev/tcp/$1/$2") 2>/dev/null; }

# Prints an unused port below the range that the kernel hands to clients, so that it stays free
# while its server is down.
free_port() {
  local port
  for _ in {1..100}; do
    port=$((20000 + SRANDOM % 12000))
    if ! is_listening 127.0.0.1 "$port"; then
      echo "$port"
      return
    fi
  done
  die "found no free port"
}

# Prints the comment at the top of the running script and exits with code 2.
usage() {
  sed -n '2,/^$/s/^# \?//p' "$0" >&2
  exit 2
}

# quietly COMMAND... runs a command or function in a subshell and shows its output only if it
# fails. It is started as a job because a condition would switch off `set -e` inside it.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 &
  wait $! || status=$?
  ((status == 0)) || tail -n 60 "$log" >&2
  rm -f "$log"
  return "$status"
}

# build_once STAMP FUNCTION... runs the function in a scratch folder unless the file STAMP says
# that it has succeeded before. A second caller waits for the first.
build_once() (
  local stamp=$1
  shift
  [[ ! -e $stamp ]] || return 0
  umask 022
  mkdir -p "$(dirname "$stamp")"
  exec 9>"$stamp.lock"
  flock 9
  [[ ! -e $stamp ]] || return 0

  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cd "$scratch"
  note "building $(basename "$stamp" .built) into $(dirname "$stamp")"
  quietly "$@"
  touch "$stamp"
)

# compiling COMMAND... runs the part of a build from source that keeps compilers busy, JOBS of them at most.
# Builds that the set-up runs side by side take turns here, so that JOBS bounds them all together while
# each still fetches its source beside the others.
compiling() (
  mkdir -p "$CACHE_DIR"
  exec 8>"$CACHE_DIR/compiling.lock"
  flock 8
  "$@"
)

# fetch_npm_source PACKAGE@VERSION INTEGRITY PATH FOLDER leaves the folder PATH of an npm package's tarball
# in ./FOLDER, once the tarball matches the digest that the registry published for it. Nothing in the
# package runs: only its files are taken.
fetch_npm_source() {
  local package=$1 integrity=$2 path=$3 folder=$4 tarball
  tarball=$(npm pack --ignore-scripts --silent "$package")
  [[ "sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w 0)" == "$integrity" ]] ||
    die "$package does not match its published digest"
  tar -xzf "$tarball" "package/$path"
  mv "package/$path" "$folder"
  rm -rf package "$tarball"
}

# install_node_packages FOLDER runs `npm ci` in FOLDER unless its package-lock.json is the one last installed
# there. A second caller waits for the first.
install_node_packages() (
  local folder=$1 lock=$1/package-lock.json
  exec 9<"$lock"
  flock 9
  if cmp -s "$lock" "$folder/node_modules/.installed-lock"; then return 0; fi
  note "installing the Node.js packages of ${folder#"$ROOT"/}"
  cd "$folder" || return
  quietly npm ci --ignore-scripts --no-audit --no-fund || return
  install -D -m 644 "$lock" "$folder/node_modules/.installed-lock"
)
