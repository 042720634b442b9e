; The Windows installer of the gateway, compiled by scripts/windows/installer.sh with makensis,
; which defines VERSION, NUMBERS (a.b.c.d), COPYRIGHT, STAGE (the release's files), FILES_INSTALL
; and FILES_UNINSTALL (File and Delete lines for exactly those files) and OUTFILE.
;
; For all users (Program Files, HKLM) when it runs elevated, else for the current user alone
; ($LOCALAPPDATA\Programs\tamrinet, HKCU) without asking for elevation. It registers the native
; messaging host for Chrome, Chromium and Edge (the manifest beside the exe, allowing the
; extensions given), adds Start-menu entries, makes the user's admin token once, and on request
; starts the gateway at logon (the user's Run key). The uninstaller removes each of these.
;
; Command line (silent with /S):
;   /ORIGINS=<ids or chrome-extension://<id>/ origins, comma-separated>   none by default
;   /AUTOSTART       start the gateway at logon (off by default)
;   /ALLUSERS        for all users; fails without elevation (exit status 740)
;   /CURRENTUSER     for the current user, also when elevated
;   /D=<folder>      the folder to install into (last, unquoted)
; Exit status 2: an origin that is no extension's.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define PRODUCT "tamrinet gateway"
!define HOST_NAME "com.tamrinet.gateway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tamrinet-gateway"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "tamrinet-gateway"
!define START_MENU "$SMPROGRAMS\tamrinet gateway"
; Chrome, Chromium and Edge read a native messaging host's manifest from these keys.
!define CHROME_HOSTS "Software\Google\Chrome\NativeMessagingHosts"
!define CHROMIUM_HOSTS "Software\Chromium\NativeMessagingHosts"
!define EDGE_HOSTS "Software\Microsoft\Edge\NativeMessagingHosts"
!define ID_LETTERS "abcdefghijklmnop"  ; an extension id: 32 of these

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${NUMBERS}"
VIFileVersion "${NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

Var AllUsers     ; 1: Program Files and HKLM; 0: the user's folder and HKCU
Var OriginsText  ; the extensions as given
Var Origins      ; the members of the manifest's allowed_origins
Var AutoStart
Var OriginsField
Var AutoStartBox

Page custom OptionsPage OptionsPageLeave
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The extension id of one item (an id, or chrome-extension://<id>/), or "" when it is none.
; In: the item on the stack. Out: the id on the stack.
Function ExtensionId
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $1 $0 19
  ${If} $1 S== "chrome-extension://"
    StrCpy $0 $0 "" 19
    StrCpy $1 $0 1 -1
    ${If} $1 S== "/"
      StrCpy $0 $0 -1
    ${EndIf}
  ${EndIf}
  StrLen $1 $0
  ${If} $1 != 32
    StrCpy $0 ""
  ${Else}
    ${For} $1 0 31
      StrCpy $2 $0 1 $1
      StrCpy $4 0
      ${For} $3 0 15
        StrCpy $5 "${ID_LETTERS}" 1 $3
        ${If} $2 S== $5
          StrCpy $4 1
        ${EndIf}
      ${Next}
      ${If} $4 == 0
        StrCpy $0 ""
        ${Break}
      ${EndIf}
    ${Next}
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; $OriginsText, items separated by commas or blanks, into $Origins, the JSON array's members.
; Sets the error flag when an item is no extension.
Function ParseOrigins
  StrCpy $Origins ""
  StrCpy $R9 $OriginsText
  ${Do}
    StrCpy $R8 ""
    ${Do}
      StrCpy $R7 $R9 1
      StrCpy $R9 $R9 "" 1
      ${If} $R7 == ""
      ${OrIf} $R7 == ","
      ${OrIf} $R7 == " "
        ${Break}
      ${EndIf}
      StrCpy $R8 "$R8$R7"
    ${Loop}
    ${If} $R8 != ""
      Push $R8
      Call ExtensionId
      Pop $R6
      ${If} $R6 == ""
        SetErrors
        Return
      ${EndIf}
      ${If} $Origins != ""
        StrCpy $Origins "$Origins, "
      ${EndIf}
      StrCpy $Origins '$Origins"chrome-extension://$R6/"'
    ${EndIf}
  ${LoopUntil} $R7 == ""
FunctionEnd

; The value of /ORIGINS= on the command line $R0 (to the next blank, or within double quotes), in
; $OriginsText; GetOptions would end it at the first slash.
Function OriginsOption
  StrCpy $OriginsText ""
  StrLen $1 $R0
  ${For} $0 0 $1
    StrCpy $2 $R0 9 $0
    ${If} $2 == "/ORIGINS="
      IntOp $0 $0 + 9
      StrCpy $3 " "
      StrCpy $2 $R0 1 $0
      ${If} $2 == '"'
        StrCpy $3 '"'
        IntOp $0 $0 + 1
      ${EndIf}
      ${Do}
        StrCpy $2 $R0 1 $0
        ${If} $2 == ""
        ${OrIf} $2 == $3
          ${Break}
        ${EndIf}
        StrCpy $OriginsText "$OriginsText$2"
        IntOp $0 $0 + 1
      ${Loop}
      ${Break}
    ${EndIf}
  ${Next}
FunctionEnd

Function .onInit
  ${GetParameters} $R0
  UserInfo::GetAccountType
  Pop $R1
  StrCpy $AllUsers 0
  ${If} $R1 == "Admin"
    StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R2
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R2
  ${IfNot} ${Errors}
    ${If} $R1 != "Admin"
      MessageBox MB_ICONSTOP "An installation for all users needs an administrator: start the setup with $\"Run as administrator$\", or install for yourself alone." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
  ${EndIf}
  StrCpy $AutoStart 0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R2
  ${IfNot} ${Errors}
    StrCpy $AutoStart 1
  ${EndIf}
  Call OriginsOption
  ClearErrors
  Call ParseOrigins
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "Not an extension: $OriginsText (an extension's id is 32 letters a to p)." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} $AllUsers == 1
    SetShellVarContext all
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\tamrinet"
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\tamrinet"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function OptionsPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 40u "Browser extensions that may start the gateway as their native messaging host in Chrome, Edge and Chromium: their ids or chrome-extension:// origins, separated by commas. Left empty, none may until you add them to ${HOST_NAME}.json in the installation folder."
  Pop $0
  ${NSD_CreateText} 0 44u 100% 12u $OriginsText
  Pop $OriginsField
  ${NSD_CreateCheckbox} 0 66u 100% 12u "Start the gateway when I log on"
  Pop $AutoStartBox
  ${If} $AutoStart == 1
    ${NSD_Check} $AutoStartBox
  ${EndIf}
  ${If} $AllUsers == 1
    ${NSD_CreateLabel} 0 88u 100% 24u "Installing for all users. For yourself alone, without administrator rights, start the setup without elevation."
  ${Else}
    ${NSD_CreateLabel} 0 88u 100% 24u "Installing for you alone. For all users, start the setup with $\"Run as administrator$\"."
  ${EndIf}
  Pop $0
  nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
  ${NSD_GetText} $OriginsField $OriginsText
  ${NSD_GetState} $AutoStartBox $0
  StrCpy $AutoStart 0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AutoStart 1
  ${EndIf}
  ClearErrors
  Call ParseOrigins
  ${If} ${Errors}
    MessageBox MB_ICONEXCLAMATION "Not an extension: $OriginsText (an extension's id is 32 letters a to p)."
    Abort
  ${EndIf}
FunctionEnd

; The current user's admin token, made once from the system's random source; start-gateway.cmd
; uses it. Never shown.
Function MakeAdminToken
  SetShellVarContext current
  StrCpy $R0 "$LOCALAPPDATA\tamrinet"
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${EndIf}
  ${If} ${FileExists} "$R0\admin-token"
    Return
  ${EndIf}
  System::Alloc 32
  Pop $R1
  System::Call "advapi32::SystemFunction036(p R1, i 32) i .R2"
  ${If} $R2 == 0
    System::Free $R1
    DetailPrint "No random bytes for an admin token: start-gateway.cmd makes it on its first start."
    Return
  ${EndIf}
  StrCpy $R3 ""
  ${For} $R4 0 31
    IntPtrOp $R5 $R1 + $R4
    System::Call "*$R5(&i1 .R6)"
    IntOp $R6 $R6 & 0xFF
    IntFmt $R6 "%02x" $R6
    StrCpy $R3 "$R3$R6"
  ${Next}
  System::Free $R1
  CreateDirectory "$R0"
  FileOpen $R5 "$R0\admin-token" w
  FileWrite $R5 $R3
  FileClose $R5
  StrCpy $R3 ""
  DetailPrint "Admin token: in $R0\admin-token"
FunctionEnd

Section "install"
  !include "${FILES_INSTALL}"
  SetOutPath "$INSTDIR"
  ; A program file whose name begins with tamrinet-native-host runs as the host.
  File "/oname=tamrinet-native-host.exe" "${STAGE}/tamrinet-gateway.exe"
  ; The manifest's path is relative to the manifest, so it holds no folder to escape.
  FileOpen $0 "$INSTDIR\${HOST_NAME}.json" w
  FileWrite $0 '{"name": "${HOST_NAME}", "description": "tamrinet gateway: the network of a browser VM",$\r$\n'
  FileWrite $0 ' "path": "tamrinet-native-host.exe", "type": "stdio",$\r$\n'
  FileWrite $0 ' "allowed_origins": [$Origins]}$\r$\n'
  FileClose $0
  WriteRegStr SHCTX "${CHROME_HOSTS}\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.json"
  WriteRegStr SHCTX "${CHROMIUM_HOSTS}\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.json"
  WriteRegStr SHCTX "${EDGE_HOSTS}\${HOST_NAME}" "" "$INSTDIR\${HOST_NAME}.json"

  CreateDirectory "${START_MENU}"
  CreateShortcut "${START_MENU}\tamrinet gateway.lnk" "$INSTDIR\start-gateway.cmd" "" "$INSTDIR\tamrinet-gateway.exe" 0
  CreateShortcut "${START_MENU}\tamrinet README.lnk" "$WINDIR\notepad.exe" '"$INSTDIR\README-windows.txt"'
  CreateShortcut "${START_MENU}\tamrinet guide (README.md).lnk" "$WINDIR\notepad.exe" '"$INSTDIR\README.md"'
  CreateShortcut "${START_MENU}\Uninstall tamrinet gateway.lnk" "$INSTDIR\uninstall.exe"

  Call MakeAdminToken
  ${If} $AutoStart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$SYSDIR\cmd.exe" /c start "tamrinet gateway" /min "$INSTDIR\start-gateway.cmd"'
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "tamrinet"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tamrinet-gateway.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  ; The all-users installation is the one whose uninstall entry names this folder.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $AllUsers 0
  SetShellVarContext current
  ${If} $0 == $INSTDIR
    UserInfo::GetAccountType
    Pop $1
    ${If} $1 != "Admin"
      MessageBox MB_ICONSTOP "This installation is for all users: uninstalling it needs an administrator." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${EndIf}
FunctionEnd

; Deletes a key of the native messaging hosts and then each parent that this left empty, up to
; (not including) Software or Software\Microsoft.
!macro un.DeleteHostKey PARENT
  DeleteRegKey SHCTX "${PARENT}\${HOST_NAME}"
  DeleteRegKey /ifempty SHCTX "${PARENT}"
!macroend

Section "Uninstall"
  !include "${FILES_UNINSTALL}"
  Delete "$INSTDIR\tamrinet-native-host.exe"
  Delete "$INSTDIR\${HOST_NAME}.json"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $AllUsers == 0
    ; The user's programs folder, when this was all it held.
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}

  !insertmacro un.DeleteHostKey "${CHROME_HOSTS}"
  DeleteRegKey /ifempty SHCTX "Software\Google\Chrome"
  DeleteRegKey /ifempty SHCTX "Software\Google"
  !insertmacro un.DeleteHostKey "${CHROMIUM_HOSTS}"
  DeleteRegKey /ifempty SHCTX "Software\Chromium"
  !insertmacro un.DeleteHostKey "${EDGE_HOSTS}"
  DeleteRegKey /ifempty SHCTX "Software\Microsoft\Edge"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"

  Delete "${START_MENU}\tamrinet gateway.lnk"
  Delete "${START_MENU}\tamrinet README.lnk"
  Delete "${START_MENU}\tamrinet guide (README.md).lnk"
  Delete "${START_MENU}\Uninstall tamrinet gateway.lnk"
  RMDir "${START_MENU}"

  ; The admin token the setup made for this user.
  SetShellVarContext current
  Delete "$LOCALAPPDATA\tamrinet\admin-token"
  RMDir "$LOCALAPPDATA\tamrinet"
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${EndIf}
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
