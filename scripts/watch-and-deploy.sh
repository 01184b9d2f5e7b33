#!/usr/bin/env bash
# usage: scripts/watch-and-deploy.sh [--prod|--dev] [--once] [--now] [--force]
# Deploys the checkout's current commit: builds the programs, stops the system, applies the migrations
# when the new programs bring some that the database lacks, and starts it again. It keeps watching and
# deploys each new commit, looking once a minute.
#   --once   deploys once, then ends
#   --now    looks at once, not after the first minute
#   --force  deploys even the commit that was deployed last
# An installed copy has no sources: there a deploy migrates and restarts it. The two modes are alike.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"
source "$ROOT/scripts/lib/build.sh"

readonly WATCH_SECONDS=60 DEPLOYED=$STATE/.deployed

once="" now="" force=""
for arg; do
  case $arg in
    --prod | --dev) ;;
    --once) once=1 ;;
    --now) now=1 ;;
    --force) force=1 ;;
    *) usage ;;
  esac
done
leave_unit "$@"

# What a deploy puts to work: the checkout's commit, or the programs of an installed copy.
revision() {
  if is_checkout; then
    git -C "$ROOT" rev-parse HEAD 2>/dev/null || echo none
  else
    sha256sum <"$(program_dir)/quorvantelisk-worker" | cut -d' ' -f1
  fi
}

# Between the stop and the start, with the database up.
migrate_if_needed() {
  if is_checkout && [[ -f $CLUSTER/url ]] && uses_private_database; then cluster start; fi
  if ! admin doctor >/dev/null 2>&1; then
    note "the database does not answer; the programs apply the migrations when they start"
  elif migrations_pending; then
    note "applying the migrations that the database lacks"
    admin migrate
  else
    note "no migration is pending"
  fi
}

deploy() {
  note "deploying $1"
  if is_checkout; then
    prepare_release programs
    stop_checkout
    migrate_if_needed
    start_checkout
  else
    restart_installed migrate_if_needed
  fi
  echo "$1" >"$DEPLOYED"
  note "deployed $1"
}

[[ -n $now ]] || sleep "$WATCH_SECONDS"
while true; do
  current=$(revision)
  if [[ -n $force || $current != "$(cat "$DEPLOYED" 2>/dev/null)" ]]; then
    deploy "$current"
  elif [[ -n $once ]]; then
    note "$current is deployed already; --force deploys it again"
  fi
  [[ -z $once ]] || break
  force=
  sleep "$WATCH_SECONDS"
done
