#!/usr/bin/env bash
# usage: scripts/dbrestart.sh
# Restarts the private PostgreSQL cluster of the system that scripts/start runs, and checks that it
# answers. The worker and the stand-in reconnect by themselves. A server of your own, named by
# DATABASE_URL in the settings, is restarted with its own tools.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"

(($# == 0)) || usage
is_checkout || die "the desktop program runs this copy's database and starts the worker again with it;" \
  "restart the whole system with scripts/restart.sh"
start_pid >/dev/null || die "no system runs from $STATE; scripts/start starts it with its database"
# The PostgreSQL that scripts/start found, which the settings keep: a card's script gets no settings in its
# environment, and the cluster's own programs are needed to tell whether the settings name it.
export PG_BIN_DIR=${PG_BIN_DIR:-$(setting PG_BIN_DIR)}
[[ -n $PG_BIN_DIR ]] || unset PG_BIN_DIR
if [[ ! -f $CLUSTER/url ]] || ! uses_private_database; then
  die "the settings name a database server of your own (DATABASE_URL); restart it with its own tools"
fi

note "restarting the database in $(realpath -m "$CLUSTER")"
cluster restart
report=$(admin doctor 2>&1) || die "the database came back but does not answer: $report"
grep -qx 'db: ok' <<<"$report" || die "the database came back but does not answer: $report"
note "the database answers"
