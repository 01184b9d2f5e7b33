# shellcheck shell=bash
# The folder of one run of the tests or the benchmarks, and the throw-away cluster in it.

# open_scratch NAME creates the folder SCRATCH.
open_scratch() {
  # Not below TMPDIR, which the user that the server runs as may be unable to enter.
  SCRATCH=$(mktemp -d "/tmp/quorvantelisk-$1.XXXXXX")
  chmod 711 "$SCRATCH"
}

close_scratch() {
  [[ ! -f $SCRATCH/cluster/url ]] || "$ROOT/scripts/cluster" stop "$SCRATCH/cluster"
  rm -rf "$SCRATCH"
}

# Exports the URL by which the test kit finds it.
start_test_cluster() {
  "$ROOT/scripts/cluster" init "$SCRATCH/cluster"
  "$ROOT/scripts/cluster" start "$SCRATCH/cluster"
  QUORVANTELISK_TEST_DATABASE_URL=$("$ROOT/scripts/cluster" url "$SCRATCH/cluster")
  export QUORVANTELISK_TEST_DATABASE_URL
}
