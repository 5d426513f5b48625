; The Windows installer of Zentrolink, built by scripts/make-win64-dist.sh
; with makensis -DVERSION=... -DSTAGE=<folder of the files> -DOUTFILE=...
; -DART=<folder with zentrolink.ico and welcome.bmp> [-DSIGN=<command>]
; Command line: /S installs silently; /STARTUP=1 or /STARTUP=0 chooses
; "start when I sign in" (otherwise it keeps what the last install chose,
; and a first install starts it at sign-in).
; Per user, without administrator rights: the program goes into the user's
; own programs folder, which the program can write (its settings file and
; log live in its working folder).
; A 64-bit installer for the 64-bit program: it runs wherever the program
; can, Wine without its 32-bit half included.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Zentrolink"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zentrolink"
; The tray menu's exit command (src/shell/resource_ids.h).
!define IDM_EXIT 106

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "the ${PRODUCT} developers"

; The program's own icon and picture, not the stock ones.
!define MUI_ICON "${ART}\zentrolink.ico"
!define MUI_UNICON "${ART}\zentrolink.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${ART}\welcome.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${ART}\welcome.bmp"

!ifdef SIGN
; The uninstaller is written inside the installer: signed before it goes in.
!uninstfinalize '${SIGN} "%1"'
!endif

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
; The stock text asks to close all programs so that system files can be
; updated; a per-user install touches none.
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!define MUI_FINISHPAGE_RUN "$INSTDIR\zentrolink.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used when the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

; Short: the components list is narrow, and a longer Japanese label was cut.
LangString SecProgram ${LANG_ENGLISH} "Zentrolink (required)"
LangString SecProgram ${LANG_JAPANESE} "Zentrolink 本体 (必須)"
LangString WelcomeText ${LANG_ENGLISH} "This installs Zentrolink ${VERSION} for you alone, in your own programs folder; no administrator rights are needed.$\r$\n$\r$\nA Zentrolink that runs from that folder is ended before its files are replaced; other copies go on running.$\r$\n$\r$\nClick Next to continue."
LangString WelcomeText ${LANG_JAPANESE} "Zentrolink ${VERSION} を、あなた専用のプログラムフォルダーにインストールします。管理者の権限は要りません。$\r$\n$\r$\nそのフォルダーから起動している Zentrolink は、ファイルを置き換える前に終了します。ほかの場所のコピーはそのまま動き続けます。$\r$\n$\r$\n続けるには [次へ] を押して下さい。"
LangString SecStartup ${LANG_ENGLISH} "Start when I sign in"
LangString SecStartup ${LANG_JAPANESE} "サインイン時に起動する"
LangString AskRemoveSettings ${LANG_ENGLISH} "Also delete the settings (Zentrolink*.ini and their keys) and the access log in $INSTDIR?"
LangString AskRemoveSettings ${LANG_JAPANESE} "$INSTDIR にある設定 (Zentrolink*.ini とその鍵) とアクセスログも削除しますか?"
LangString StillRunning ${LANG_ENGLISH} "Zentrolink is still running. End it from its tray icon's menu, then uninstall again."
LangString StillRunning ${LANG_JAPANESE} "Zentrolink が実行中です。タスクトレイのメニューから終了してから、もう一度アンインストールしてください。"

; Ends every running Zentrolink (instances 1 to 8) that was started from
; the installed folder, the way the tray menu's exit does, then waits until
; the program file is free. Copies unzipped elsewhere are left running, so
; every window of the class is looked at.
!macro EndRunningZentrolink un
Function ${un}EndRunningZentrolink
    StrCpy $1 1
    ${Do}
        ${If} $1 == 1
            StrCpy $2 "Zentrolink"
        ${Else}
            StrCpy $2 "Zentrolink($1)"
        ${EndIf}
        StrCpy $0 0
        ${Do}
            FindWindow $0 "$2" "" 0 $0
            ${If} $0 = 0
                ${Break}
            ${EndIf}
            ; The program file of the window's process (PROCESS_QUERY_LIMITED_INFORMATION).
            StrCpy $5 ""
            System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r3)'
            System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r4'
            ${If} $4 P<> 0
                System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN})'
                System::Call 'kernel32::CloseHandle(p r4)'
            ${EndIf}
            ${If} $5 == "$INSTDIR\zentrolink.exe"
                SendMessage $0 ${WM_COMMAND} ${IDM_EXIT} 0 /TIMEOUT=5000
            ${EndIf}
        ${Loop}
        IntOp $1 $1 + 1
    ${LoopUntil} $1 > 8
    ; The process ends shortly after its window; until then its file is busy.
    StrCpy $1 0
    ${DoWhile} $1 < 50
        ClearErrors
        FileOpen $0 "$INSTDIR\zentrolink.exe" a
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        ${IfNot} ${FileExists} "$INSTDIR\zentrolink.exe"
            ${Break}
        ${EndIf}
        Sleep 200
        IntOp $1 $1 + 1
    ${Loop}
FunctionEnd
!macroend
!insertmacro EndRunningZentrolink ""
!insertmacro EndRunningZentrolink "un."

Section "!$(SecProgram)" SecProgramId
    SectionIn RO
    ; An update over a running copy: end it first, as the uninstaller does.
    Call EndRunningZentrolink
    SetOutPath "$INSTDIR"
    File "${STAGE}\zentrolink.exe"
    File "${STAGE}\zentrolink-recv.exe"
    File "${STAGE}\README.txt"
    File /r "${STAGE}\htdocs"
    File /r "${STAGE}\licenses"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The shortcut's working folder is the program's folder (the output
    ; path when it is made): the settings file and log are looked for there.
    SetOutPath "$INSTDIR"
    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\zentrolink.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\README.lnk" "$INSTDIR\README.txt"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "the ${PRODUCT} developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zentrolink.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

; A shortcut in the Startup folder rather than a Run entry: only a shortcut
; carries the working folder the program needs. The choice shows what is
; in place, and an unchecked choice takes the shortcut away.
Section "$(SecStartup)" SecStartupId
    SetOutPath "$INSTDIR"
    ; A new profile may not have its Startup folder yet.
    CreateDirectory "$SMSTARTUP"
    CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\zentrolink.exe"
SectionEnd

Section "-StartupOff"
    ${IfNot} ${SectionIsSelected} ${SecStartupId}
        Delete "$SMSTARTUP\${PRODUCT}.lnk"
    ${EndIf}
SectionEnd

Function .onInit
    ; Checked on a first install and when the shortcut is there; unchecked
    ; on a reinstall without it. /STARTUP=1 or 0 decides outright.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIfNot} ${FileExists} "$SMSTARTUP\${PRODUCT}.lnk"
        !insertmacro UnselectSection ${SecStartupId}
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/STARTUP=" $2
    ${IfNot} ${Errors}
        ${If} $2 == "1"
            !insertmacro SelectSection ${SecStartupId}
        ${ElseIf} $2 == "0"
            !insertmacro UnselectSection ${SecStartupId}
        ${EndIf}
    ${EndIf}
FunctionEnd

Section "Uninstall"
    Call un.EndRunningZentrolink
    Delete "$INSTDIR\zentrolink.exe"
    ${If} ${FileExists} "$INSTDIR\zentrolink.exe"
        MessageBox MB_OK|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDOK
        Abort
    ${EndIf}
    Delete "$INSTDIR\zentrolink-recv.exe"
    Delete "$INSTDIR\README.txt"
    RMDir /r "$INSTDIR\htdocs"
    RMDir /r "$INSTDIR\licenses"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}\README.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    Delete "$SMSTARTUP\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; The settings, their keys and the log stay unless the user asks; a
    ; silent uninstall keeps them.
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "$(AskRemoveSettings)" /SD IDNO IDNO keep
        Delete "$INSTDIR\Zentrolink*.ini"
        Delete "$INSTDIR\Zentrolink*.ini.key"
        Delete "$INSTDIR\access.log"
    keep:
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd
