#!/usr/bin/env bash
# usage: scripts/restart.sh [--prod|--dev]
# Stops the system and starts it again with the programs last built. The system that scripts/start ran
# then goes on without a terminal, its messages in logs/start.log of the state folder; an installed copy
# is restarted through its systemd user unit or its desktop program. The two modes are alike.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"

parse_mode "$@"
leave_unit "$@"
if is_checkout; then
  stop_checkout
  start_checkout
else
  restart_installed true
fi
