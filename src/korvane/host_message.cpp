// Implements host_message.h.
#include "korvane/host_message.h"

// Packs a request's three 32-bit words into bytes and back, and carries requests, results and
// titles over a connected socket. Integers are split and rebuilt by shifts, so the wire order does
// not depend on the machine's byte order. One end calls hostWriteRequest, then hostReadResult; the
// other calls hostReadRequest, then answers with hostWriteResult or hostWriteTitle.
void putLe32(uint8_t* out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
    out[3] = (uint8_t)(value >> 24);
}

uint32_t getLe32(const uint8_t* in) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

void encodeHostRequest(const HostRequest* request, uint8_t out[hostRequestSize]) {
    putLe32(out, request->message);
    putLe32(out + 4, request->wParam);
    putLe32(out + 8, request->lParam);
}

HostRequest decodeHostRequest(const uint8_t in[hostRequestSize]) {
    HostRequest request;
    request.message = getLe32(in);
    request.wParam = getLe32(in + 4);
    request.lParam = getLe32(in + 8);
    return request;
}

uint32_t hostTitleReplyLength(uint32_t titleLength, uint32_t wParam) {
    // Zero is tested first because 0 - 1 would wrap to 0xFFFFFFFF. With wParam 64 the room is 63,
    // so a 100-byte title gives 63 and a 10-byte one gives 10.
    uint32_t room = wParam == 0 ? 0 : wParam - 1;
    return titleLength < room ? titleLength : room;
}

// A local exchange is a few bytes; the deadline is what bounds it, so each
// single wait may take all that is left.
static const int wholeWait = 1 << 30;

bool hostWriteRequest(SocketHandle socket, const HostRequest* request, uint64_t deadlineMs) {
    uint8_t bytes[hostRequestSize];
    encodeHostRequest(request, bytes);
    return netSendAll(socket, bytes, hostRequestSize, wholeWait, deadlineMs) == 1;
}

bool hostReadRequest(SocketHandle socket, HostRequest* request, uint64_t deadlineMs) {
    uint8_t bytes[hostRequestSize];
    if (netReceiveExactly(socket, bytes, hostRequestSize, deadlineMs) != 1) return false;
    *request = decodeHostRequest(bytes);
    return true;
}

bool hostWriteResult(SocketHandle socket, uint32_t result, uint64_t deadlineMs) {
    uint8_t bytes[hostResultSize];
    putLe32(bytes, result);
    return netSendAll(socket, bytes, hostResultSize, wholeWait, deadlineMs) == 1;
}

bool hostReadResult(SocketHandle socket, uint32_t* result, uint64_t deadlineMs) {
    uint8_t bytes[hostResultSize];
    if (netReceiveExactly(socket, bytes, hostResultSize, deadlineMs) != 1) return false;
    *result = getLe32(bytes);
    return true;
}

bool hostWriteTitle(SocketHandle socket, const char* title, uint32_t length, uint64_t deadlineMs) {
    if (!hostWriteResult(socket, length, deadlineMs)) return false;
    // An empty title is complete once its zero length is sent. Both sends share one deadline, not
    // one each.
    return length == 0 || netSendAll(socket, title, (int)length, wholeWait, deadlineMs) == 1;
}
