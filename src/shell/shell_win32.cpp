// Implements shell.h on Windows: the hidden main window, its tray icon and
// menu, the listening socket whose events arrive as window messages, the
// reap and nonce timers, suspend, and the message loop.
#include "shell/shell.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "http/digest.h"
#include "platform/diagnostic_output.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "settings/dialog.h"
#include "settings/resource_ids.h"
#include "settings/settings.h"
#include "shell/acceptor.h"
#include "shell/https.h"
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
// Posted the same way: HTTPS was asked for and did not start (httpsProblem).
static const UINT httpsProblemMessage = WM_USER + 0x1003;  // 0x1403
// Posted the same way: the settings file has entries that were ignored or cut.
static const UINT settingsWarningsMessage = WM_USER + 0x1004;  // 0x1404
// Sent by a start of the same instance that could not open its port:
// answered with the port this copy listens on, so that the other one can
// say that this copy holds it and offer it before it ends.
static const UINT portQueryMessage = WM_USER + 0x1006;  // 0x1406
// Posted once the listener is up: the content folder has no index.html.
static const UINT contentMissingMessage = WM_USER + 0x1005;  // 0x1405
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
static TextBuffer settingsWarnings = {nullptr, 0, 0, false};  // what settingsWarningsMessage shows (UTF-8)
// What went wrong with HTTPS at the last start or save, as said on
// standard error; shown in a box, for a tray program has no console.
static char httpsProblem[1024];
// How a Windows user tries HTTPS again, at the end of its messages.
static const char httpsRetry[] = "Correct them and save the settings again (tray menu).";
static unsigned portInUse = 0;           // the listener's port, 0 before it opens
static bool menuOpen = false;            // the tray menu's modal loop is running
static bool shellClosed = false;         // the window is gone: the loop must end
// After a first setup, the address to open from a phone is shown once the
// listener is up.
static bool firstSetupDone = false;

// ---- Texts ----

static void openInBrowser(unsigned port) {
    wchar_t address[64];
    swprintf(address, 64, L"http://127.0.0.1:%u/", port);
    ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

static void wideClassName(wchar_t* out, int size) {
    if (MultiByteToWideChar(CP_ACP, 0, windowClassName, -1, out, size) <= 0) out[0] = L'\0';
}

// ---- Tray icon ----

static void fillTrayRecord(HWND window, NOTIFYICONDATAW* record) {
    ZeroMemory(record, sizeof *record);
    record->cbSize = sizeof *record;
    record->hWnd = window;
    record->uID = trayIconId;
    record->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record->uCallbackMessage = trayCallbackMessage;
    // The window-class name, and once the listener is up the port, which
    // is what a user looks for to type the address.
    wchar_t name[16];
    wideClassName(name, 16);
    if (portInUse != 0) {
        swprintf(record->szTip, 128, L"%ls（ポート %u）", name, portInUse);
    } else {
        swprintf(record->szTip, 128, L"%ls", name);
    }
}

// Adds the icon, or modifies it when the notification area already has it.
// The notification area may not be up yet at log-on, hence the retries.
static void addTrayIcon(HWND window) {
    NOTIFYICONDATAW record;
    fillTrayRecord(window, &record);
    // The small size, drawn for it, rather than the large one scaled down.
    record.hIcon = static_cast<HICON>(LoadImageW(programInstance, MAKEINTRESOURCEW(IDI_TRAY_ICON), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    for (int attempt = 0; attempt < trayAttempts; ++attempt) {
        if (Shell_NotifyIconW(NIM_ADD, &record)) break;
        Sleep(100);
        if (Shell_NotifyIconW(NIM_MODIFY, &record)) break;
    }
    // The notification area keeps its own copy of the icon.
    if (record.hIcon) DestroyIcon(record.hIcon);
}

static void deleteTrayIcon(HWND window) {
    NOTIFYICONDATAW record;
    fillTrayRecord(window, &record);
    Shell_NotifyIconW(NIM_DELETE, &record);
}

// The tip again, with the port once it is known.
static void updateTrayTip(HWND window) {
    NOTIFYICONDATAW record;
    fillTrayRecord(window, &record);
    record.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &record);
}

// A balloon from the tray icon: says something without holding anything up.
static void showBalloon(HWND window, const wchar_t* title, const wchar_t* text) {
    NOTIFYICONDATAW record;
    fillTrayRecord(window, &record);
    record.uFlags = NIF_INFO;
    lstrcpynW(record.szInfoTitle, title, 64);
    lstrcpynW(record.szInfo, text, 256);
    record.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &record);
}

// Shows the tray menu at the cursor, opening upwards in the screen's lower half.
static void showTrayMenu(HWND window) {
    int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    POINT cursor;
    GetCursorPos(&cursor);
    UINT flags = TPM_LEFTALIGN;
    flags |= cursor.y >= screenHeight / 2 ? TPM_BOTTOMALIGN : TPM_TOPALIGN;
    menuOpen = true;
    TrackPopupMenu(trayMenu, flags, cursor.x, cursor.y, 0, window, nullptr);
    menuOpen = false;
    // Lets the menu close when the user clicks elsewhere next time.
    PostMessageA(window, WM_NULL, 0, 0);
    // An exit that came while the menu ran: the menu's own loop may have
    // taken the quit message, so it goes in again.
    if (shellClosed) PostQuitMessage(0);
}

// ---- Listener ----

// Creates, binds and registers the listening socket; -1 on any failure.
static SocketHandle openListener(HWND window, uint16_t port) {
    SocketHandle socket = netOpenListener(port, 40);
    if (socket == invalidSocket) return invalidSocket;
    if (WSAAsyncSelect(static_cast<SOCKET>(socket), window, listenerMessage, FD_ACCEPT) != 0) {
        netClose(socket);
        return invalidSocket;
    }
    return socket;
}

// The HTTPS listener's events come as the HTTP one's do, told apart by
// the socket. Registered once, when a start or a save has opened it.
static void registerHttpsListener(HWND window) {
    static SocketHandle registered = invalidSocket;
    SocketHandle https = httpsListener();
    if (https == invalidSocket || https == registered) return;
    if (WSAAsyncSelect(static_cast<SOCKET>(https), window, listenerMessage, FD_ACCEPT) != 0) {
        fprintf(stderr, "zentrolink: the HTTPS port's events cannot be received (error %d); HTTPS is off\n",
                WSAGetLastError());
        closeHttpsListener();
        return;
    }
    registered = https;
}

static void onListenerEvent(HWND window, WPARAM wParam, LPARAM lParam) {
    if (WSAGETSELECTERROR(lParam) != 0) {
        diagnosticPrintf("sock error(%d)\n", static_cast<int>(lParam));
        return;
    }
    if (WSAGETSELECTEVENT(lParam) != FD_ACCEPT) return;
    SocketHandle from = static_cast<SocketHandle>(wParam);
    bool plain = listener != invalidSocket && from == listener;
    bool secure = httpsListener() != invalidSocket && from == httpsListener();
    if (!plain && !secure) return;
    if (!acceptConnection(from, secure ? httpsKeys() : nullptr)) return;
    // The nonce is renewed once ten minutes pass without a new connection.
    KillTimer(window, nonceTimer);
    SetTimer(window, nonceTimer, nonceIntervalMs, nullptr);
}

// ---- HTTPS ----

// Says what went wrong with HTTPS, and what goes on meanwhile (HTTP, or
// HTTPS with the pair loaded before); requests are served while it shows.
static void showHttpsProblem(HWND window) {
    const wchar_t* heading = httpsListener() != invalidSocket
                                 ? L"新しい証明書と鍵を読み込めませんでした。HTTPS はこれまでの証明書と鍵で続けます。"
                                 : L"HTTPS を開始できませんでした。HTTP だけで待ち受けます。";
    wchar_t detail[1024];
    if (MultiByteToWideChar(CP_ACP, 0, httpsProblem, -1, detail, 1024) <= 0) detail[0] = 0;
    wchar_t text[1200];
    _snwprintf(text, 1200, L"%ls\n\n%ls", heading, detail);
    text[1199] = 0;
    MessageBoxW(window, text, L"エラー", MB_OK | MB_ICONERROR);
}

// A save from the settings dialog is this program's reload: the
// certificate and key are read again, so a renewed pair is served without
// a restart, and HTTPS comes up when a mended pair now loads.
static void saveReloadsHttps(HWND window) {
    RemoteSettings settings = settingsCopy();
    bool reloaded = reloadHttps(settings, ntohs(netLocalPort(listener)), httpsRetry, httpsProblem,
                                sizeof httpsProblem);
    wipeSecret(settings.password, sizeof settings.password);
    registerHttpsListener(window);
    if (!reloaded) showHttpsProblem(window);
}

// ---- Window procedure ----

// A message box with a UTF-8 text.
static void showTextBox(HWND owner, const char* utf8, const wchar_t* caption) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    wchar_t* text = units > 0 ? static_cast<wchar_t*>(malloc(sizeof(wchar_t) * static_cast<size_t>(units))) : nullptr;
    if (text) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text, units);
    MessageBoxW(owner, text ? text : L"?", caption, MB_OK | MB_ICONERROR);
    free(text);
}

// Loads and publishes (lifecycle.h), then says when the stored password
// did not open or entries were ignored; a refused file is said at once,
// and the start ends (false).
static bool loadAndPublish(HWND window, SettingsLoad* result) {
    SettingsReport report;
    initText(&report.refusal, nullptr);
    initText(&report.warnings, nullptr);
    *result = loadAndPublishSettings(&report);
    if (*result == settingsRefused) {
        appendText(&report.refusal, "\nZentrolink を起動しません。/ Zentrolink does not start.");
        showTextBox(window, textOf(&report.refusal), L"Zentrolink: 設定ファイル");
    } else if (report.warnings.length > 0) {
        freeText(&settingsWarnings);
        settingsWarnings = report.warnings;
        initText(&report.warnings, nullptr);
        PostMessageA(window, settingsWarningsMessage, 0, 0);
    }
    freeText(&report.refusal);
    freeText(&report.warnings);
    if (*result == settingsLoaded && storedPasswordUnusable()) PostMessageA(window, unusablePasswordMessage, 0, 0);
    return *result != settingsRefused;
}

// HTTPPORT names a port only from 1 to 65535: 0 would let the system pick
// one nobody knows (a value that is not a number reads as 0), and a larger
// one would be cut to another port.
static bool portUsable(uint32_t port) {
    return port >= 1 && port <= 65535;
}

// The settings as they are at start, before any port opens: a message box
// names what stops the start. False when it must stop.
static bool startSettingsUsable(HWND window, const RemoteSettings& settings) {
    if (portUsable(settings.httpPort)) return true;
    wchar_t text[512];
    swprintf(text, 512,
             L"設定ファイル %hs の HTTPPORT が 1 から 65535 までのポート番号ではありません (読み取った値: %u)。\n"
             L"ファイルの HTTPPORT を直してから、もう一度起動して下さい。",
             settingsFileName(instanceIndex), settings.httpPort);
    MessageBoxW(window, text, L"エラー", MB_OK | MB_ICONERROR);
    return false;
}

// Every page answers 404 when the content folder holds no index.html (the
// folder moved, or a new version was unpacked beside the old one): said
// at start and after each save, naming the folder.
static bool contentFolderMissing(const RemoteSettings& settings, wchar_t* text, size_t size) {
    char index[fullPathSize];
    if (fsJoinPath(settings.documentRoot, "index.html", index, sizeof index) > 0 && fsKindOf(index) == fileKindFile)
        return false;
    wchar_t folder[fullPathSize];
    if (MultiByteToWideChar(CP_ACP, 0, settings.documentRoot, -1, folder, fullPathSize) <= 0) folder[0] = L'\0';
    swprintf(text, size,
             L"コンテンツの場所 %ls に index.html がありません。Web の画面はどれも「404 Not Found」になります。\n"
             L"トレイメニューの「設定」で、zentrolink.exe と同じフォルダーの htdocs などを指定し直して下さい。",
             folder);
    return true;
}

// The settings dialog from the tray menu; a save is published, and a
// content folder that still lacks index.html is said in a balloon.
static void runSettingsCommand(HWND window) {
    if (!showSettingsDialog(instanceIndex, portInUse)) return;
    publishSettings();
    saveReloadsHttps(window);
    wchar_t text[768];
    if (contentFolderMissing(settingsCopy(), text, 768)) showBalloon(window, L"Zentrolink", text);
}

// Another Zentrolink of this instance that listens on `port`, or null.
// Each is asked for its port: only one that holds ours is the reason.
static HWND copyListeningOn(HWND window, uint16_t port) {
    HWND other = nullptr;
    while ((other = FindWindowExA(nullptr, other, windowClassName, nullptr)) != nullptr) {
        DWORD_PTR itsPort = 0;
        if (other != window && SendMessageTimeoutW(other, portQueryMessage, 0, 0, SMTO_ABORTIFHUNG, 3000, &itsPort) &&
            itsPort == port) {
            return other;
        }
    }
    return nullptr;
}

// The port is taken by a running copy of this instance: say so and offer
// to open that one in the browser.
static void offerRunningCopy(uint16_t port) {
    wchar_t name[16];
    wideClassName(name, 16);
    wchar_t text[256];
    swprintf(text, 256, L"%ls はすでに実行中です (ポート %u)。\nブラウザで開きますか?", name,
             static_cast<unsigned>(port));
    // Owned by no window: it is about the other copy, not this one.
    if (MessageBoxW(nullptr, text, name, MB_YESNO | MB_ICONINFORMATION) == IDYES) openInBrowser(port);
}

// The busy port: named, with what to do, and the start ends; when a copy
// of this instance holds it, that is said instead. The tray icon goes
// first so that no second icon stands beside the running copy's.
static void explainListenerFailure(HWND window, uint16_t port) {
    deleteTrayIcon(window);
    if (copyListeningOn(window, port)) {
        offerRunningCopy(port);
        return;
    }
    wchar_t text[512];
    swprintf(text, 512,
             L"待ち受けポートが準備できませんでした (ポート %u)。\n"
             L"ほかのプログラムがこのポートを使っています。そのプログラムを終了するか、"
             L"設定ファイル %hs の HTTPPORT を別の番号にして、もう一度起動して下さい。",
             static_cast<unsigned>(port), settingsFileName(instanceIndex));
    MessageBoxW(window, text, L"エラー", MB_OK | MB_ICONERROR);
}

// After the first setup: the address to open from another device on the
// same network, once.
static void showFirstAddress(HWND window) {
    wchar_t machine[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, machine, &size) || machine[0] == L'\0') {
        lstrcpynW(machine, L"このコンピューター", 256);
    }
    wchar_t text[256];
    swprintf(text, 256, L"同じネットワークのスマートフォンなどのブラウザーで http://%ls:%u/ を開いて下さい。", machine,
             portInUse);
    showBalloon(window, L"Zentrolink の準備ができました", text);
}

// WM_CREATE: tray icon, worker pool, settings (or the dialog), listener.
// Returns false when the window has been destroyed in the course of it.
static bool createShell(HWND window) {
    taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");
    addTrayIcon(window);
    startShell();
    SettingsLoad load;
    if (!loadAndPublish(window, &load)) {
        DestroyWindow(window);
        return false;
    }
    if (load != settingsLoaded) {
        publishSettings();
        // No settings file: the user must confirm settings before we listen.
        if (showSettingsDialog(instanceIndex, 0) == 0) {
            DestroyWindow(window);
            return false;
        }
        publishSettings();
        firstSetupDone = true;
    }
    RemoteSettings settings = settingsCopy();
    if (!startSettingsUsable(window, settings)) {
        DestroyWindow(window);
        return false;
    }
    uint16_t port = static_cast<uint16_t>(settings.httpPort);
    listener = openListener(window, port);
    if (listener == invalidSocket) {
        explainListenerFailure(window, port);
        DestroyWindow(window);
        return false;
    }
    portInUse = port;
    updateTrayTip(window);
    SetTimer(window, reapTimer, reapIntervalMs, nullptr);
    if (!startHttps(settings, ntohs(netLocalPort(listener)), httpsRetry, httpsProblem, sizeof httpsProblem)) {
        PostMessageA(window, httpsProblemMessage, 0, 0);
    }
    wipeSecret(settings.password, sizeof settings.password);
    registerHttpsListener(window);
    wchar_t text[768];
    if (contentFolderMissing(settings, text, 768)) {
        PostMessageA(window, contentMissingMessage, 0, 0);
    } else if (firstSetupDone) {
        showFirstAddress(window);
    }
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
    closeHttpsListener();
    stopShell();
    releaseHttpsKeys();
    shellClosed = true;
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
            runSettingsCommand(window);
        } else if (LOWORD(wParam) == IDM_OPEN_BROWSER) {
            openInBrowser(portInUse);
        } else if (LOWORD(wParam) == IDM_EXIT) {
            // The installer's exit may come while the menu is open.
            if (menuOpen) EndMenu();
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
    case settingsWarningsMessage:
        showTextBox(window, textOf(&settingsWarnings), L"Zentrolink: 設定ファイル");
        freeText(&settingsWarnings);
        return 0;
    case httpsProblemMessage:
        showHttpsProblem(window);
        return 0;
    case portQueryMessage:
        return static_cast<LRESULT>(portInUse);
    case contentMissingMessage: {
        wchar_t text[768];
        if (contentFolderMissing(settingsCopy(), text, 768)) {
            MessageBoxW(window, text, L"警告", MB_OK | MB_ICONWARNING);
        }
        if (firstSetupDone) showFirstAddress(window);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// ---- Program ----

// The message loop. The quit message ends it, and so does the window's
// end by itself: a modal loop that ran while the exit came (the tray
// menu's, under Wine) can take the quit message for itself, and an exit
// the installer asked for must end the process all the same.
static int runMessageLoop(HWND window) {
    MSG message;
    for (;;) {
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return static_cast<int>(message.wParam);
            if (IsDialogMessageA(window, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (shellClosed) return 0;
        MsgWaitForMultipleObjectsEx(0, nullptr, 1000, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

int runShell(int, char**) {
    programInstance = GetModuleHandleA(nullptr);
    threadSetEndAction(tlsThreadEnd);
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

    int code = runMessageLoop(window);
    // The window took its menu with it; this only covers a menu left over.
    if (IsMenu(menu)) DestroyMenu(menu);
    cryptoCleanup();
    netCleanup();
    return code;
}
