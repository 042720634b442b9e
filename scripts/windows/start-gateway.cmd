@echo off
rem Starts tamrinet gateway @VERSION@ in this window on 127.0.0.1:8086 (or on the address in
rem TAMRINET_LISTEN) with the admin token of the current user, in
rem %LOCALAPPDATA%\tamrinet\admin-token (made once when it is missing, readable through your
rem profile only). Ctrl+C stops it. Other options: run tamrinet-gateway.exe yourself
rem (README-windows.txt).
setlocal
if not defined TAMRINET_LISTEN set "TAMRINET_LISTEN=127.0.0.1:8086"
set "TOKEN_FILE=%LOCALAPPDATA%\tamrinet\admin-token"
if not exist "%TOKEN_FILE%" (
  powershell -NoProfile -NonInteractive -Command "$d = Split-Path $env:TOKEN_FILE; New-Item -ItemType Directory -Force $d | Out-Null; $b = New-Object byte[] 32; [Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($b); [Convert]::ToBase64String($b) | Set-Content -NoNewline $env:TOKEN_FILE"
)
if not exist "%TOKEN_FILE%" (
  echo No admin token in %TOKEN_FILE% and none could be made: see README-windows.txt.
  pause
  exit /b 1
)
echo tamrinet gateway @VERSION@; admin token in %TOKEN_FILE%
"%~dp0tamrinet-gateway.exe" -listen "%TAMRINET_LISTEN%" -admin-token-file "%TOKEN_FILE%"
if errorlevel 1 (
  echo.
  echo The gateway stopped: the line above says why ^(README.md, "Troubleshooting"^).
  pause
  exit /b 1
)
