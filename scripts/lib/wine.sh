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
