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

# prepare_release TARGET... sets up and builds, and says so when there is something to build, since that can
# take long.
prepare_release() {
  note "checking the machine's tools and libraries"
  set_up release
  if [[ -f $ROOT/build/release/build.ninja ]]; then
    build release "$@" | announce_work
  else
    note "building; the first time takes some minutes"
    build release "$@"
  fi
}

# announce_work passes a build's output on from its first step that does work, and says "building" before
# it; the steps before it build nothing, and a build with nothing to do prints nothing. A dry run cannot
# tell: it counts the check of the globbed folders as work, and stops at the CMake run that the check may
# call for.
announce_work() {
  # The steps that every build of an up-to-date tree runs, which build nothing.
  local idle='^(\[[0-9]+/[0-9]+\] (Re-checking globbed directories|Checking the build stamp)|ninja: no work to do)'
  local line said=''
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ -z $said ]]; then
      [[ ! $line =~ $idle ]] || continue
      note "building"
      said=1
    fi
    printf '%s\n' "$line"
  done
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
