; The release's installer: the plug-in into the host's plug-in folder (the one page that asks
; anything), m4a-encode beside it if wanted, an uninstaller in Add/Remove Programs.
; makensis -DVERSION=1.2.3 -DSTAGE=<the zip's tree> -DFILES=<files.nsh> -DOUTFILE=<setup.exe>
; (release/make_release.py does this). Silent: setup.exe /S /D=C:\path\to\Plugins
Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma
; Installed files get the time they are installed; the installer's bytes do not depend on the
; times of the staged files.
SetDateSave off

!include MUI2.nsh
!include Sections.nsh
!include LogicLib.nsh
!include ${FILES}

!define PRODUCT "MP4 AAC encoder plug-in"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\m4a-aac-plugin"
!define UNINSTALLER "m4a-aac-plugin-uninstall.exe"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
; A reinstall goes where the last one went.
InstallDir "$PROGRAMFILES\Audio Host\Plugins"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT License; third-party parts under their own licences"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_HEADER_TEXT "The host's plug-in folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where the host looks for its plug-ins."
!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose the host's plug-in folder: the folder that holds its other plug-in DLLs. The plug-in and its two companion modules go there; m4a-encode and the documents go into its subfolder m4a-aac-plugin."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Plug-in folder"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Plug-in (enc_m4a.dll, enc_aac.dll, libmp4v2.dll)" SecPlugin
    SectionIn RO
    !insertmacro InstallPlugin
    !insertmacro InstallDocuments
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "m4a-encode (the command-line encoder)" SecEncode
    !insertmacro InstallEncoder
SectionEnd

Section "-size"
    ; The kilobytes of each part (its staged files, from the generated file list).
    IntOp $0 ${PLUGIN_KB} + ${DOCUMENTS_KB}
    ${If} ${SectionIsSelected} ${SecEncode}
        IntOp $0 $0 + ${ENCODER_KB}
    ${EndIf}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only our files, each by name: the plug-in folder belongs to the host and its other plug-ins,
; so it goes only if nothing else is left in it.
Section "Uninstall"
    !insertmacro UninstallEncoder
    !insertmacro UninstallDocuments
    !insertmacro UninstallPlugin
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR\m4a-aac-plugin\m4a-encode"
    RMDir "$INSTDIR\m4a-aac-plugin"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; Started from the plug-in folder, the uninstaller runs as a copy of itself in the temporary
    ; folder, which NSIS deletes at the next restart; its folder goes then too.
    ${If} $EXEDIR != $INSTDIR
        RMDir /REBOOTOK "$EXEDIR"
    ${EndIf}
SectionEnd
