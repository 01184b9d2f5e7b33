# shellcheck shell=bash
# Debian packages, binary and source.

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Whether commands can run as root without asking anyone: as root, or through a sudo that needs no password.
can_be_root_quietly() { ((EUID == 0)) || sudo -n true 2>/dev/null; }

# need_root WHY COMMAND says that WHY needs root, before sudo is asked, and stops where sudo cannot be had,
# naming the COMMAND to run as root instead.
need_root() {
  ((EUID != 0)) || return 0
  if sudo -n true 2>/dev/null; then
    note "$1 needs root: through sudo"
  elif ! command -v sudo >/dev/null; then
    die "$1 needs root, and sudo is not installed: run as root: $2"
  elif [[ ! -t 0 ]]; then
    die "$1 needs root, and sudo cannot ask for a password without a terminal: run this in a terminal, or" \
      "run as root: $2"
  else
    note "$1 needs root: sudo asks for your password"
  fi
}

# Refreshes the machine's package lists, once a run. One unreachable third-party source is no
# reason to stop: a package that is really unavailable fails its own installation.
refresh_package_lists() {
  [[ -z ${package_lists_fresh:-} ]] || return 0
  note "refreshing the machine's package lists"
  as_root apt-get update -qq >&2 || note "warning: some package lists could not be refreshed"
  package_lists_fresh=1
}

# install_packages NAME... installs those that are missing.
install_packages() {
  command -v dpkg-query >/dev/null || die "only systems with apt can be set up; install: $*"
  local installed name missing=()
  installed=$(dpkg-query -W -f '${db:Status-Status} ${Package}\n' "$@" 2>/dev/null || true)
  for name; do
    [[ $'\n'$installed$'\n' == *$'\n'"installed $name"$'\n'* ]] || missing+=("$name")
  done
  ((${#missing[@]} > 0)) || return 0

  need_root "installing ${missing[*]}, which this machine lacks," "apt-get install ${missing[*]}"
  note "installing ${missing[*]}"
  refresh_package_lists
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -qq -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
}

# Prints the address of the Debian archive that this machine is configured to use.
debian_mirror() {
  local mirror
  # shellcheck disable=SC2016  # the placeholders are apt's
  mirror=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' |
    awk -v suite="$(debian_suite)" '$1 == suite && !seen++ { print $2 }')
  [[ -n $mirror ]] || die "apt's configuration names no Debian archive"
  echo "$mirror"
}

debian_suite() { sed -n 's/^VERSION_CODENAME=//p' /etc/os-release; }

# fetch_source SUITE NAME [DPKG-SOURCE OPTION...] unpacks a source package, checked against the
# archive's signature, into ./NAME. apt gets lists of its own, so the machine's stay as they are.
fetch_source() {
  local suite=$1 name=$2
  shift 2
  local state=$CACHE_DIR/apt/$suite
  local apt=(apt-get -qq
    -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")

  mkdir -p "$state/lists/partial" "$state/cache"
  (
    flock 8
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
      "$(debian_mirror) $suite main" >"$state/sources.list"
    "${apt[@]}" update
    "${apt[@]}" source --download-only --only-source "$name"
  ) 8>"$state/lock"
  dpkg-source "$@" --extract "$name"_*.dsc "$name"
}
