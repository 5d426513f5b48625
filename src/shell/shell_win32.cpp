// Implements shell.h on Windows: the hidden main window, its tray icon and
// menu, the listening socket whose events arrive as window messages, the
// reap and nonce timers, suspend, and the message loop.
#include "shell/shell.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "http/digest.h"
#include "platform/diagnostic_output.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "settings/dialog.h"
#include "settings/resource_ids.h"
#include "settings/settings.h"
#include "shell/acceptor.h"
#include "shell/instance.h"
#include "shell/lifecycle.h"
#include "shell/publish.h"
#include "shell/worker_pool.h"

// ---- Window messages and timers ----

static const UINT trayCallbackMessage = WM_USER + 0x1000;  // 0x1400
static const UINT showTrayMenuMessage = WM_USER + 0x1001;  // 0x1401
static const UINT listenerMessage = WM_USER + 0x1234;      // 0x1634
// Posted to itself: says that the stored password does not open, once the
// listener is up (a message box during WM_CREATE would hold the start-up).
static const UINT unusablePasswordMessage = WM_USER + 0x1002;  // 0x1402
// Posted the same way: HTTPSPORT is set, but this program has no TLS.
static const UINT httpsMissingMessage = WM_USER + 0x1003;  // 0x1403
static const UINT_PTR reapTimer = 1;
static const UINT_PTR nonceTimer = 2;
static const UINT reapIntervalMs = 5000;
static const UINT nonceIntervalMs = 600000;
// The icon's id in the notification area: FFFFFA8D as a 32-bit value.
static const UINT trayIconId = static_cast<UINT>(-1395);
static const int trayAttempts = 1000;

// ---- Shell state, owned by the main thread ----

static HINSTANCE programInstance = nullptr;
static HMENU trayMenu = nullptr;
static SocketHandle listener = invalidSocket;
static UINT taskbarCreatedMessage = 0;  // 0 until registered

// ---- Tray icon ----

static void fillTrayRecord(HWND window, NOTIFYICONDATAA* record) {
    ZeroMemory(record, sizeof *record);
    record->cbSize = sizeof *record;
    record->hWnd = window;
    record->uID = trayIconId;
    record->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record->uCallbackMessage = trayCallbackMessage;
    // The tip is the window-class name, at most 64 characters of it.
    lstrcpynA(record->szTip, windowClassName, 65);
}

// Adds the icon, or modifies it when the notification area already has it.
// The notification area may not be up yet at log-on, hence the retries.
static void addTrayIcon(HWND window) {
    NOTIFYICONDATAA record;
    fillTrayRecord(window, &record);
    record.hIcon = LoadIconA(programInstance, MAKEINTRESOURCEA(IDI_TRAY_ICON));
    for (int attempt = 0; attempt < trayAttempts; ++attempt) {
        if (Shell_NotifyIconA(NIM_ADD, &record)) break;
        Sleep(100);
        if (Shell_NotifyIconA(NIM_MODIFY, &record)) break;
    }
    // The notification area keeps its own copy of the icon.
    if (record.hIcon) DestroyIcon(record.hIcon);
}

static void deleteTrayIcon(HWND window) {
    NOTIFYICONDATAA record;
    fillTrayRecord(window, &record);
    Shell_NotifyIconA(NIM_DELETE, &record);
}

// Shows the tray menu at the cursor, opening upwards in the screen's lower half.
static void showTrayMenu(HWND window) {
    int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    POINT cursor;
    GetCursorPos(&cursor);
    UINT flags = TPM_LEFTALIGN;
    flags |= cursor.y >= screenHeight / 2 ? TPM_BOTTOMALIGN : TPM_TOPALIGN;
    TrackPopupMenu(trayMenu, flags, cursor.x, cursor.y, 0, window, nullptr);
    // Lets the menu close when the user clicks elsewhere next time.
    PostMessageA(window, WM_NULL, 0, 0);
}

// ---- Listener ----

// Creates, binds and registers the listening socket; -1 on any failure.
static SocketHandle openListener(HWND window) {
    RemoteSettings settings = settingsCopy();
    SocketHandle socket = netOpenListener(static_cast<uint16_t>(settings.httpPort & 0xFFFF), 40);
    if (socket == invalidSocket) return invalidSocket;
    if (WSAAsyncSelect(static_cast<SOCKET>(socket), window, listenerMessage, FD_ACCEPT) != 0) {
        netClose(socket);
        return invalidSocket;
    }
    return socket;
}

static void onListenerEvent(HWND window, WPARAM wParam, LPARAM lParam) {
    if (WSAGETSELECTERROR(lParam) != 0) {
        diagnosticPrintf("sock error(%d)\n", static_cast<int>(lParam));
        return;
    }
    if (WSAGETSELECTEVENT(lParam) != FD_ACCEPT || listener == invalidSocket ||
        static_cast<SOCKET>(wParam) != static_cast<SOCKET>(listener)) {
        return;
    }
    if (!acceptConnection(listener)) return;
    // The nonce is renewed once ten minutes pass without a new connection.
    KillTimer(window, nonceTimer);
    SetTimer(window, nonceTimer, nonceIntervalMs, nullptr);
}

// ---- Window procedure ----

// Loads and publishes (lifecycle.h), then says when the stored password
// did not open.
static bool loadAndPublish(HWND window) {
    bool loaded = loadAndPublishSettings();
    if (loaded && storedPasswordUnusable()) PostMessageA(window, unusablePasswordMessage, 0, 0);
    return loaded;
}

// WM_CREATE: tray icon, worker pool, settings (or the dialog), listener.
// Returns false when the window has been destroyed in the course of it.
static bool createShell(HWND window) {
    taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");
    addTrayIcon(window);
    startShell();
    bool loaded = loadAndPublish(window);
    if (!loaded) {
        publishSettings();
        // No settings file: the user must confirm settings before we listen.
        if (showSettingsDialog(instanceIndex) == 0) {
            DestroyWindow(window);
            return false;
        }
        publishSettings();
    }
    listener = openListener(window);
    if (listener == invalidSocket) {
        MessageBoxW(window, L"待ち受けポートが準備できませんでした", L"エラー", MB_OK | MB_ICONERROR);
        DestroyWindow(window);
        return false;
    }
    SetTimer(window, reapTimer, reapIntervalMs, nullptr);
    if (settingsCopy().httpsPort != 0 && !tlsBuiltIn()) PostMessageA(window, httpsMissingMessage, 0, 0);
    return true;
}

static void destroyShell(HWND window) {
    KillTimer(window, reapTimer);
    KillTimer(window, nonceTimer);
    deleteTrayIcon(window);
    if (listener != invalidSocket) {
        netClose(listener);
        listener = invalidSocket;
    }
    stopShell();
    PostQuitMessage(0);
}

static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (taskbarCreatedMessage != 0 && message == taskbarCreatedMessage) {
        // Explorer restarted: its new notification area has no icon of ours.
        deleteTrayIcon(window);
        addTrayIcon(window);
        return 0;
    }
    switch (message) {
    case WM_CREATE:
        createShell(window);
        return 0;
    case WM_DESTROY:
        destroyShell(window);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_SETTINGS) {
            if (showSettingsDialog(instanceIndex)) publishSettings();
        } else if (LOWORD(wParam) == IDM_EXIT) {
            DestroyWindow(window);
        }
        return 0;
    case WM_TIMER:
        if (wParam == reapTimer) {
            reapWorkers();
        } else if (wParam == nonceTimer) {
            KillTimer(window, nonceTimer);
            renewNonce();
        }
        return 0;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND) suspendShell();
        return 0;
    case trayCallbackMessage:
        if (static_cast<UINT>(wParam) == trayIconId && (lParam == WM_LBUTTONDOWN || lParam == WM_RBUTTONDOWN)) {
            PostMessageA(window, showTrayMenuMessage, 0, 0);
        }
        return 0;
    case showTrayMenuMessage:
        // The menu closes properly only when its owner is in the foreground.
        SetForegroundWindow(window);
        showTrayMenu(window);
        return 0;
    case listenerMessage:
        onListenerEvent(window, wParam, lParam);
        return 0;
    case unusablePasswordMessage:
        // Requests are served meanwhile: the box runs a message loop of its own.
        MessageBoxW(window,
                    L"保存されているパスワードを復号できません。すべての要求を拒否します。\n"
                    L"トレイメニューの「設定」でパスワードを設定し直して下さい。",
                    L"エラー", MB_OK | MB_ICONERROR);
        return 0;
    case httpsMissingMessage:
        // HTTP is served meanwhile, as without the setting.
        MessageBoxW(window,
                    L"このプログラムには HTTPS が組み込まれていません。HTTPSPORT は使われず、HTTP だけで待ち受けます。\n"
                    L"HTTPS で接続するには、前段に HTTPS の中継 (リバースプロキシなど) を置いて下さい。",
                    L"エラー", MB_OK | MB_ICONERROR);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// ---- Program ----

int runShell(int, char**) {
    programInstance = GetModuleHandleA(nullptr);
    if (!netStartup()) {
        MessageBoxW(nullptr, L"WinSock2ライブラリを初期化できません", L"エラー", MB_OK | MB_ICONERROR);
        return 0;
    }
    if (!cryptoStartup() || !renewNonce()) {
        // Without random bytes there is no nonce worth the name; a server
        // that challenged with a fixed one would be open to replays.
        MessageBoxW(nullptr, L"暗号化ライブラリを初期化できません", L"エラー", MB_OK | MB_ICONERROR);
        cryptoCleanup();
        netCleanup();
        return 1;
    }
    parseInstanceIndex(GetCommandLineA());

    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = programInstance;
    windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.lpszMenuName = MAKEINTRESOURCEA(IDR_TRAY_MENU);
    windowClass.lpszClassName = windowClassName;
    if (!RegisterClassA(&windowClass)) {
        cryptoCleanup();
        netCleanup();
        return 0;
    }

    // The y value SW_MINIMIZE is the initial show command to the window manager.
    HWND window = CreateWindowExA(WS_EX_CONTROLPARENT, windowClassName, windowTitle,
                                  WS_MINIMIZE | WS_CLIPSIBLINGS | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                                  SW_MINIMIZE, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, programInstance,
                                  nullptr);
    if (!window) {
        // Destroyed during its creation (settings dialog cancelled, no
        // listener) or never made: the program ends with code 0.
        cryptoCleanup();
        netCleanup();
        return 0;
    }
    HMENU menu = GetMenu(window);
    trayMenu = GetSubMenu(menu, 0);
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);

    MSG message;
    int code = 0;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageA(window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    code = static_cast<int>(message.wParam);
    // The window took its menu with it; this only covers a menu left over.
    if (IsMenu(menu)) DestroyMenu(menu);
    cryptoCleanup();
    netCleanup();
    return code;
}
