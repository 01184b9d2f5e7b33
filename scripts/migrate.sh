#!/usr/bin/env bash
# usage: scripts/migrate.sh
# Applies the database migrations of this system's programs with `quorvantelisk-admin migrate`. The
# database has to run; the worker also applies them when it starts. Exits as that command does: 3 when
# no database answers, 4 when a newer build has migrated it.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"

(($# == 0)) || usage
admin migrate
