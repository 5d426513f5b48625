// Desktop test driver: works the running zentrolink.exe the way a person
// would, through its window, tray callback, menu, dialog and message boxes,
// and prints what it finds. One command per run:
//
//   find CLASS                   the main window: pid, title
//   tray CLASS MOUSEMESSAGE      the tray icon's callback with a mouse message
//   menu CLASS [KEY]             waits for the popup menu of that program,
//                                prints its commands, then closes it with
//                                Escape or chooses the command of mnemonic KEY
//                                ("esc": Escape from the keyboard; "keep":
//                                leaves it open)
//   command CLASS ID             WM_COMMAND with ID to the main window
//   send CLASS ID                the same, sent and waited for (up to 5 s)
//                                as the installer sends its exit command
//   dialog CLASS                 waits for the settings dialog; prints its
//                                caption, placement and field texts
//   set CLASS ID HEXTEXT         puts a text (UTF-8 in hex) into a field
//   click CLASS ID               presses a dialog button (posted)
//   message CLASS [ANSWER]       waits for a message box of the dialog,
//                                prints caption, text, icon and placement,
//                                answers it (OK, or button ANSWER: 6 yes,
//                                7 no, 0 leaves it open) and prints the
//                                focused control
//   browse CLASS ID              presses a browse button, waits for the
//                                folder browser, prints its labels and
//                                accepts the folder it starts at
//   gone CLASS                   waits for the dialog to close
//   notice CLASS [ANSWER]        waits for a message box of the main window,
//                                prints caption and text, and answers it
//   lonebox HEXTEXT              waits for a message box without an owner
//                                (no main window yet) whose text holds the
//                                UTF-8 text, prints caption and text, answers it
//   box CAPTION [ANSWER]         the same for a message box without owner
//                                titled CAPTION, of any program (one that
//                                has no main window: a second start)
//   tip CLASS                    points at the tray icon and prints the tip
//                                the notification area shows
//   balloon CLASS                waits for a balloon of the notification
//                                area and prints its title and text
//   resources CLASS              prints the program file's application
//                                manifest and the sizes of its icon
//   button CAPTION ID            presses button ID of the window without
//                                owner whose caption begins with CAPTION
//                                (an installer's Next), then prints the
//                                window's placement
//   record FILE TEXT             writes TEXT into FILE: a stand-in browser,
//                                registered for http, that notes what it
//                                was asked to open
//   cursor CLASS X Y             moves the mouse cursor
//   rightclick CLASS X Y         a right click there from the mouse, as a
//                                person makes it (on a taskbar's tray icon)
//   power CLASS EVENT            WM_POWERBROADCAST with EVENT (4: suspend),
//                                sent, so it returns once it was handled
//
// Output lines are "key=value"; texts are UTF-8 in hex so no console code
// page stands between us and the test. Exit code 0 on success, 1 when what
// was waited for did not come (within 30 s or ZL_DRIVER_WAIT_MS), 2 on bad arguments.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// How long a wait may last (Wine on a crowded machine can take many seconds
// to show a window); ZL_DRIVER_WAIT_MS shortens it for checks that
// something does not appear.
static DWORD waitLimitMs = 30000;

static void printLine(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "\n", 1, &written, nullptr);
}

// "key=" and the UTF-8 bytes of `text` in hex.
static void printText(const char* key, const wchar_t* text) {
    char utf8[4096];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 0) bytes = 1;
    static char line[8300];
    int at = snprintf(line, sizeof line, "%s=", key);
    for (int i = 0; i < bytes - 1 && at < static_cast<int>(sizeof line) - 3; ++i) {
        at += snprintf(line + at, sizeof line - at, "%02x", static_cast<unsigned char>(utf8[i]));
    }
    printLine(line);
}

static void printNumber(const char* key, long long value) {
    char line[128];
    snprintf(line, sizeof line, "%s=%lld", key, value);
    printLine(line);
}

static bool fromHex(const char* hex, wchar_t* out, int size) {
    char bytes[2048];
    size_t digits = strlen(hex);
    if (digits % 2 || digits / 2 >= sizeof bytes) return false;
    for (size_t i = 0; i < digits / 2; ++i) {
        unsigned value = 0;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) return false;
        bytes[i] = static_cast<char>(value);
    }
    bytes[digits / 2] = '\0';
    return MultiByteToWideChar(CP_UTF8, 0, bytes, -1, out, size) > 0;
}

static HWND mainWindow(const char* className) {
    return FindWindowExA(nullptr, nullptr, className, nullptr);
}

static DWORD processOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// ---- Finding windows of the program ----

struct Search {
    DWORD pid;          // windows of this process
    const wchar_t* className;
    HWND owner;         // required owner (null: must have none)
    bool anyOwner;      // ignore the owner
    HWND found;
};

static BOOL CALLBACK matchWindow(HWND window, LPARAM parameter) {
    Search* search = reinterpret_cast<Search*>(parameter);
    if (processOf(window) != search->pid || !IsWindowVisible(window)) return TRUE;
    wchar_t className[64];
    GetClassNameW(window, className, 64);
    if (wcscmp(className, search->className) != 0) return TRUE;
    if (!search->anyOwner && GetWindow(window, GW_OWNER) != search->owner) return TRUE;
    search->found = window;
    return FALSE;
}

static HWND waitFor(DWORD pid, const wchar_t* className, HWND owner, bool anyOwner) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < waitLimitMs) {
        Search search = {pid, className, owner, anyOwner, nullptr};
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(50);
    }
    return nullptr;
}

static HWND settingsDialog(HWND main) {
    return waitFor(processOf(main), L"#32770", nullptr, false);
}

static void controlText(HWND control, wchar_t* out, int size) {
    out[0] = L'\0';
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, size, reinterpret_cast<LPARAM>(out), SMTO_ABORTIFHUNG, 2000,
                        &copied);
}

static void printPlacement(HWND window) {
    RECT frame;
    GetWindowRect(window, &frame);
    char line[160];
    snprintf(line, sizeof line, "rect=%ld,%ld,%ld,%ld", frame.left, frame.top, frame.right, frame.bottom);
    printLine(line);
    RECT area;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    snprintf(line, sizeof line, "workarea=%ld,%ld,%ld,%ld", area.left, area.top, area.right, area.bottom);
    printLine(line);
    POINT cursor;
    GetCursorPos(&cursor);
    snprintf(line, sizeof line, "cursor=%ld,%ld", cursor.x, cursor.y);
    printLine(line);
}

// ---- Commands ----

static int commandFind(HWND main) {
    wchar_t title[256];
    GetWindowTextW(main, title, 256);
    printNumber("pid", processOf(main));
    printText("title", title);
    printNumber("visible", IsWindowVisible(main) ? 1 : 0);
    return 0;
}

// The program file of the window's process, loaded for its resources only;
// null when it cannot be found. The caller frees it.
static HMODULE loadProgramFile(HWND main) {
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processOf(main));
    bool ok = process && QueryFullProcessImageNameW(process, 0, path, &size);
    if (process) CloseHandle(process);
    return ok ? LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE) : nullptr;
}

// Prints the commands of menu resource 104 as the program file holds them:
// the system does not let another process read a live menu's items.
static void printMenuResource(HWND main) {
    HMODULE module = loadProgramFile(main);
    HMENU menu = module ? LoadMenuW(module, MAKEINTRESOURCEW(104)) : nullptr;
    HMENU popup = menu ? GetSubMenu(menu, 0) : nullptr;
    int count = popup ? GetMenuItemCount(popup) : -1;
    printNumber("count", count);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256];
        GetMenuStringW(popup, i, text, 256, MF_BYPOSITION);
        printNumber("id", static_cast<long long>(GetMenuItemID(popup, i)));
        printText("text", text);
    }
    if (menu) DestroyMenu(menu);
    if (module) FreeLibrary(module);
}

// Waits for the program's popup menu, prints the commands it was made from,
// then ends it: with the mnemonic `key` when given (choosing that command),
// otherwise with Escape.
static int commandMenu(HWND main, const char* key) {
    HWND menuWindow = waitFor(processOf(main), L"#32768", nullptr, true);
    if (!menuWindow) return 1;
    printLine("menu=1");
    printPlacement(menuWindow);
    printMenuResource(main);
    // The menu loop of the program's thread reads these from its queue.
    if (key && !strcmp(key, "esc")) {
        // Escape from the keyboard, as a person presses it: it goes to the
        // thread that has the focus, not to the menu window.
        INPUT press[2];
        ZeroMemory(press, sizeof press);
        press[0].type = press[1].type = INPUT_KEYBOARD;
        press[0].ki.wVk = press[1].ki.wVk = VK_ESCAPE;
        press[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, press, sizeof press[0]);
    } else if (key && !strcmp(key, "keep")) {
        return 0;
    } else if (key) {
        PostMessageW(menuWindow, WM_CHAR, static_cast<WPARAM>(key[0]), 0);
    } else {
        PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
    }
    DWORD start = GetTickCount();
    while (IsWindow(menuWindow) && IsWindowVisible(menuWindow) && GetTickCount() - start < waitLimitMs) {
        Sleep(50);
    }
    return IsWindow(menuWindow) && IsWindowVisible(menuWindow) ? 1 : 0;
}

static const int fieldIds[] = {1000, 1002, 1004, 1006};

static int commandDialog(HWND main) {
    HWND dialog = settingsDialog(main);
    if (!dialog) return 1;
    wchar_t text[1024];
    GetWindowTextW(dialog, text, 1024);
    printText("caption", text);
    printPlacement(dialog);
    for (int id : fieldIds) {
        controlText(GetDlgItem(dialog, id), text, 1024);
        char key[32];
        snprintf(key, sizeof key, "field%d", id);
        printText(key, text);
    }
    return 0;
}

static int commandSet(HWND main, int id, const char* hex) {
    HWND dialog = settingsDialog(main);
    wchar_t text[1024];
    if (!dialog || !fromHex(hex, text, 1024)) return 1;
    DWORD_PTR result = 0;
    SendMessageTimeoutW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        2000, &result);
    return 0;
}

static int commandClick(HWND main, int id) {
    HWND dialog = settingsDialog(main);
    if (!dialog) return 1;
    // Posted: a message box that the press opens must not block us.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return 0;
}

static int focusedControl(HWND dialog) {
    GUITHREADINFO info;
    ZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) || !info.hwndFocus) return -1;
    return GetDlgCtrlID(info.hwndFocus);
}

// Which standard icon the box shows: its icon control's picture compared
// with the system icons (1 error, 2 warning, 0 none or another).
static BOOL CALLBACK findIconControl(HWND child, LPARAM parameter) {
    wchar_t className[32];
    GetClassNameW(child, className, 32);
    if (_wcsicmp(className, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        *reinterpret_cast<HWND*>(parameter) = child;
        return FALSE;
    }
    return TRUE;
}

static int iconKind(HWND box) {
    HWND control = nullptr;
    EnumChildWindows(box, findIconControl, reinterpret_cast<LPARAM>(&control));
    if (!control) return 0;
    DWORD_PTR icon = 0;
    SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 2000, &icon);
    printNumber("iconhandle", static_cast<long long>(icon));
    if (icon == reinterpret_cast<DWORD_PTR>(LoadIconW(nullptr, MAKEINTRESOURCEW(32513)))) return 1;
    if (icon == reinterpret_cast<DWORD_PTR>(LoadIconW(nullptr, MAKEINTRESOURCEW(32515)))) return 2;
    return 3;
}

static WPARAM answerOf(const char* answer) {
    return answer ? static_cast<WPARAM>(atoi(answer)) : IDOK;
}

static int commandMessage(HWND main, const char* answer) {
    HWND dialog = settingsDialog(main);
    if (!dialog) return 1;
    HWND box = waitFor(processOf(main), L"#32770", dialog, false);
    if (!box) return 1;
    Sleep(200);  // let the box settle where its hook put it
    wchar_t text[1024];
    GetWindowTextW(box, text, 1024);
    printText("caption", text);
    controlText(GetDlgItem(box, 0xFFFF), text, 1024);
    printText("text", text);
    printNumber("icon", iconKind(box));
    printPlacement(box);
    if (answerOf(answer) == 0) return 0;  // left open, to be looked at
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(answerOf(answer), BN_CLICKED), 0);
    DWORD start = GetTickCount();
    while (IsWindow(box) && GetTickCount() - start < waitLimitMs) Sleep(50);
    Sleep(200);
    printNumber("focus", focusedControl(dialog));
    return IsWindow(box) ? 1 : 0;
}

// Prints a message box's caption and text and presses `answer` (or OK).
static int answerBox(HWND box, const char* answer) {
    if (!box) return 1;
    Sleep(200);
    wchar_t text[1024];
    GetWindowTextW(box, text, 1024);
    printText("caption", text);
    controlText(GetDlgItem(box, 0xFFFF), text, 1024);
    printText("text", text);
    printPlacement(box);
    if (answerOf(answer) == 0) return 0;  // left open, to be looked at
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(answerOf(answer), BN_CLICKED), 0);
    DWORD start = GetTickCount();
    while (IsWindow(box) && GetTickCount() - start < waitLimitMs) Sleep(50);
    return IsWindow(box) ? 1 : 0;
}

struct BoxSearch {
    wchar_t caption[256];
    bool prefix;  // the caption need only begin with it
    HWND found;
};

static BOOL CALLBACK matchBox(HWND window, LPARAM parameter) {
    BoxSearch* search = reinterpret_cast<BoxSearch*>(parameter);
    wchar_t className[64];
    wchar_t caption[256];
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, caption, 256);
    bool named = search->prefix ? !wcsncmp(caption, search->caption, wcslen(search->caption))
                                : !wcscmp(caption, search->caption);
    if (IsWindowVisible(window) && !GetWindow(window, GW_OWNER) && !wcscmp(className, L"#32770") && named) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

static HWND waitForBox(const char* caption, bool prefix = false) {
    BoxSearch search;
    search.prefix = prefix;
    MultiByteToWideChar(CP_UTF8, 0, caption, -1, search.caption, 256);
    DWORD start = GetTickCount();
    while (GetTickCount() - start < waitLimitMs) {
        search.found = nullptr;
        EnumWindows(matchBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(50);
    }
    return nullptr;
}

static int commandNotice(HWND main, const char* answer) {
    return answerBox(waitFor(processOf(main), L"#32770", main, false), answer);
}

// ---- The notification area (Wine's explorer draws it) ----

static DWORD notificationAreaProcess() {
    HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    return tray ? processOf(tray) : 0;
}

// A tooltip of the notification area shows its current text to WM_GETTEXT.
static HWND shownTooltip(DWORD pid, bool balloon) {
    Search search = {pid, L"tooltips_class32", nullptr, true, nullptr};
    DWORD start = GetTickCount();
    while (GetTickCount() - start < waitLimitMs) {
        search.found = nullptr;
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found && ((GetWindowLongW(search.found, GWL_STYLE) & TTS_BALLOON) != 0) == balloon) {
            return search.found;
        }
        Sleep(100);
    }
    return nullptr;
}

static int commandTip() {
    // Without a taskbar Wine shows the icons in a small window of their own.
    HWND tray = FindWindowW(nullptr, L"Wine System Tray");
    if (!tray || !IsWindowVisible(tray)) tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (!tray) return 1;
    RECT frame;
    GetWindowRect(tray, &frame);
    // One program's icon in a private session: the first place of the area.
    int icon = GetSystemMetrics(SM_CXSMICON);
    POINT point = {frame.left + icon / 2 + 2, (frame.top + frame.bottom) / 2};
    for (int step = 0; step < 4; ++step) {
        SetCursorPos(point.x + step, point.y);
        Sleep(100);
    }
    HWND tip = shownTooltip(processOf(tray), false);
    if (!tip) return 1;
    wchar_t text[512];
    controlText(tip, text, 512);
    printText("text", text);
    printPlacement(tip);
    return 0;
}

static int commandBalloon() {
    HWND tip = shownTooltip(notificationAreaProcess(), true);
    if (!tip) return 1;
    wchar_t text[512];
    controlText(tip, text, 512);
    printText("text", text);
    printPlacement(tip);
    return 0;
}

// ---- The program file ----

static BOOL CALLBACK printIconSize(HMODULE module, LPCWSTR, LPWSTR name, LONG_PTR) {
    HRSRC found = FindResourceW(module, name, MAKEINTRESOURCEW(3));  // RT_ICON
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const BITMAPINFOHEADER* header = loaded ? static_cast<const BITMAPINFOHEADER*>(LockResource(loaded)) : nullptr;
    if (!header) return TRUE;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(header);
    if (SizeofResource(module, found) > 24 && bytes[0] == 0x89 && bytes[1] == 'P') {
        // A PNG image: its width is the big-endian number at offset 16.
        printNumber("icon", (bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19]);
    } else {
        printNumber("icon", header->biWidth);
    }
    return TRUE;
}

static int commandResources(HWND main) {
    HMODULE module = loadProgramFile(main);
    if (!module) return 1;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    if (loaded) {
        static char manifest[16384];
        DWORD length = SizeofResource(module, found);
        if (length >= sizeof manifest) length = sizeof manifest - 1;
        memcpy(manifest, LockResource(loaded), length);
        manifest[length] = '\0';
        static wchar_t wide[16384];
        MultiByteToWideChar(CP_UTF8, 0, manifest, -1, wide, 16384);
        printText("manifest", wide);
    }
    EnumResourceNamesW(module, MAKEINTRESOURCEW(3), printIconSize, 0);
    FreeLibrary(module);
    return 0;
}

static BOOL CALLBACK printLabel(HWND child, LPARAM) {
    wchar_t className[32];
    GetClassNameW(child, className, 32);
    if (_wcsicmp(className, L"Static") == 0) {
        wchar_t text[512];
        controlText(child, text, 512);
        if (text[0]) printText("label", text);
    }
    return TRUE;
}

// Moves the cursor and returns once the display has it there. Under Wine
// the move is queued to the X server; a driver that ends at once could
// leave it unsent, and the next window shown under the pointer put the
// cursor back where the display still had it.
static int commandCursor(int x, int y) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!SetCursorPos(x, y)) return 1;
        Sleep(25);
        POINT at;
        if (GetCursorPos(&at) && at.x == x && at.y == y) return 0;
    }
    return 1;
}

static int commandBrowse(HWND main, int id) {
    HWND dialog = settingsDialog(main);
    if (!dialog) return 1;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    HWND browser = waitFor(processOf(main), L"#32770", dialog, false);
    if (!browser) return 1;
    Sleep(500);  // the browser selects its starting folder once it is up
    printLine("browser=1");
    EnumChildWindows(browser, printLabel, 0);
    PostMessageW(browser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(browser, IDOK)));
    DWORD start = GetTickCount();
    while (IsWindow(browser) && GetTickCount() - start < waitLimitMs) Sleep(50);
    return IsWindow(browser) ? 1 : 0;
}

static int commandGone(HWND main) {
    DWORD pid = processOf(main);
    DWORD start = GetTickCount();
    while (GetTickCount() - start < waitLimitMs) {
        Search search = {pid, L"#32770", nullptr, false, nullptr};
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (!search.found) return 0;
        Sleep(50);
    }
    return 1;
}

// A message box with no owner (shown before any main window exists) whose
// text holds `needle`, in any process of this Wine session.
struct LoneBoxSearch {
    const wchar_t* needle;
    HWND found;
};

static BOOL CALLBACK matchLoneBox(HWND window, LPARAM parameter) {
    LoneBoxSearch* search = reinterpret_cast<LoneBoxSearch*>(parameter);
    wchar_t className[64];
    GetClassNameW(window, className, 64);
    if (!IsWindowVisible(window) || wcscmp(className, L"#32770") != 0 || GetWindow(window, GW_OWNER)) return TRUE;
    wchar_t text[1024];
    controlText(GetDlgItem(window, 0xFFFF), text, 1024);
    if (!wcsstr(text, search->needle)) return TRUE;
    search->found = window;
    return FALSE;
}

static int commandLoneBox(const char* needleHex) {
    char utf8[512];
    size_t length = strlen(needleHex) / 2;
    if (length >= sizeof utf8) return 2;
    for (size_t i = 0; i < length; ++i) {
        char pair[3] = {needleHex[2 * i], needleHex[2 * i + 1], 0};
        utf8[i] = static_cast<char>(strtol(pair, nullptr, 16));
    }
    utf8[length] = 0;
    wchar_t needle[512];
    if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, needle, 512) <= 0) return 2;
    LoneBoxSearch search = {needle, nullptr};
    DWORD start = GetTickCount();
    while (!search.found && GetTickCount() - start < waitLimitMs) {
        EnumWindows(matchLoneBox, reinterpret_cast<LPARAM>(&search));
        if (!search.found) Sleep(50);
    }
    if (!search.found) return 1;
    Sleep(200);
    wchar_t text[1024];
    GetWindowTextW(search.found, text, 1024);
    printText("caption", text);
    controlText(GetDlgItem(search.found, 0xFFFF), text, 1024);
    printText("text", text);
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    DWORD closing = GetTickCount();
    while (IsWindow(search.found) && GetTickCount() - closing < waitLimitMs) Sleep(50);
    return IsWindow(search.found) ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* wait = getenv("ZL_DRIVER_WAIT_MS");
    if (wait && atoi(wait) > 0) waitLimitMs = static_cast<DWORD>(atoi(wait));
    const char* command = argv[1];
    if (!strcmp(command, "lonebox")) return commandLoneBox(argv[2]);
    if (!strcmp(command, "record")) {
        FILE* file = fopen(argv[2], "wb");
        if (!file) return 1;
        fputs(argc >= 4 ? argv[3] : "", file);
        fclose(file);
        return 0;
    }
    if (!strcmp(command, "button") && argc == 4) {
        HWND window = waitForBox(argv[2], true);
        if (!window) return 1;
        HWND button = GetDlgItem(window, atoi(argv[3]));
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(atoi(argv[3]), BN_CLICKED), reinterpret_cast<LPARAM>(button));
        Sleep(1500);  // the next page drawn
        printPlacement(window);
        return 0;
    }
    // A box of a program that has no window of its own (a second start).
    if (!strcmp(command, "box")) return answerBox(waitForBox(argv[2]), argc >= 4 ? argv[3] : nullptr);
    HWND main = nullptr;
    DWORD start = GetTickCount();
    while (!(main = mainWindow(argv[2])) && GetTickCount() - start < waitLimitMs) Sleep(50);
    if (!main) {
        printLine("error=no main window");
        return 1;
    }
    if (!strcmp(command, "find")) return commandFind(main);
    if (!strcmp(command, "tray") && argc == 4) {
        // wParam is the icon id, lParam the mouse message.
        PostMessageW(main, WM_USER + 0x1000, static_cast<WPARAM>(static_cast<UINT>(-1395)),
                     static_cast<LPARAM>(strtol(argv[3], nullptr, 0)));
        return 0;
    }
    if (!strcmp(command, "menu")) return commandMenu(main, argc >= 4 ? argv[3] : nullptr);
    if (!strcmp(command, "command") && argc == 4) {
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(atoi(argv[3]), 0), 0);
        return 0;
    }
    if (!strcmp(command, "send") && argc == 4) {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(main, WM_COMMAND, MAKEWPARAM(atoi(argv[3]), 0), 0, SMTO_NORMAL, 5000, &result);
        return 0;
    }
    if (!strcmp(command, "dialog")) return commandDialog(main);
    if (!strcmp(command, "set") && argc == 5) return commandSet(main, atoi(argv[3]), argv[4]);
    if (!strcmp(command, "click") && argc == 4) return commandClick(main, atoi(argv[3]));
    if (!strcmp(command, "message")) return commandMessage(main, argc >= 4 ? argv[3] : nullptr);
    if (!strcmp(command, "gone")) return commandGone(main);
    if (!strcmp(command, "notice")) return commandNotice(main, argc >= 4 ? argv[3] : nullptr);
    if (!strcmp(command, "tip")) return commandTip();
    if (!strcmp(command, "balloon")) return commandBalloon();
    if (!strcmp(command, "resources")) return commandResources(main);
    if (!strcmp(command, "browse") && argc == 4) return commandBrowse(main, atoi(argv[3]));
    if (!strcmp(command, "cursor") && argc == 5) return commandCursor(atoi(argv[3]), atoi(argv[4]));
    if (!strcmp(command, "rightclick") && argc == 5) {
        SetCursorPos(atoi(argv[3]), atoi(argv[4]));
        Sleep(200);
        INPUT click[2];
        ZeroMemory(click, sizeof click);
        click[0].type = click[1].type = INPUT_MOUSE;
        click[0].mi.dwFlags = MOUSEEVENTF_RIGHTDOWN;
        click[1].mi.dwFlags = MOUSEEVENTF_RIGHTUP;
        return SendInput(2, click, sizeof click[0]) == 2 ? 0 : 1;
    }
    if (!strcmp(command, "power") && argc == 4) {
        SendMessageW(main, WM_POWERBROADCAST, static_cast<WPARAM>(atoi(argv[3])), 0);
        return 0;
    }
    return 2;
}
