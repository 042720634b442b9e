@echo off
rem Starts tamrinet gateway @VERSION@ in this window on 127.0.0.1:8086 with the admin token of
rem the current user, in %LOCALAPPDATA%\tamrinet\admin-token (made once when it is missing,
rem readable through your profile only). Ctrl+C stops it. Other options: run
rem tamrinet-gateway.exe yourself (README-windows.txt).
setlocal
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
"%~dp0tamrinet-gateway.exe" -listen 127.0.0.1:8086 -admin-token-file "%TOKEN_FILE%"
if errorlevel 1 (
  echo.
  echo The gateway stopped: the line above says why ^(README.md, "Troubleshooting"^).
  pause
  exit /b 1
)
