# shellcheck shell=bash
# What the maintenance scripts share. The folder above scripts/ is either a checkout, whose system
# scripts/start runs with its state in QUORVANTELISK_ROOT or state/, or an installed copy: the state
# folder itself, whose programs the desktop program runs, or its systemd user unit does, or the runtime
# folder that scripts/install laid out, with the programs in bin/, whose state folder is the desktop
# program's ~/.quorvantelisk.
# Needs common.sh; brings state.sh and system.sh.

readonly UNIT=quorvantelisk.service
readonly STOP_SECONDS=300

if [[ -f $ROOT/CMakePresets.json ]]; then
  readonly KIND=checkout
else
  readonly KIND=installed
  if [[ -x $ROOT/bin/quorvantelisk-admin ]]; then
    export QUORVANTELISK_ROOT=${QUORVANTELISK_ROOT:-${HOME:?HOME is not set}/.quorvantelisk}
  else
    export QUORVANTELISK_ROOT=${QUORVANTELISK_ROOT:-$ROOT}
  fi
fi
# shellcheck source-path=SCRIPTDIR
source "$ROOT/scripts/lib/state.sh"
source "$ROOT/scripts/lib/system.sh"

is_checkout() { [[ $KIND == checkout ]]; }

# The two modes of the scripts. The stand-in has no production build and runs alike in both.
# parse_mode ARG... accepts --prod and --dev, and dies on anything else.
parse_mode() {
  local arg
  for arg; do
    case $arg in
      --prod | --dev) ;;
      *) usage ;;
    esac
  done
}

# Prints the folder of the programs that this system runs.
program_dir() {
  if is_checkout; then
    echo "$ROOT/build/release/bin"
    return
  fi
  local dir
  for dir in ${QUORVANTELISK_WORKER_BIN:+"$(dirname "$QUORVANTELISK_WORKER_BIN")"} "$ROOT/runtime/bin" \
    "$ROOT/bin"; do
    if [[ -x $dir/quorvantelisk-admin ]]; then
      echo "$dir"
      return
    fi
  done
  dir=$(command -v quorvantelisk-admin) || die "quorvantelisk-admin was found neither beside this copy nor on PATH"
  dirname "$dir"
}

# admin ARG... runs this system's quorvantelisk-admin on its state folder, with the database that the
# desktop program gives its children in an installed copy.
admin() {
  local program url=''
  program=$(program_dir)/quorvantelisk-admin
  [[ -x $program ]] || die "$program is missing; build it with scripts/build.sh"
  is_checkout || url=$(cluster_database_url "$program")
  (
    cd "$STATE" || exit
    [[ -z $url ]] || export DATABASE_URL=$url
    "$program" "$@"
  )
}

# cluster_database_url ADMIN prints the DATABASE_URL of the desktop program's private cluster, which that
# program keeps in postgres.env and gives its children where neither the environment nor .env names a
# database and, unless .env places the cluster with BUNDLED_PG_DATA, the secrets store names none either.
# Prints nothing otherwise.
cluster_database_url() {
  local file=$STATE/postgres.env
  [[ -z $(setting DATABASE_URL) && -r $file ]] && grep -q '^PGPORT=' "$file" || return 0
  # The store's list names its secrets without their values.
  if [[ -z $(setting BUNDLED_PG_DATA) ]] &&
    (cd "$STATE" && "$1" vault list global/DATABASE_URL 2>/dev/null) | grep '^global/DATABASE_URL[[:space:]]' >/dev/null; then
    return 0
  fi
  sed -n 's/^DATABASE_URL=//p' "$file" | tail -n 1
}

# Whether the database has migrations of these programs that it lacks. Needs the database running.
migrations_pending() {
  local report
  report=$(admin doctor 2>&1) || die "could not read the migrations: $report"
  grep -q '^migrations: [0-9]* pending' <<<"$report"
}

# --- A checkout, run by scripts/start

# Whether a scripts/start runs from this state folder: it holds the lock.
checkout_runs() { [[ -f $STATE/start.lock ]] && ! flock --nonblock "$STATE/start.lock" true; }

# Prints the process id of the scripts/start that runs from this state folder; fails when none does, and
# dies when one runs that start.pid does not name.
start_pid() {
  checkout_runs || return 1
  local pid
  pid=$(cat "$STATE/start.pid" 2>/dev/null) || pid=""
  if [[ ! $pid =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then
    die "a system runs from $STATE, but $STATE/start.pid does not name it; stop it with Ctrl-C"
  fi
  echo "$pid"
}

stop_checkout() {
  local pid
  if ! checkout_runs; then
    note "no system runs from $STATE"
    return 0
  fi
  pid=$(start_pid)
  note "stopping the system that scripts/start runs (process $pid)"
  kill -TERM "$pid"
  flock --wait "$STOP_SECONDS" "$STATE/start.lock" true ||
    die "the system did not stop within $STOP_SECONDS s"
}

# The system goes on without a terminal; its messages go to logs/start.log. It is up once scripts/start
# welcomes the user, which it does when both servers answer.
start_checkout() {
  local log=$STATE/logs/start.log pid offset
  (umask 077 && mkdir -p "$STATE/logs" && touch "$log")
  offset=$(stat -c %s "$log")
  note "starting the system; its messages go to $log"
  setsid "$ROOT/scripts/start" </dev/null >>"$log" 2>&1 &
  pid=$!
  until tail -c "+$((offset + 1))" "$log" | grep -q '^Quorvantelisk is running'; do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -c "+$((offset + 1))" "$log" | tail -n 20 >&2
      die "the system did not start; see $log"
    fi
    sleep 0.2
  done
  note "the system runs again (process $pid)"
}

# --- An installed copy, run by its systemd user unit or by the desktop program

unit_is_active() { systemctl --user --quiet is-active "$UNIT" 2>/dev/null; }

# Whether this script lies among the processes of the unit, all of which the unit's stop ends.
in_unit() {
  local group
  group=$(systemctl --user show --property=ControlGroup --value "$UNIT" 2>/dev/null) || return 1
  [[ -n $group ]] || return 1
  awk -v group="$group" '{ sub(/^[^:]*:[^:]*:/, "") } $0 == group || index($0, group "/") == 1 { found = 1 }
    END { exit !found }' /proc/self/cgroup
}

# leave_unit ARG...: a script that restarts the unit, started by the worker that the unit runs, would be
# ended with the unit's processes before it saw the restart through, and before it said how it went. It
# starts again with the same arguments in a scope of its own, which the restart leaves alone.
leave_unit() {
  if is_checkout || ! unit_is_active || ! in_unit; then return 0; fi
  command -v systemd-run >/dev/null || die "this script runs among the processes of $UNIT, which its" \
    "restart ends, and systemd-run, which would take it out of them, is missing"
  note "going on outside $UNIT, whose restart ends its processes"
  exec systemd-run --user --scope --quiet --collect -- "$BASH" "$0" "$@"
}

worker_port() { setting WORKER_PORT 8000; }

# Prints the process that listens on the worker's port, and nothing when none does. Without ss the kernel's
# tables tell, and the processes of this user; it dies when neither can be read.
worker_listener() {
  local port inodes inode names=() found
  port=$(worker_port)
  if command -v ss >/dev/null; then
    found=$(ss -Hltnp "sport = :$port" 2>/dev/null | sed -nE 's/.*pid=([0-9]+).*/\1/p' | head -n 1) || found=
    if [[ -n $found ]]; then
      echo "$found"
      return
    fi
  fi
  inodes=$(listening_sockets "$port") ||
    die "cannot tell what listens on port $port: ss is missing or says nothing, and /proc/net/tcp cannot be read"
  [[ -n $inodes ]] || return 0
  for inode in $inodes; do names+=(-o -lname "socket:\[$inode\]"); done
  # One look at every descriptor of every process: those of other users cannot be read, and are skipped.
  found=$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 \( "${names[@]:1}" \) -printf '%h\n' 2>/dev/null |
    sed -nE 's|^/proc/([0-9]+)/fd$|\1|p' | head -n 1 || true)
  if [[ -z $found && -n $(listening_sockets "$port" "$(id -u)") ]]; then
    found=$(recorded_worker)
    [[ -n $found ]] || die "a process of this user that hides its descriptors listens on port $port, and the" \
      "desktop program records no worker that does: end that process, or quit the desktop program and start it again"
  fi
  [[ -z $found ]] || echo "$found"
}

# Prints the worker that the desktop program records among its children, while it runs and hides its
# descriptors, and nothing otherwise. A worker hides them from the other processes of its user, so no look
# at the processes finds its socket; one of this user on the worker's port is then the desktop program's.
recorded_worker() {
  local kind pid program
  [[ -r $STATE/run/children.lock ]] || return 0
  while read -r kind pid program _; do
    [[ $kind == worker && $program == quorvantelisk-worker && $pid =~ ^[0-9]+$ ]] || continue
    if hides_descriptors "$pid" && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == quorvantelisk-w* ]]; then
      echo "$pid"
    fi
    return
  done <"$STATE/run/children.lock"
}

worker_ready() { answers_ok "$(worker_host)" "$(worker_port)" /ready; }

# await_worker SECONDS: until the worker answers again.
await_worker() {
  local deadline=$((SECONDS + $1))
  until worker_ready; do
    ((SECONDS < deadline)) || die "the worker does not answer on port $(worker_port) after $1 s; see $STATE/logs"
    sleep 0.5
  done
}

# await_end PID WHAT: until the process has ended, for at most STOP_SECONDS.
await_end() {
  local deadline=$((SECONDS + STOP_SECONDS))
  while kill -0 "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || die "$2 (process $1) has not ended $STOP_SECONDS s after it was asked to"
    sleep 0.2
  done
}

# restart_installed BETWEEN: runs the command BETWEEN, then stops the system and starts it again. The worker
# applies the migrations when it starts, so BETWEEN runs while it is still up.
restart_installed() {
  local between=$1 pid
  if unit_is_active; then
    # The service manager stops and starts the unit as one job; the script that asks for it has left the
    # unit's processes (see leave_unit).
    "$between"
    note "restarting $UNIT"
    systemctl --user restart "$UNIT"
    await_worker 180
    note "the worker answers again"
    return
  fi
  pid=$(worker_listener)
  [[ -n $pid ]] || die "nothing runs this copy: start the desktop program, or register its service with" \
    "scripts/install --service and start it with systemctl --user start $UNIT"
  # The desktop program starts its worker and dashboard again when the worker ends.
  "$between"
  note "ending the worker (process $pid); the desktop program starts it again"
  kill -TERM "$pid"
  await_end "$pid" "the worker"
  await_worker 180
  note "the worker answers again"
}
