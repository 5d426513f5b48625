// Resource and control ids shared by the resource script and the Win32
// shell and dialog code. Here rather than in shell/ because the settings
// dialog needs them and may not look upward. Plain macros, since the
// resource compiler reads this file too.
#pragma once

#define IDI_TRAY_ICON 103
#define IDR_TRAY_MENU 104
#define IDM_SETTINGS 105
#define IDM_EXIT 106
#define IDM_OPEN_BROWSER 107

#define IDD_SETTINGS 1001
#define IDC_PORT 1000
#define IDC_CONTENT_FOLDER 1002
#define IDC_CONTENT_BROWSE 1003
#define IDC_HOST_FOLDER 1004
#define IDC_HOST_BROWSE 1005
#define IDC_USER_NAME 1006
#define IDC_PASSWORD 1008
#define IDC_PASSWORD_AGAIN 1009
