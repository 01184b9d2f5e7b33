# usage: scripts\watch-and-deploy.ps1 [-Prod|-Dev] [-Once] [-Now] [-Force]
# Puts an installed copy's programs to work: applies the migrations that they bring and the database
# lacks, and restarts the system. It keeps watching and deploys each change of the programs, looking once
# a minute. An installed copy has no sources, so there is nothing to build first.
#   -Once   deploys once, then ends
#   -Now    looks at once, not after the first minute
#   -Force  deploys even the programs that were deployed last
param([switch]$Prod, [switch]$Dev, [switch]$Once, [switch]$Now, [switch]$Force)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

$WatchSeconds = 60
$Deployed = Join-Path $State '.deployed'

function Get-Revision {
  return (Get-FileHash -Algorithm SHA256 -LiteralPath (Join-Path (Get-ProgramDir) 'quorvantelisk-worker.exe')).Hash
}

function Invoke-MigrationsIfNeeded {
  $pending = Test-MigrationsPending
  if ($null -eq $pending) {
    Note 'the database does not answer; the programs apply the migrations when they start'
  } elseif ($pending) {
    Note 'applying the migrations that the database lacks'
    $code = Invoke-Admin @('migrate')
    if ($code -ne 0) { Fail "quorvantelisk-admin migrate exited $code" }
  } else {
    Note 'no migration is pending'
  }
}

function Invoke-Deploy([string]$Revision) {
  Note "deploying $Revision"
  Restart-Installed { Invoke-MigrationsIfNeeded }
  Set-Content -LiteralPath $Deployed -Value $Revision
  Note "deployed $Revision"
}

if (-not $Now) { Start-Sleep -Seconds $WatchSeconds }
$first = $true
while ($true) {
  $current = Get-Revision
  $last = if (Test-Path -LiteralPath $Deployed) { (Get-Content -LiteralPath $Deployed -TotalCount 1) } else { '' }
  if (($first -and $Force) -or $current -ne $last) {
    Invoke-Deploy $current
  } elseif ($Once) {
    Note "$current is deployed already; -Force deploys it again"
  }
  if ($Once) { break }
  $first = $false
  Start-Sleep -Seconds $WatchSeconds
}
