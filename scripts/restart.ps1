# usage: scripts\restart.ps1 [-Prod|-Dev]
# Ends the worker, which the desktop program starts again with its dashboard, and waits until it answers.
# When nothing runs, it starts the scheduled task Quorvantelisk. The two modes are alike.
param([switch]$Prod, [switch]$Dev)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

Restart-Installed {}
