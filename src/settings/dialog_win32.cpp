// Implements dialog.h: the settings dialog of resource 1001, its folder
// browsers and checks, the validation of OK, and message boxes placed at the
// cursor by a one-shot hook.
//
// The dialog runs as a Unicode window so its Japanese labels show whatever
// the ANSI code page; the fields that hold settings are read and written in
// the ANSI code page, which is the settings' own encoding.
#include "settings/dialog.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>

#include "foundation/format.h"
#include "korvane/host_link.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "settings/resource_ids.h"

static HWND openDialog = nullptr;  // the dialog while it is shown
static int dialogInstance = 0;     // the instance index the dialog edits
static unsigned dialogPortInUse = 0;  // the port the program listens on, 0 for none yet
static HHOOK placementHook = nullptr;
// Characters the user-name and password fields take: past the 63 stored
// bytes whatever the script, so OK sees a value too long and says so.
static const int loginTypingLimit = 127;

// ---- Placement ----

static RECT workArea() {
    RECT area;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        area.left = 0;
        area.top = 0;
        area.right = GetSystemMetrics(SM_CXSCREEN);
        area.bottom = GetSystemMetrics(SM_CYSCREEN);
    }
    return area;
}

// Puts the dialog's top-left corner at the cursor, kept inside the work area.
static void placeDialog(HWND dialog) {
    RECT frame;
    GetWindowRect(dialog, &frame);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    POINT cursor;
    GetCursorPos(&cursor);
    RECT area = workArea();
    int x = cursor.x;
    int y = cursor.y;
    if (x + width > area.right) {
        x = area.right - width;
    } else if (x < area.left) {
        x = area.left;
    }
    if (y + height > area.bottom) {
        y = area.bottom - height;
    } else if (y < area.top) {
        y = area.top;
    }
    SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// The first activation after the hook is set is the message box: centre it
// on the cursor inside the work area, then take the hook away.
static LRESULT CALLBACK placeMessageBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code != HCBT_ACTIVATE) return CallNextHookEx(placementHook, code, wParam, lParam);
    HWND box = reinterpret_cast<HWND>(wParam);
    RECT frame;
    GetWindowRect(box, &frame);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    POINT cursor;
    GetCursorPos(&cursor);
    RECT area = workArea();
    int x = cursor.x - width / 2;
    int y = cursor.y - height / 2;
    if (x < area.left) {
        x = area.left;
    } else if (x + width > area.right) {
        x = area.right - width;
    }
    if (y < area.top) {
        y = area.top;
    } else if (y + height > area.bottom) {
        y = area.bottom - height;
    }
    SetWindowPos(box, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    UnhookWindowsHookEx(placementHook);
    placementHook = nullptr;
    return 0;
}

// A message box owned by the dialog, placed at the cursor; returns the
// button pressed.
static int showMessage(HWND dialog, const wchar_t* text, const wchar_t* caption, UINT style) {
    if (!placementHook) {
        placementHook = SetWindowsHookExW(WH_CBT, placeMessageBox, nullptr, GetCurrentThreadId());
    }
    int answer = MessageBoxW(dialog, text, caption, style);
    // Should the box never have been activated, no hook is left behind.
    if (placementHook) {
        UnhookWindowsHookEx(placementHook);
        placementHook = nullptr;
    }
    return answer;
}

static void showError(HWND dialog, const wchar_t* text, int focusId) {
    showMessage(dialog, text, L"エラー", MB_OK | MB_ICONERROR);
    SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, focusId)), TRUE);
}

// ---- Folder browsers ----

// Selects the starting folder (UTF-16) once the browser is up.
static int CALLBACK browserCallback(HWND browser, UINT message, LPARAM, LPARAM start) {
    if (message == BFFM_INITIALIZED && start) SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, start);
    return 0;
}

// Lets the user pick a file-system folder, starting at `start`; its full
// path goes into `out` (fullPathSize bytes). False when cancelled or when
// the choice has no file-system path.
static bool browseFolder(HWND dialog, const wchar_t* title, const char* start, char* out) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    wchar_t displayName[MAX_PATH];
    BROWSEINFOW info;
    ZeroMemory(&info, sizeof info);
    info.hwndOwner = dialog;
    info.pszDisplayName = displayName;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
    // The starting folder goes to the browser in UTF-16, as it keeps paths.
    wchar_t wideStart[MAX_PATH];
    bool hasStart = start[0] && MultiByteToWideChar(CP_ACP, 0, start, -1, wideStart, MAX_PATH) > 0;
    info.lpfn = browserCallback;
    info.lParam = hasStart ? reinterpret_cast<LPARAM>(wideStart) : 0;
    LPITEMIDLIST chosen = SHBrowseForFolderW(&info);
    bool ok = false;
    if (chosen) {
        char path[MAX_PATH];
        ok = SHGetPathFromIDListA(chosen, path) && fsFullPath(path, out, fullPathSize) > 0;
        CoTaskMemFree(chosen);
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return ok;
}

static bool canOpenForReading(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

static bool holdsIndexPage(const char* folder) {
    char index[fullPathSize];
    return fsJoinPath(folder, "index.html", index, sizeof index) > 0 && canOpenForReading(index);
}

// The front end that came with the program: htdocs beside zentrolink.exe.
// False when the program's folder is not known.
static bool programContentFolder(char* out, int size) {
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    char* slash = strrchr(program, '\\');
    if (!slash) return false;
    *slash = '\0';
    return fsJoinPath(program, "htdocs", out, size) > 0;
}

static void browseContentFolder(HWND dialog) {
    char folder[fullPathSize];
    RemoteSettings settings = settingsCopy();
    if (!browseFolder(dialog, L"コンテンツの場所", settings.documentRoot, folder)) return;
    if (!holdsIndexPage(folder)) {
        showError(dialog, L"指定したパスにWEBコンテンツが見つかりません", IDC_CONTENT_BROWSE);
        return;
    }
    SetDlgItemTextA(dialog, IDC_CONTENT_FOLDER, folder);
}

static void browseHostFolder(HWND dialog) {
    char folder[fullPathSize];
    RemoteSettings settings = settingsCopy();
    if (!browseFolder(dialog, L"Korvaneの場所", settings.hostFolder, folder)) return;
    char database[fullPathSize];
    char channels[fullPathSize];
    if (hostFilePath(folder, dialogInstance, hostDatabaseFile, database, sizeof database) == 0 ||
        fsKindOf(database) != fileKindFile) {
        showError(dialog, L"指定したパスにデータベースファイルが見つかりません", IDC_HOST_BROWSE);
        return;
    }
    if (hostFilePath(folder, dialogInstance, hostChannelFile, channels, sizeof channels) == 0 ||
        !canOpenForReading(channels)) {
        showError(dialog, L"指定したパスにチャンネル情報ファイルが見つかりません", IDC_HOST_BROWSE);
        return;
    }
    SetDlgItemTextA(dialog, IDC_HOST_FOLDER, folder);
}

// ---- Opening and OK ----

static void initDialog(HWND dialog) {
    if (dialogInstance > 0) {
        wchar_t caption[64];
        wchar_t extended[64];
        GetWindowTextW(dialog, caption, 64);
        swprintf(extended, 64, L"%ls(%u)", caption, static_cast<unsigned>(dialogInstance) + 1);
        SetWindowTextW(dialog, extended);
    }
    placeDialog(dialog);
    RemoteSettings settings = settingsCopy();
    SetDlgItemInt(dialog, IDC_PORT, settings.httpPort, FALSE);
    // A folder moved or unpacked anew leaves the stored content folder
    // behind: the front end that came with this program is offered instead.
    char ownContent[fullPathSize];
    if (!holdsIndexPage(settings.documentRoot) && programContentFolder(ownContent, sizeof ownContent) &&
        holdsIndexPage(ownContent)) {
        SetDlgItemTextA(dialog, IDC_CONTENT_FOLDER, ownContent);
    } else {
        SetDlgItemTextA(dialog, IDC_CONTENT_FOLDER, settings.documentRoot);
    }
    SetDlgItemTextA(dialog, IDC_HOST_FOLDER, settings.hostFolder);
    // The stored values are 63 bytes at most, which a Japanese text passes
    // at 32 characters: more may be typed, so that OK refuses it instead
    // of the field cutting it short unseen.
    SendDlgItemMessageW(dialog, IDC_USER_NAME, EM_LIMITTEXT, loginTypingLimit, 0);
    SendDlgItemMessageW(dialog, IDC_PASSWORD, EM_LIMITTEXT, loginTypingLimit, 0);
    SendDlgItemMessageW(dialog, IDC_PASSWORD_AGAIN, EM_LIMITTEXT, loginTypingLimit, 0);
    SetDlgItemTextA(dialog, IDC_USER_NAME, settings.userName);
    SetDlgItemTextA(dialog, IDC_PASSWORD, settings.password);
    SetDlgItemTextA(dialog, IDC_PASSWORD_AGAIN, settings.password);
    wipeSecret(settings.password, sizeof settings.password);
}

// Validates in the fixed order, stopping at the first error; on success
// stores the values, writes the settings file and returns true.
static bool acceptDialog(HWND dialog) {
    BOOL translated = FALSE;
    UINT port = GetDlgItemInt(dialog, IDC_PORT, &translated, FALSE);
    // A port is 16 bits: a larger number would be cut to another port.
    if (!translated || port < 1 || port > 65535) {
        showError(dialog, L"1 から 65535 までの数値を入力して下さい", IDC_PORT);
        return false;
    }
    RemoteSettings settings = settingsCopy();
    // Read at their typing limit, so that a value too long is seen whole.
    char userName[loginTypingLimit * 2 + 1];
    char password[loginTypingLimit * 2 + 1];
    char passwordAgain[loginTypingLimit * 2 + 1];
    char hostFolder[fullPathSize];
    char contentFolder[fullPathSize];
    GetDlgItemTextA(dialog, IDC_USER_NAME, userName, sizeof userName);
    if (!userName[0]) {
        showError(dialog, L"ユーザー名を入力して下さい", IDC_USER_NAME);
        return false;
    }
    if (strlen(userName) >= sizeof settings.userName) {
        showError(dialog, L"ユーザー名は 63 バイトまでです (日本語ではおよそ 31 文字)", IDC_USER_NAME);
        return false;
    }
    GetDlgItemTextA(dialog, IDC_PASSWORD, password, sizeof password);
    GetDlgItemTextA(dialog, IDC_PASSWORD_AGAIN, passwordAgain, sizeof passwordAgain);
    bool ok = false;
    if (!password[0] || !passwordAgain[0]) {
        showError(dialog, L"パスワードを入力して下さい", password[0] ? IDC_PASSWORD_AGAIN : IDC_PASSWORD);
    } else if (strlen(password) >= sizeof settings.password) {
        showError(dialog, L"パスワードは 63 バイトまでです (日本語ではおよそ 31 文字)", IDC_PASSWORD);
    } else if (strcmp(password, passwordAgain) != 0) {
        showError(dialog, L"パスワードが一致しません", IDC_PASSWORD_AGAIN);
    } else if (GetDlgItemTextA(dialog, IDC_HOST_FOLDER, hostFolder, sizeof hostFolder) == 0) {
        showError(dialog, L"Korvaneの場所を指定して下さい", IDC_HOST_BROWSE);
    } else {
        ok = true;
    }
    char fullContent[fullPathSize];
    fullContent[0] = '\0';
    if (ok) {
        GetDlgItemTextA(dialog, IDC_CONTENT_FOLDER, contentFolder, sizeof contentFolder);
        if (fsFullPath(contentFolder, fullContent, sizeof fullContent) == 0) fullContent[0] = '\0';
        // Saved without index.html, every page would answer 404 without a word.
        if (!holdsIndexPage(fullContent)) {
            wchar_t folder[fullPathSize];
            if (MultiByteToWideChar(CP_ACP, 0, fullContent, -1, folder, fullPathSize) <= 0) folder[0] = L'\0';
            wchar_t text[fullPathSize + 160];
            swprintf(text, fullPathSize + 160,
                     L"コンテンツの場所 %ls に index.html がありません。このままでは Web の画面が表示されません。\n"
                     L"このまま保存しますか?",
                     folder);
            if (showMessage(dialog, text, L"警告", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
                SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDC_CONTENT_BROWSE)),
                             TRUE);
                ok = false;
            }
        }
    }
    if (ok) {
        // Only a port other than the one in use needs the restart; before
        // the first start nothing listens yet.
        if (dialogPortInUse != 0 && port != dialogPortInUse) {
            showMessage(dialog, L"ポート番号を変更した場合はZentrolinkを再起動して下さい", L"警告",
                        MB_OK | MB_ICONWARNING);
        }
        settings.httpPort = port;
        memcpy(settings.userName, userName, strlen(userName) + 1);
        memcpy(settings.password, password, strlen(password) + 1);
        if (fullContent[0]) memcpy(settings.documentRoot, fullContent, sizeof fullContent);
        // Written first and stored only once written: a save that fails
        // keeps the dialog open with nothing changed, and says so.
        HostPaths paths = hostPathsCopy();
        if (!deriveHostFolder(hostFolder, dialogInstance, &settings, &paths)) {
            showError(dialog, L"Korvaneの場所を指定して下さい", IDC_HOST_BROWSE);
            ok = false;
        } else if (!saveSettings(&settings, dialogInstance)) {
            showError(dialog, L"設定ファイルに書き込めませんでした。設定は保存されていません。", IDOK);
            ok = false;
        } else {
            storeSettings(&settings, &paths);
        }
    }
    wipeSecret(password, sizeof password);
    wipeSecret(passwordAgain, sizeof passwordAgain);
    wipeSecret(settings.password, sizeof settings.password);
    return ok;
}

static INT_PTR CALLBACK dialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        openDialog = dialog;
        initDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            if (acceptDialog(dialog)) EndDialog(dialog, 1);
            return TRUE;
        case IDCANCEL:  // also the close box
            EndDialog(dialog, 0);
            return TRUE;
        case IDC_CONTENT_BROWSE:
            browseContentFolder(dialog);
            return TRUE;
        case IDC_HOST_BROWSE:
            browseHostFolder(dialog);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        openDialog = nullptr;
        return FALSE;
    }
    return FALSE;
}

int showSettingsDialog(int instanceIndex, unsigned portInUse) {
    // The tray menu stays usable while the dialog is up; a second settings
    // command raises the open dialog rather than stacking another one.
    if (openDialog) {
        SetForegroundWindow(openDialog);
        return 0;
    }
    dialogInstance = instanceIndex;
    dialogPortInUse = portInUse;
    INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_SETTINGS), nullptr,
                                     dialogProcedure, 0);
    return result == 1 ? 1 : 0;
}
