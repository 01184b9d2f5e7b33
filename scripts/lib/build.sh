# shellcheck shell=bash
# Setting up for a preset and building it.

# Lets ccache keep what was compiled with a precompiled header.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-include_file_ctime,include_file_mtime,pch_defines,time_macros}

is_windows_preset() { [[ $1 == windows* ]]; }

# Installs what the preset needs and exports PG_BIN_DIR.
set_up() {
  local preset=$1 extras=() report
  if is_windows_preset "$preset"; then extras=(windows); fi
  report=$("$ROOT/scripts/setup" "${extras[@]}")
  export PG_BIN_DIR=${report##*PG_BIN_DIR=}
}

# prepare_release TARGET... sets up and builds, and says so, since that can take long.
prepare_release() {
  note "checking the machine's tools and libraries"
  set_up release
  note "building; the first time takes some minutes"
  build release "$@"
}

# build PRESET [TARGET...]. A build folder that does not exist yet is set up with the unity build when
# QV_UNITY is ON, for a build that is made whole and not edited afterwards.
build() {
  local preset=$1 targets=("${@:2}")
  local folder=$ROOT/build/$preset
  [[ -f $folder/build.ninja ]] || quietly cmake -S "$ROOT" --preset "$preset" ${QV_UNITY:+"-DQV_UNITY=$QV_UNITY"}
  cmake --build "$folder" --parallel "$JOBS" --target "${targets[@]:-all}"
}

# Makes every sanitizer stop at its first finding and print a readable stack.
export_sanitizer_options() {
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
  export ASAN_SYMBOLIZER_PATH UBSAN_OPTIONS=print_stacktrace=1
  export LSAN_OPTIONS="suppressions=$ROOT/scripts/lib/lsan.supp"
  export TSAN_OPTIONS="halt_on_error=1 external_symbolizer_path=$ASAN_SYMBOLIZER_PATH"
}
