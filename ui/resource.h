// The window's resource ids. Read by the C++ sources, by the Windows
// resource compiler and by the description of the dialogs
// (ui/dialog_description.json), so plain #defines only.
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

// The About box's text, and its OK button: the dialog manager's own OK, so
// that Enter and Esc end the box through it.
#define IDC_ABOUT_TEXT 1001
#define IDC_ABOUT_OK 1

// The system menu's About entry; the low four bits of a system command are
// the system's own.
#define IDM_ABOUT_COMMAND 0x0010
