#!/usr/bin/env bash
# usage: scripts/build.sh [--prod|--dev]
# Builds the release programs into build/release/bin, with what the machine lacks for them and the
# stand-in's Node.js packages, while the system goes on running: restart.sh puts the new programs to
# work. The stand-in has no production build, so the two modes build alike.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"
source "$ROOT/scripts/lib/build.sh"

parse_mode "$@"
is_checkout || die "an installed copy has no sources to build; install a newer one from a checkout"
prepare_release programs
note "the programs in $ROOT/build/release/bin are up to date"
