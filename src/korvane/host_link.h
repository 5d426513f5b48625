// The Korvane boundary: Korvane's window (found by class, title, synchronous
// messages), its tuner pipe and its packet ring, as plain functions.
//
// The names, the fixed values and the ring layout are portable
// (host_link.cpp). Each platform implements the operations below in its own
// file: host_link_win32.cpp with the window, named pipe and file mapping of
// the system, host_link_posix.cpp with the host link of the design notes
// (a runtime folder R holding a stream socket per window, per pipe and a
// shared file per ring).
//
// Every operation has a bounded wait on Linux, so that a Korvane that hangs
// cannot hold a thread forever; the waits are listed at each function. An
// absent, dead or garbage-answering Korvane is a failure result, never a
// crash or a hang.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Fixed values shared with Korvane (the same on both platforms) ----

// Word and long parameter of the presence and capacity queries; the word
// parameter of the change notice. Korvane answers the presence query with
// `queryWParam`.
const uint32_t queryWParam = 0x4B5A0110;
const uint32_t queryLParam = 0x0000C0DE;

// Word parameter of the tuner-open and signal messages; long parameter of the
// tuner-open message, and the value XORed with the area for the signal.
const uint32_t guardWParam = 0x4B5A0234;
const uint32_t guardLParam = 0x5A5A5A5A;

// ---- Window messages ----

const uint32_t hostMessageGetTitle = 0x000D;   // wParam: buffer size in bytes
const uint32_t hostMessagePresence = 0x9110;   // -> queryWParam when present
const uint32_t hostMessageNotify = 0x9111;     // lParam 0 reservations, 1 rules
const uint32_t hostMessageCapacity = 0x9211;   // -> capacity 0..8
const uint32_t hostMessageOpenTuner = 0x9234;  // -> pipe number
const uint32_t hostMessageTune = 0x9235;       // wParam space, lParam channel
const uint32_t hostMessageSignal = 0x9236;     // -> signal in hundredths

// ---- Names (instance index 0..7, n = index + 1) ----

// The beginning of the title of Korvane's programme-guide window, in UTF-8.
// Compared in the system code page: convert it with codepageFromUtf8 (17
// bytes on Linux, 14 bytes in code page 932).
extern const char hostTitlePrefixUtf8[];

// Window class: "Korvane" (index 0) or "Korvane(n)". `size` should be 16.
// Returns the length written (the text is cut to fit, as with formatText).
int hostWindowClassName(int instanceIndex, char* out, int size);

// Pipe name without the platform's prefix: "Korvane.BonDriver.<p>" (index 0)
// or "Korvane-<n>.BonDriver.<p>". Windows puts "\\.\pipe\" before it, Linux
// "R/pipe/". Returns the length written.
int hostPipeBaseName(int instanceIndex, uint32_t pipeNumber, char* out, int size);

// Ring (file mapping) name: "Korvane-SMH" (index 0) or "Korvane-SMH-<n>".
// Returns the length written.
int hostRingName(int instanceIndex, char* out, int size);

// Korvane's files in its folder.
enum HostFile { hostDatabaseFile, hostChannelFile, hostSettingsFile };

// The file's name for the instance: "Korvane.db" / "Korvane-<n>.db",
// "channel.txt" / "channel-<n>.txt", "Korvane.ini" / "Korvane-<n>.ini".
// Returns the length written.
int hostFileName(int instanceIndex, HostFile file, char* out, int size);

// The file's path in `folder`; returns the length, or 0 when it does not fit.
int hostFilePath(const char* folder, int instanceIndex, HostFile file, char* out, int size);

// Linux runtime folder R from the value of XDG_RUNTIME_DIR (null or empty
// when unset) and the user id: "<xdg>/korvane" or "/tmp/korvane-<uid>".
// Returns the length, or 0 when it does not fit.
int hostRuntimeDirFrom(const char* xdgRuntimeDir, unsigned userId, char* out, int size);

// ---- Packet ring layout (TunerRing, little-endian) ----
//
// The ring is written by another process, and by anyone who can write its
// file: every number read from it is bounded here before it addresses
// memory, so no read leaves the mapping whatever the ring holds.

const uint32_t ringAreaCount = 4;
const uint32_t ringSlotCount = 16384;
const uint32_t ringPacketSize = 188;
const uint32_t ringAreaHeaderSize = 8;  // writeIndex, slotCount
const uint32_t ringAreaSize = ringAreaHeaderSize + ringSlotCount * ringPacketSize;  // 3,080,200
const uint32_t ringMappedSize = ringAreaCount * ringAreaSize;                       // 12,320,800

// Start of area `area` within a mapped ring (area taken modulo 4).
const uint8_t* ringArea(const uint8_t* ring, uint32_t area);

// The area's writeIndex, read with acquire ordering (the slots before it
// are complete when this returns) and taken modulo 16384, so that it names
// a slot whatever Korvane stored. Korvane changes it while we read.
uint32_t ringWriteIndex(const uint8_t* area);

// The area's slotCount as stored (16384 for a sound ring); only compared.
uint32_t ringSlotCountOf(const uint8_t* area);

// Slot `slot` of an area (taken modulo 16384): one 188-byte packet.
const uint8_t* ringSlot(const uint8_t* area, uint32_t slot);

// ---- Platform operations (host_link_posix.cpp / host_link_win32.cpp) ----
//
// A window, a pipe and a ring are different things with different
// operations, so each has a type of its own; a native handle or descriptor
// sits inside, widened. `id` -1 means none on both platforms (the Windows
// side turns a null HANDLE or INVALID_HANDLE_VALUE into it).

struct HostWindow {
    intptr_t id;
};
struct HostPipe {
    intptr_t id;
};
struct HostRing {
    intptr_t id;
};

const HostWindow noHostWindow = {-1};
const HostPipe noHostPipe = {-1};
const HostRing noHostRing = {-1};

inline bool isHostWindow(HostWindow window) { return window.id != -1; }
inline bool isOpenPipe(HostPipe pipe) { return pipe.id != -1; }
inline bool isOpenRing(HostRing ring) { return ring.id != -1; }

// First top-level window of class `className`; noHostWindow when none.
// Linux: the socket R/<className>.window exists and a connection to it
// succeeds within 1 s (the probe connection is closed without a request);
// R must pass the ownership check. The handle stays usable after the window
// is gone: messages to it then fail.
HostWindow hostFindWindow(const char* className);

// Reads the window's title in the system code page into `out` (`size`
// bytes, at most size - 1 bytes of text, always terminated). Returns the
// title's length (0 for an empty title), or -1 when it cannot be read.
// Linux: message 0x000D; a reply longer than size - 1 is garbage (-1).
// Waits at most 2 s.
int hostReadTitle(HostWindow window, char* out, int size);

// Sends a message and waits for Korvane to handle it; returns its result,
// or 0 when the window is gone or the exchange fails. Waits at most 5 s
// for the tuner-open and tune messages (a tuner can be slow to open or
// tune) and 2 s for every other message, connection included.
uint32_t hostSendMessage(HostWindow window, uint32_t message, uint32_t wParam, uint32_t lParam);

// Opens the tuner pipe `pipeBaseName` (hostPipeBaseName): one attempt, no
// data is ever sent on it; holding it holds the tuner. noHostPipe when it
// cannot be opened (the caller retries). Linux: connects to R/pipe/<name>
// within 1 s; R/pipe must pass the same check as R, and the socket must be
// our own user's.
HostPipe hostOpenPipe(const char* pipeBaseName);

// Closes the pipe, which gives the tuner back. Ignores noHostPipe.
void hostClosePipe(HostPipe pipe);

// Opens the packet ring `ringName` (hostRingName) for reading; noHostRing
// when missing or untrusted. Linux: R/shm/<name>, where R/shm passes the
// same check as R and the ring is a regular file (not a link) of our own
// user that group and others cannot write, at least ringMappedSize bytes.
HostRing hostOpenRing(const char* ringName);

// Maps `size` bytes from offset 0 of an open ring read-only and shared;
// null on failure (also when the ring is shorter than `size`). The view is
// independent of the handle once made.
//
// No read of a view can end the process. On Linux the ring is a file that
// another process can cut short under the view; a read of a page that is
// gone then reads zeros and the view counts as lost (hostRingLost). A reader
// therefore asks hostRingLost after it has read and before it uses what it
// read, and gives the ring up once it is lost. A Windows view keeps its
// mapping whole; it is never lost.
const uint8_t* hostMapRing(HostRing ring, size_t size);

// True once a read of `view` met a part of the ring that is no longer
// there: everything read from the view since may be zeros. Cheap: a few
// atomic loads, no system call.
bool hostRingLost(const uint8_t* view);

// False when the ring is no longer what was mapped: its file is shorter than
// `size`, or was removed or replaced (Korvane re-creating it). Pages not yet
// read are then lost too. One system call: ask now and then (the sender
// asks about once a second). Windows: always true.
bool hostRingWhole(HostRing ring, size_t size);

// Releases a view made by hostMapRing (ignores null).
void hostUnmapRing(const uint8_t* view, size_t size);

// Closes an open ring handle (ignores noHostRing).
void hostCloseRing(HostRing ring);
