# usage: scripts\build.ps1 [-Prod|-Dev]
# The Windows programs are cross-built on Linux, where scripts/build.sh builds a checkout's; an installed
# copy has no sources to build. Install a newer one instead.
param([switch]$Prod, [switch]$Dev)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

Fail 'an installed copy has no sources to build, and the Windows programs are cross-built on Linux: install a newer copy'
