# shellcheck shell=bash
# Starting and stopping the database, the worker and the dashboard's stand-in. Needs state.sh.

readonly READY_SECONDS=120

worker_pid=
web_pid=
private_database=

start_database() {
  if ! uses_private_database; then
    note "using the database server named in the settings"
    return
  fi
  [[ -f $CLUSTER/url ]] || create_cluster
  note "starting the database"
  private_database=1
  cluster start
  # The setting is written last, so a first start that was interrupted goes on from here.
  if [[ -z $(setting DATABASE_URL) ]]; then
    create_database
    save_setting DATABASE_URL "$(private_database_url)"
  fi
  # The cluster's own pg_dump and psql, for backups and restores: quorvantelisk-admin, run in another
  # terminal, has only the settings to find them, and the system's may be older than the server.
  [[ -z ${PG_BIN_DIR:-} ]] || grep -qE '^\s*PG_BIN_DIR=' "$ENV_FILE" || save_setting PG_BIN_DIR "$PG_BIN_DIR"
}

# launch NAME COMMAND... starts a server in a session of its own, so that Ctrl-C reaches only this
# script, which then decides the order.
launch() {
  local name=$1
  shift
  (umask 077 && touch "$STATE/logs/$name.log")
  setsid env --chdir="$STATE" "$@" </dev/null >>"$STATE/logs/$name.log" 2>&1 9>&- &
}

is_alive() { kill -0 "$1" 2>/dev/null; }

# fail NAME MESSAGE
fail() {
  tail -n 20 "$STATE/logs/$1.log" >&2
  die "$2; see $STATE/logs/$1.log"
}

answers_ok() (
  exec 3<>"/dev/tcp/$1/$2" &&
    printf 'GET %s HTTP/1.0\r\n\r\n' "$3" >&3 &&
    read -r -t 15 _ status _ <&3 &&
    [[ $status == 200 ]]
) 2>/dev/null

# listening_sockets PORT [UID] prints the inodes of the sockets that listen on the TCP port, on any address,
# as the kernel's tables list them, and with UID only those of that user; it fails when there are none to read.
listening_sockets() {
  local tables=() table
  for table in /proc/net/tcp /proc/net/tcp6; do [[ ! -r $table ]] || tables+=("$table"); done
  ((${#tables[@]} > 0)) || return 1
  awk -v port="$(printf ':%04X' "$1")" -v uid="${2:-}" \
    '$4 == "0A" && substr($2, length($2) - 4) == port && (uid == "" || $8 == uid) { print $10 }' "${tables[@]}"
}

# proc_uid PID prints the user that the process runs as, and nothing when it has ended.
proc_uid() { awk '$1 == "Uid:" { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

# hides_descriptors PID: whether the process is this user's but keeps its descriptors from the user's other
# processes, as the worker does to keep its secrets: the system's folder of them is then closed to all but
# the administrator, and which sockets it holds cannot be told.
hides_descriptors() {
  [[ -d /proc/$1/fd && ! -r /proc/$1/fd ]] && [[ $(proc_uid "$1") == "$(id -u)" ]]
}

# holds_socket PID INODES: whether the process has one of the sockets open.
holds_socket() {
  local fd link
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:\[*\] ]] || continue
    if grep -qxF "${link:8:-1}" <<<"$2"; then return 0; fi
  done
  return 1
}

# owns_listener PID PORT: whether the process itself listens on the TCP port, on any address. Of a process
# that hides its descriptors, a socket of this user there is taken for its own: the port was free when it
# started.
owns_listener() {
  local inodes
  if hides_descriptors "$1"; then
    inodes=$(listening_sockets "$2" "$(id -u)") && [[ -n $inodes ]]
    return
  fi
  inodes=$(listening_sockets "$2") && [[ -n $inodes ]] && holds_socket "$1" "$inodes"
}

# await NAME PID HOST PORT PATH waits for that process to answer, not for whatever else holds the port.
await() {
  local name=$1 pid=$2 deadline=$((SECONDS + READY_SECONDS))
  until owns_listener "$pid" "$4" && answers_ok "${@:3}"; do
    is_alive "$pid" || fail "$name" "the $name process did not start"
    ((SECONDS < deadline)) || fail "$name" "the $name process is not ready after $READY_SECONDS s"
    sleep 0.2
  done
}

# The worker's PATH: first the Node.js that scripts/setup keeps for Pi where the system's is too old.
worker_path() {
  local node=$CACHE_DIR/node/node_modules/.bin
  if [[ -x $node/node ]]; then printf '%s:%s\n' "$node" "$PATH"; else printf '%s\n' "$PATH"; fi
}

# start_servers HOST WORKER_PORT WEB_PORT returns once both answer there, where the settings put them.
start_servers() {
  [[ -n $(setting INTERNAL_API_TOKEN) ]] || save_setting INTERNAL_API_TOKEN "$(random_hex 32)"
  # The presets ship with the checkout, unless the state folder has its own.
  [[ -d $STATE/share/skills/presets || -d $STATE/skills/presets ]] ||
    export PRESET_SKILLS_DIR=${PRESET_SKILLS_DIR:-$ROOT/share/skills/presets}

  note "starting the worker"
  launch worker PATH="$(worker_path)" "$ROOT/build/release/bin/quorvantelisk-worker"
  worker_pid=$!
  await worker "$worker_pid" "$1" "$2" /ready

  note "starting the stand-in"
  # It finds the admin program beside the worker, to read the settings that the vault moved.
  launch web QUORVANTELISK_WORKER_BIN="$ROOT/build/release/bin/quorvantelisk-worker" node "$ROOT/apps/web/server.js"
  web_pid=$!
  await web "$web_pid" 127.0.0.1 "$3" /api/version
}

# stop PID DESCRIPTION
stop() {
  if [[ -z $1 ]] || ! is_alive "$1"; then return; fi
  note "stopping $2"
  kill "$1"
  wait "$1"
}

# The worker goes first: it needs the other two to hand its jobs back. Nothing may cut this short,
# neither a second Ctrl-C nor a terminal that is gone.
stop_all() {
  trap '' INT TERM HUP PIPE
  set +e
  stop "$worker_pid" "the worker"
  stop "$web_pid" "the stand-in"
  if [[ -n $private_database ]]; then
    note "stopping the database"
    cluster stop
  fi
}
