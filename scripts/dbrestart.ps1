# usage: scripts\dbrestart.ps1
# On Windows the desktop program runs the database and starts the worker again with it, so the database
# is restarted with the whole system: scripts\restart.ps1. A server of your own, named by DATABASE_URL, is
# restarted with its own tools.
param()
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib\maintenance.ps1')

if (-not (Test-PrivateDatabase)) {
  Fail 'the settings name a database server of your own (DATABASE_URL); restart it with its own tools'
}
Fail 'the desktop program runs this copy''s database and starts the worker again with it; restart the whole system with scripts\restart.ps1'
