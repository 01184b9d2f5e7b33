# usage: scripts\migrate.ps1
# Applies the database migrations of this copy's programs with `quorvantelisk-admin migrate`. The database
# has to run; the worker also applies them when it starts. Exits as that command does: 3 when no database
# answers, 4 when a newer build has migrated it.
param()
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

exit (Invoke-Admin @('migrate'))
