#!/usr/bin/env bash
# usage: scripts/quorvantelisk-backup.sh [--without-key]
# Backs the database, the .env file, the secrets file and the skills up into one archive in the backups
# folder, with `quorvantelisk-admin backup create`. The passphrase comes from
# QUORVANTELISK_BACKUP_PASSPHRASE or the BACKUP_PASSPHRASE setting, else from a prompt. --without-key
# leaves the vault key out, and the passphrase becomes optional.

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/lib/common.sh"
source "$ROOT/scripts/lib/maintenance.sh"

options=(--include-skills)
for arg; do
  case $arg in
    --without-key) options+=(--without-key) ;;
    *) usage ;;
  esac
done
admin backup create "${options[@]}"
