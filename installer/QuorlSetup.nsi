; QuorlSetup.exe: puts QuorlLauncher.exe into a folder of the player's own,
; which becomes the game folder (the launcher's first update downloads the
; whole client into it), for the current user only: no administrator rights,
; HKCU and the user's Start menu.
;
; makensis -DLAUNCHER_EXE=PATH -DVERSION=X.Y.Z -DOUTFILE=PATH [-DSIGN_COMMAND=CMD] QuorlSetup.nsi
; (scripts/make_installer). SIGN_COMMAND FILE signs FILE in place; it signs
; the uninstaller before the installer embeds it, then the installer.
;
; The uninstaller, run with /S, keeps the game's files; /DELETEGAMEFILES
; deletes them without asking, for an unattended removal of everything.

!macro RequireDefine NAME
  !ifndef ${NAME}
    !error "QuorlSetup.nsi needs -D${NAME}=... (LAUNCHER_EXE, VERSION, OUTFILE)"
  !endif
!macroend
!insertmacro RequireDefine LAUNCHER_EXE
!insertmacro RequireDefine VERSION
!insertmacro RequireDefine OUTFILE

; The launcher is a 64-bit program, and so is the installer: a Windows that
; could run a 32-bit installer but not the launcher learns it at once.
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "Quorl Launcher"
!define LAUNCHER "QuorlLauncher.exe"
!define UNINSTALLER "Uninstall Quorl.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorl"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quorl"
; A new version goes where the last one went (and the game with it).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
BrandingText "Quorl ${VERSION}"

; Setup's pages are dialogs from templates, which Windows 10 (1703 and
; later) lays out again for each monitor's DPI under per-monitor v2; older
; systems take the system DPI.
ManifestDPIAware true
ManifestDPIAwareness "PerMonitorV2,System"
; The player's folder may be deep, and the game's paths deeper.
ManifestLongPathAware true
ManifestSupportedOS all

!ifdef SIGN_COMMAND
  ; A failed signature fails the build: no unsigned file goes out by mistake.
  !uninstfinalize `${SIGN_COMMAND} "%1"` = 0
  !finalize `${SIGN_COMMAND} "%1"` = 0
!endif

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

!include "MUI2.nsh"
!include "FileFunc.nsh"

; makensis works in this folder: paths are relative to it.
!define MUI_ICON "../ui/art/quorl.ico"
!define MUI_UNICON "../ui/art/quorl.ico"
!define MUI_ABORTWARNING

!define MUI_DIRECTORYPAGE_TEXT_TOP "$(QUORL_DIRECTORY_TEXT)"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolderWritable
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$(QUORL_FINISH_TEXT)"
; Exec starts it in $OUTDIR, the install folder (the section ends there).
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "$(QUORL_RUN_LAUNCHER)"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The system's UI language picks one of these, by exact match, then by
; primary language (Portuguese before PortugueseBR: Portugal's spelling
; suits the other Portuguese-speaking countries better), and English, the
; first, for any other.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Portuguese"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "Ukrainian"
!include /CHARSET=UTF8 "languages.nsh"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Quorl"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Quorl"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) Quorl"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Function .onInit
  SetShellVarContext current
FunctionEnd

; Without administrator rights a folder such as Program Files cannot be
; written: better said on this page than by a failed copy.
Function CheckFolderWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.quorl_write_test" w
  IfErrors not_writable
  FileClose $0
  Delete "$INSTDIR\.quorl_write_test"
  Return
not_writable:
  RMDir "$INSTDIR"
  MessageBox MB_OK|MB_ICONEXCLAMATION "$(QUORL_NOT_WRITABLE)"
  Abort
FunctionEnd

Section "${PRODUCT}" SectionLauncher
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=${LAUNCHER}" "${LAUNCHER_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ; $OUTDIR is the install folder: the shortcut starts the launcher there.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${LAUNCHER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorl"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The launcher alone, in KiB: the game's size is the launcher's business.
  SectionGetSize ${SectionLauncher} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; The LANGID of the language Setup spoke, for the launcher to start in.
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "Language" $LANGUAGE
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Only what the game itself is made of: the player may have installed into a
; folder that holds other things too. The names are the engine's
; (manifest_paths.cpp, release_names.hpp).
Function un.DeleteGameFiles
  ; A folder that is a link (a junction to another disk, say) loses the
  ; link only: what it points to may hold more than this game.
  !macro DeleteGameFolder NAME
    ${GetFileAttributes} "$INSTDIR\${NAME}" "REPARSE_POINT" $R0
    StrCmp $R0 1 +3
    RMDir /r "$INSTDIR\${NAME}"
    Goto +2
    RMDir "$INSTDIR\${NAME}"
  !macroend
  !insertmacro DeleteGameFolder "Animations"
  !insertmacro DeleteGameFolder "Maps"
  !insertmacro DeleteGameFolder "StaticMeshes"
  !insertmacro DeleteGameFolder "SysTextures"
  !insertmacro DeleteGameFolder "Textures"
  !insertmacro DeleteGameFolder "Sounds"
  !insertmacro DeleteGameFolder "music"
  !insertmacro DeleteGameFolder "Voice"
  !insertmacro DeleteGameFolder "L2text"
  !insertmacro DeleteGameFolder "L2text_classic"
  !insertmacro DeleteGameFolder "locales"
  !insertmacro DeleteGameFolder "system_en"
  Delete "$INSTDIR\Launcher-Secundario.exe"

  ; The launcher's own files and folders: its hash cache, its download
  ; area, its lock, and whatever else a version of it names so.
  FindFirst $0 $1 "$INSTDIR\.quorl_*"
next_own_file:
  StrCmp $1 "" own_files_done
  Delete "$INSTDIR\$1"
  RMDir /r "$INSTDIR\$1"
  FindNext $0 $1
  Goto next_own_file
own_files_done:
  FindClose $0
FunctionEnd

Section "Uninstall"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DELETEGAMEFILES" $1
  IfErrors 0 delete_game_files
  ; Keeping them is the answer of a silent uninstall: a new installation
  ; into this folder then has nothing to download again.
  MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "$(QUORL_ASK_DELETE_GAME)" /SD IDNO IDNO keep_game_files
delete_game_files:
  Call un.DeleteGameFiles
keep_game_files:

  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${LAUNCHER}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  ; Last, so that an uninstallation cut short can be started again.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
