; The Windows installer: Quaylark for the user who runs it, with no
; administrator rights (the program runs as its invoker, and so does this).
; It puts quaylark.exe into the user's programs folder, a Start-menu shortcut
; beside the user's other programs, an entry in the user's list of installed
; programs, and an uninstaller. The uninstaller removes those and the
; program's own Edge profile, and never the settings folder (paired phones,
; the history) nor any copied photo.
;
; Built by CMake (target package-windows) with makensis, given:
;   VERSION   the project's version, as shown (for example 0.1.0)
;   VERSION4  the same in four parts (for example 0.1.0.0)
;   PROGRAM   the built quaylark.exe
;   ICON      the program's icon
;   OUTFILE   the installer to write

; The program is a 64-bit one: so is its installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Quaylark"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quaylark"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quaylark"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright the ${PRODUCT} authors"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quaylark.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; The user's own folders, not every user's.
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Quaylark"
  SetOutPath "$INSTDIR"
  File "/oname=quaylark.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quaylark.exe" "" "$INSTDIR\quaylark.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quaylark.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\quaylark.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: anything else in it is not ours to remove.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The program's Edge profile (the page's cookies and cache) is its own;
  ; a folder that is a link to somewhere else is left alone.
  System::Call 'kernel32::GetFileAttributesW(w "$LOCALAPPDATA\Quaylark\Edge") i .r0'
  ${If} $0 <> -1
    IntOp $1 $0 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $1 = 0
      RMDir /r "$LOCALAPPDATA\Quaylark\Edge"
    ${EndIf}
  ${EndIf}
  RMDir "$LOCALAPPDATA\Quaylark"
  ; The settings folder ($APPDATA\Quaylark: paired phones, the history) and
  ; the destination folders stay: they are the user's.
SectionEnd
