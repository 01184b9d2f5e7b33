# shellcheck shell=bash
# A throw-away Wine prefix.

# start_wine FOLDER creates the prefix and exports what `wine` needs to use it. Its server and
# services stay up until stop_wine, which spares each test their start-up and keeps them from
# inheriting, and holding open, a test's output.
start_wine() {
  export WINEPREFIX=$1 WINEARCH=win64
  # Silent but for the reasons why a program fails to start.
  export WINEDEBUG=-all,err+module,err+virtual
  # No .NET or browser installer, no desktop menu entries, and no debugger waiting on a crash.
  export WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe,winedbg.exe='
  # Wine reads file names and arguments in the locale's encoding.
  export LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver --persistent </dev/null >/dev/null 2>&1
  quietly wine wineboot --init
}

stop_wine() {
  WINEPREFIX=$1 wineserver --kill || true
  WINEPREFIX=$1 wineserver --wait
}


# The DLLs that a self-contained program may import: those that come with Windows itself.
readonly WINDOWS_SYSTEM_DLLS=(
  advapi32 avrt bcrypt comctl32 comdlg32 crypt32 dnsapi gdi32 iphlpapi kernel32 ksuser mmdevapi msvcrt
  mswsock ncrypt normaliz ntdll ole32 oleaut32 propsys rpcrt4 secur32 setupapi shell32 shlwapi user32 userenv
  uxtheme version winhttp winmm wintrust ws2_32
)

# imported_dlls PROGRAM prints the names of the DLLs that a Windows program imports, in lower case.
imported_dlls() {
  "$WINDOWS_HOST-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u
}

# check_windows_programs FOLDER checks that every program of cmd/ is in the folder, imports Windows' own
# DLLs alone and starts under Wine from a folder that holds nothing else: most print their version or
# usage, quorvantelisk-mcp answers the protocol's first request and the worker answers /health.
check_windows_programs() (
  local folder=$1 program name dll failed=0
  local -A allowed=()
  for dll in "${WINDOWS_SYSTEM_DLLS[@]}"; do allowed[$dll.dll]=1; done
  # Not local, so that the trap still sees it when the subshell that is the body ends.
  programs_scratch=$(mktemp -d "/tmp/quorvantelisk-programs.XXXXXX")
  trap 'stop_wine "$programs_scratch/wine"; rm -rf "$programs_scratch"' EXIT
  start_wine "$programs_scratch/wine"
  for program in "$ROOT"/cmd/*/; do
    name=$(basename "$program")
    program=$folder/$name.exe
    if [[ ! -f $program ]]; then
      note "$program is missing"
      failed=1
      continue
    fi
    local foreign=()
    while read -r dll; do
      [[ -n ${allowed[$dll]:-} ]] || foreign+=("$dll")
    done < <(imported_dlls "$program")
    if ((${#foreign[@]})); then
      note "$name imports DLLs that are not Windows' own: ${foreign[*]}"
      failed=1
      continue
    fi
    mkdir -p "$programs_scratch/alone/$name" "$programs_scratch/home/$name/root"
    cp "$program" "$programs_scratch/alone/$name/"
    start_windows_program "$programs_scratch/alone/$name" "$name" "$programs_scratch/home/$name" || failed=1
  done
  ((failed == 0))
)

# start_windows_program FOLDER NAME HOME runs the one program in FOLDER under Wine, with an environment
# built from nothing and HOME for its files, and says what it answered.
start_windows_program() {
  local folder=$1 name=$2 home=$3 ran=0 ok=1 port pid
  local out=$home/out
  local environment=(env -i PATH=/usr/bin:/bin HOME="$home" WINEPREFIX="$WINEPREFIX" WINEARCH="$WINEARCH"
    WINEDEBUG="$WINEDEBUG" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" LC_ALL="$LC_ALL"
    QUORVANTELISK_ROOT="$(winepath -w "$home/root" 2>/dev/null)")
  cd "$folder" || return 1
  case $name in
    quorvantelisk-admin)
      "${environment[@]}" wine "$name.exe" </dev/null >"$out" 2>&1 || ran=$?
      ((ran == 2)) && grep -q '^usage: quorvantelisk-admin ' "$out" || ok=0
      ;;
    quorvantelisk-stt)
      "${environment[@]}" wine "$name.exe" --help </dev/null >"$out" 2>&1 || ran=$?
      ((ran == 0)) && grep -qi 'usage' "$out" || ok=0
      ;;
    quorvantelisk-mcp)
      "${environment[@]}" wine "$name.exe" >"$out" 2>&1 <<<'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}' ||
        ran=$?
      ((ran == 0)) && grep -q '"serverInfo"' "$out" || ok=0
      ;;
    quorvantelisk-worker)
      port=$(free_port)
      "${environment[@]}" WORKER_PORT="$port" wine "$name.exe" </dev/null >"$out" 2>&1 &
      pid=$!
      ok=0
      for _ in {1..240}; do
        if curl -sf --max-time 2 "http://127.0.0.1:$port/health" >"$home/health" 2>/dev/null; then
          ok=1
          break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
      done
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      ;;
    *)
      "${environment[@]}" wine "$name.exe" --version </dev/null >"$out" 2>&1 || ran=$?
      ((ran == 0)) && grep -q "^$name " "$out" || ok=0
      ;;
  esac
  cd - >/dev/null || return 1
  if ((ok == 0)); then
    note "$name did not start under Wine from a folder of its own:"
    tail -n 20 "$out" >&2
    return 1
  fi
  [[ ! -f $home/health ]] || out=$home/health
  note "$name: $(grep -m 1 . "$out" | cut -c 1-160)"
}
