# shellcheck shell=bash
# The state folder of a running system: its settings and its private database.

STATE=$(realpath -m "${QUORVANTELISK_ROOT:-$ROOT/state}")
ENV_FILE=$(realpath -m "${QUORVANTELISK_ENV_FILE:-$STATE/.env}")
readonly STATE ENV_FILE CLUSTER=$STATE/postgres DATABASE=quorvantelisk
export QUORVANTELISK_ROOT=$STATE QUORVANTELISK_ENV_FILE=$ENV_FILE

# Creates the folder for its owner alone and locks it, on descriptor 9, until the script ends. The
# maintenance scripts find the holder in start.pid.
open_state() {
  (umask 077 && mkdir -p "$STATE/logs" && touch "$ENV_FILE")
  exec 9>"$STATE/start.lock"
  flock --nonblock 9 || die "the system is already running from $STATE"
  echo "$$" >"$STATE/start.pid"
}

# setting KEY [DEFAULT] prints the value that the worker would read. Without a settings file there is
# only the environment.
setting() {
  local value=${!1:-}
  [[ -n $value || ! -e $ENV_FILE ]] ||
    value=$(sed -nE "/^\s*$1=/{s/^[^=]*=\s*//; s/\s+$//; s/^([\"'])(.*)\1$/\2/; p}" "$ENV_FILE" | tail -n 1)
  printf '%s\n' "${value:-${2:-}}"
}

# Prints the address at which the worker is reached from this machine, read as the worker reads the one it
# listens on: LISTEN_HOST unless it is blank, else WORKER_HOST. An IPv6 address comes without brackets, and
# the address of every interface stands for the loopback one.
worker_host() {
  local host
  host=$(setting LISTEN_HOST)
  [[ -n ${host//[[:space:]]/} ]] || host=$(setting WORKER_HOST)
  host=${host//[][[:space:]]/}
  case $host in
    '' | '*' | 0.0.0.0 | ::) echo 127.0.0.1 ;;
    *) echo "$host" ;;
  esac
}

# Whether the vault has moved a setting out of the settings file, which leaves an empty line behind. A
# value written to the file would outrank the one in the vault.
is_in_vault() { [[ -z $(setting "$1") ]] && grep -qE "^\s*$1=" "$ENV_FILE"; }

# save_setting KEY VALUE
save_setting() {
  chmod 600 "$ENV_FILE"
  sed -i --follow-symlinks -e "/^\s*$1=/d" "$ENV_FILE"
  [[ -z $(tail -c 1 "$ENV_FILE") ]] || echo >>"$ENV_FILE"
  printf '%s=%s\n' "$1" "$2" >>"$ENV_FILE"
}

random_hex() { od -An -v -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# The server must not inherit the lock, which would then outlive a killed script.
cluster() { "$ROOT/scripts/cluster" "$@" "$CLUSTER" 9>&-; }

private_database_url() { cluster url | sed "s|/postgres?|/$DATABASE?|"; }

# Whether the settings name no server, or name the private one.
uses_private_database() {
  local url
  url=$(setting DATABASE_URL)
  if [[ -z $url ]]; then
    [[ -z $(setting PGPASSWORD) ]]
  else
    [[ -f $CLUSTER/url && $url == "$(private_database_url)" ]]
  fi
}

# Under root the server runs as another user, who cannot enter the state folder. The cluster then
# lies below /var/lib and the state folder links to it.
create_cluster() {
  local home=/var/lib/quorvantelisk
  if ((EUID == 0)) && [[ ! -e $CLUSTER ]]; then
    install -d -m 755 "$home"
    ln -s "$(mktemp -d "$home/postgres.XXXXXX")" "$CLUSTER"
  fi
  note "creating a private database in $(realpath -m "$CLUSTER")"
  cluster init --durable
}

# The password travels in the environment, where other users cannot see it.
create_database() {
  [[ $(cluster url) =~ ://([^:]+):([^@]+)@([^:]+):([0-9]+) ]]
  PGUSER=${BASH_REMATCH[1]} PGPASSWORD=${BASH_REMATCH[2]} PGHOST=${BASH_REMATCH[3]} PGPORT=${BASH_REMATCH[4]} \
    "$PG_BIN_DIR/psql" --no-psqlrc --quiet --set ON_ERROR_STOP=1 "dbname=postgres sslmode=disable" <<SQL
SELECT 'CREATE DATABASE $DATABASE' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$DATABASE') \gexec
SQL
}
