// The window's resource ids. Read both by the C++ sources and by the Windows
// resource compiler, so plain #defines only.
#pragma once

#define IDD_ABOUT_DIALOG 100
#define IDS_ABOUT_MENU 101
#define IDD_UPDATE_DIALOG 102
#define IDI_APP_ICON 128

#define IDC_UPDATE_BUTTON 1000
#define IDC_DEVICE_VERSION_EDIT 1008
#define IDC_FILE_VERSION_EDIT 1010
#define IDC_DEVICE_EDIT 1014
#define IDC_UPDATE_PROGRESS 1017

// The system menu's About entry; the low four bits of a system command are
// the system's own.
#define IDM_ABOUT_COMMAND 0x0010
