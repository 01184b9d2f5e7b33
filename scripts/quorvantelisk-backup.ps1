# usage: scripts\quorvantelisk-backup.ps1 [-WithoutKey]
# Backs the database, the .env file, the secrets file and the skills up into one archive in the backups
# folder, with `quorvantelisk-admin backup create`. The passphrase comes from
# QUORVANTELISK_BACKUP_PASSPHRASE or the BACKUP_PASSPHRASE setting, else from a prompt. -WithoutKey leaves
# the vault key out, and the passphrase becomes optional.
param([switch]$WithoutKey)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

$options = @('backup', 'create', '--include-skills')
if ($WithoutKey) { $options += '--without-key' }
exit (Invoke-Admin $options)
