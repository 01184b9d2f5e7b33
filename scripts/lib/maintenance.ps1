# What the maintenance scripts share on Windows. There the system is an installed copy, started by the user
# or by the scheduled task Quorvantelisk, whose desktop program runs the programs and the private database:
# either the state folder above this scripts folder, or the program's runtime folder, with the programs in
# bin\, whose state folder is %USERPROFILE%\.quorvantelisk. Dot-source it after
# `$ErrorActionPreference = 'Stop'`. That preference does not see a native program fail: each call of one is
# followed by a look at $LASTEXITCODE.

$Root = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
$Task = 'Quorvantelisk'
$StopSeconds = 300

function Fail([string]$Message) {
  [Console]::Error.WriteLine("error: $Message")
  exit 1
}

function Note([string]$Message) { [Console]::Error.WriteLine($Message) }

if (Test-Path -LiteralPath (Join-Path $Root 'CMakePresets.json') -PathType Leaf) {
  Fail ('this folder is a checkout, and on Windows the system runs only as an installed copy, whose ' +
    'programs are cross-built on Linux (docs/building.md, "Windows"): run the scripts of the installed copy')
}
if (-not $env:QUORVANTELISK_ROOT) {
  if (Test-Path -LiteralPath (Join-Path $Root 'bin\quorvantelisk-admin.exe') -PathType Leaf) {
    if (-not $env:USERPROFILE) { Fail 'USERPROFILE is not set, so the state folder cannot be found' }
    $env:QUORVANTELISK_ROOT = Join-Path $env:USERPROFILE '.quorvantelisk'
  } else {
    $env:QUORVANTELISK_ROOT = $Root
  }
}
$State = $env:QUORVANTELISK_ROOT
$EnvFile = if ($env:QUORVANTELISK_ENV_FILE) { $env:QUORVANTELISK_ENV_FILE } else { Join-Path $State '.env' }

# The value of KEY in a settings file as the programs read it: the last line KEY=value, the value without
# the white space around it and one pair of quotes; keys are case-sensitive. Empty when no line sets it.
function Read-SettingsFile([string]$File, [string]$Key) {
  $value = ''
  if (Test-Path -LiteralPath $File -PathType Leaf) {
    foreach ($line in Get-Content -LiteralPath $File -Encoding UTF8) {
      if ($line -cmatch "^\s*$Key=(.*)$") {
        $value = $Matches[1].Trim()
        if ($value.Length -ge 2 -and ($value[0] -eq '"' -or $value[0] -eq "'") -and $value[-1] -eq $value[0]) {
          $value = $value.Substring(1, $value.Length - 2)
        }
      }
    }
  }
  return $value
}

# The value that the worker would read: the environment first, then the .env file, else the default.
function Get-Setting([string]$Key, [string]$Default = '') {
  $value = [Environment]::GetEnvironmentVariable($Key)
  if (-not $value) { $value = Read-SettingsFile $EnvFile $Key }
  if ($value) { return $value }
  return $Default
}

# The folder of the programs that this copy runs.
function Get-ProgramDir {
  $candidates = @()
  if ($env:QUORVANTELISK_WORKER_BIN) { $candidates += Split-Path -Parent $env:QUORVANTELISK_WORKER_BIN }
  $candidates += (Join-Path $Root 'runtime\bin'), (Join-Path $Root 'bin')
  foreach ($dir in $candidates) {
    if (Test-Path -LiteralPath (Join-Path $dir 'quorvantelisk-admin.exe') -PathType Leaf) { return $dir }
  }
  $found = Get-Command 'quorvantelisk-admin.exe' -CommandType Application -TotalCount 1 -ErrorAction SilentlyContinue
  if ($found) { return Split-Path -Parent $found.Path }
  Fail 'quorvantelisk-admin.exe was found neither beside this copy nor on PATH'
}

# The DATABASE_URL of the desktop program's private cluster, which that program keeps in postgres.env and
# gives its children where neither the environment nor .env names a database and, unless .env places the
# cluster with BUNDLED_PG_DATA, the secrets store names none either. Empty otherwise.
function Get-ClusterDatabaseUrl([string]$Admin) {
  $file = Join-Path $State 'postgres.env'
  if ((Get-Setting 'DATABASE_URL') -or -not (Read-SettingsFile $file 'PGPORT')) { return '' }
  if (-not (Get-Setting 'BUNDLED_PG_DATA')) {
    $ErrorActionPreference = 'Continue'
    Push-Location -LiteralPath $State -ErrorAction Stop
    # The store's list names its secrets without their values.
    try { $listed = & $Admin vault list global/DATABASE_URL 2>$null } finally { Pop-Location }
    if (@($listed) -cmatch '^global/DATABASE_URL\s') { return '' }
  }
  return Read-SettingsFile $file 'DATABASE_URL'
}

# Whether the programs use the desktop program's private cluster, rather than a server of the user's own.
function Test-PrivateDatabase {
  $own = [Environment]::GetEnvironmentVariable('DATABASE_URL')
  $cluster = Read-SettingsFile (Join-Path $State 'postgres.env') 'DATABASE_URL'
  if ($own) { return [bool]$cluster -and $own -eq $cluster }
  return [bool](Get-ClusterDatabaseUrl (Join-Path (Get-ProgramDir) 'quorvantelisk-admin.exe'))
}

# Runs the script block $Run with this copy's quorvantelisk-admin as its argument, in the state folder and
# with the database that the desktop program gives its children. What a program writes on its standard error
# is no failure of the script.
function Invoke-InState([scriptblock]$Run) {
  $admin = Join-Path (Get-ProgramDir) 'quorvantelisk-admin.exe'
  $url = Get-ClusterDatabaseUrl $admin
  $saved = $env:DATABASE_URL
  Push-Location -LiteralPath $State -ErrorAction Stop
  try {
    if ($url) { $env:DATABASE_URL = $url }
    $ErrorActionPreference = 'Continue'
    & $Run $admin
  } finally {
    $env:DATABASE_URL = $saved
    Pop-Location
  }
}

# Runs quorvantelisk-admin with the arguments, shows what it prints, and returns its exit code.
function Invoke-Admin([string[]]$Arguments) {
  return Invoke-InState {
    param($admin)
    & $admin $Arguments | Out-Host
    $LASTEXITCODE
  }
}

# Whether the database answers and lacks migrations of these programs; $null when it does not answer.
function Test-MigrationsPending {
  $report = Invoke-InState { param($admin) & $admin doctor 2>$null }
  if ($LASTEXITCODE -ne 0) { return $null }
  return [bool]($report | Select-String -Pattern '^migrations: \d+ pending' -Quiet)
}

function Get-WorkerPort { return [int](Get-Setting 'WORKER_PORT' '8000') }

# The address at which the worker is reached from this machine, read as the worker reads the one it listens
# on: LISTEN_HOST unless it is blank, else WORKER_HOST. An IPv6 address comes in brackets, as a URL holds it;
# the address of every interface stands for the loopback one.
function Get-WorkerHost {
  $address = (Get-Setting 'LISTEN_HOST').Trim()
  if (-not $address) { $address = (Get-Setting 'WORKER_HOST').Trim() }
  $address = $address.Trim('[', ']')
  if ($address -in '', '*', '0.0.0.0', '::') { return '127.0.0.1' }
  if ($address.Contains(':')) { return "[$address]" }
  return $address
}

function Test-WorkerReady {
  try {
    $uri = "http://$(Get-WorkerHost):$(Get-WorkerPort)/ready"
    $answer = Invoke-WebRequest -UseBasicParsing -TimeoutSec 15 -Uri $uri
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

# Ends the worker, and waits for its end for at most $StopSeconds. The process is held from before the stop,
# so that a new process that is given its id is not taken for it.
function Stop-Worker([int]$Id) {
  $process = Get-Process -Id $Id -ErrorAction SilentlyContinue
  if (-not $process) { return }
  Note "ending the worker (process $Id); the desktop program starts it again"
  try {
    Stop-Process -InputObject $process -Force -ErrorAction Stop
  } catch {
    if (-not $process.HasExited) { Fail "could not end the worker (process $Id): $($_.Exception.Message)" }
  }
  if (-not $process.WaitForExit($StopSeconds * 1000)) {
    Fail "the worker (process $Id) has not ended $StopSeconds s after it was asked to"
  }
}

# Restarts the copy: runs the script block $Between, then ends the worker, which the desktop program starts
# again with its dashboard. The worker applies the migrations when it starts, so $Between runs while it is up.
# When nothing runs, it starts the scheduled task.
function Restart-Installed([scriptblock]$Between) {
  $port = Get-WorkerPort
  if (-not (Get-Command 'Get-NetTCPConnection' -ErrorAction SilentlyContinue)) {
    Fail "cannot tell what listens on port ${port}: Get-NetTCPConnection, of Windows' NetTCPIP module, is missing"
  }
  $listener = Get-NetTCPConnection -LocalPort $port -State Listen -ErrorAction SilentlyContinue |
    Select-Object -First 1
  & $Between
  if ($listener) {
    Stop-Worker $listener.OwningProcess
    Wait-Worker 180
    Note 'the worker answers again'
    return
  }
  $ErrorActionPreference = 'Continue'
  schtasks /Query /TN $Task *> $null
  if ($LASTEXITCODE -ne 0) {
    Fail "nothing runs this copy, and there is no scheduled task ${Task}: start this copy's quorvantelisk-desktop.exe"
  }
  Note "starting the scheduled task $Task"
  $started = schtasks /Run /TN $Task 2>&1
  if ($LASTEXITCODE -ne 0) { Fail "the scheduled task $Task did not start (schtasks exited $LASTEXITCODE): $started" }
  Wait-Worker 180
  Note 'the worker answers'
}
