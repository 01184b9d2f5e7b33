# What the maintenance scripts share on Windows. There the system is an installed copy: the state folder
# above this scripts folder, whose programs the desktop program runs, started by the user or by the
# scheduled task Quorvantelisk. Dot-source it after `$ErrorActionPreference = 'Stop'`.

$Root = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
if (-not $env:QUORVANTELISK_ROOT) { $env:QUORVANTELISK_ROOT = $Root }
$State = $env:QUORVANTELISK_ROOT
$EnvFile = if ($env:QUORVANTELISK_ENV_FILE) { $env:QUORVANTELISK_ENV_FILE } else { Join-Path $State '.env' }
$Task = 'Quorvantelisk'

function Fail([string]$Message) {
  [Console]::Error.WriteLine("error: $Message")
  exit 1
}

function Note([string]$Message) { [Console]::Error.WriteLine($Message) }

# The value that the worker would read: the environment first, then the .env file, else the default.
function Get-Setting([string]$Key, [string]$Default = '') {
  $value = [Environment]::GetEnvironmentVariable($Key)
  if (-not $value -and (Test-Path -LiteralPath $EnvFile)) {
    foreach ($line in Get-Content -LiteralPath $EnvFile) {
      if ($line -match "^\s*$Key=(.*)$") { $value = $Matches[1].Trim().Trim('"').Trim("'") }
    }
  }
  if ($value) { return $value }
  return $Default
}

# The folder of the programs that this copy runs.
function Get-ProgramDir {
  $candidates = @()
  if ($env:QUORVANTELISK_WORKER_BIN) { $candidates += Split-Path -Parent $env:QUORVANTELISK_WORKER_BIN }
  $candidates += (Join-Path $Root 'bin'), (Join-Path $Root 'runtime\bin')
  foreach ($dir in $candidates) {
    if (Test-Path -LiteralPath (Join-Path $dir 'quorvantelisk-admin.exe')) { return $dir }
  }
  $found = Get-Command 'quorvantelisk-admin.exe' -ErrorAction SilentlyContinue
  if ($found) { return Split-Path -Parent $found.Source }
  Fail 'quorvantelisk-admin.exe was found neither beside this copy nor on PATH'
}

# Runs this copy's quorvantelisk-admin on its state folder and returns its exit code. What a program writes on
# its standard error is no failure of the script.
function Invoke-Admin {
  $ErrorActionPreference = 'Continue'
  $admin = Join-Path (Get-ProgramDir) 'quorvantelisk-admin.exe'
  Push-Location -LiteralPath $State
  try { & $admin @args | Out-Host } finally { Pop-Location }
  return $LASTEXITCODE
}

# Whether the database answers and lacks migrations of these programs; $null when it does not answer.
function Test-MigrationsPending {
  $ErrorActionPreference = 'Continue'
  $admin = Join-Path (Get-ProgramDir) 'quorvantelisk-admin.exe'
  Push-Location -LiteralPath $State
  try { $report = & $admin doctor 2>$null } finally { Pop-Location }
  if ($LASTEXITCODE -ne 0) { return $null }
  return [bool]($report | Select-String -Pattern '^migrations: \d+ pending' -Quiet)
}

function Get-WorkerPort { return [int](Get-Setting 'WORKER_PORT' '8000') }

function Test-WorkerReady {
  try {
    $answer = Invoke-WebRequest -UseBasicParsing -TimeoutSec 15 -Uri "http://127.0.0.1:$(Get-WorkerPort)/ready"
    return $answer.StatusCode -eq 200
  } catch {
    return $false
  }
}

function Wait-Worker([int]$Seconds) {
  $deadline = (Get-Date).AddSeconds($Seconds)
  while (-not (Test-WorkerReady)) {
    if ((Get-Date) -gt $deadline) {
      Fail "the worker does not answer on port $(Get-WorkerPort) after $Seconds s; see $(Join-Path $State 'logs')"
    }
    Start-Sleep -Milliseconds 500
  }
}

# Restarts the copy: runs the script block $Between, then ends the worker, which the desktop program starts
# again with its dashboard. The worker applies the migrations when it starts, so $Between runs while it is up.
function Restart-Installed([scriptblock]$Between) {
  $listener = Get-NetTCPConnection -LocalPort (Get-WorkerPort) -State Listen -ErrorAction SilentlyContinue |
    Select-Object -First 1
  & $Between
  if (-not $listener) {
    $ErrorActionPreference = 'Continue'
    schtasks /Query /TN $Task *> $null
    if ($LASTEXITCODE -ne 0) {
      Fail 'nothing runs this copy: start Quorvantelisk from the Start menu'
    }
    Note "starting the scheduled task $Task"
    schtasks /Run /TN $Task | Out-Null
    Wait-Worker 180
    return
  }
  $worker = $listener.OwningProcess
  Note "ending the worker (process $worker); the desktop program starts it again"
  Stop-Process -Id $worker -Force
  Wait-Process -Id $worker -Timeout 60 -ErrorAction SilentlyContinue
  Wait-Worker 180
}
