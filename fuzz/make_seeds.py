#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/,
taken from the unit-test tables and the black-box cases. Run it again after
changing a table here; the files are committed, so the fuzz runs need no
Python. Each seed's file name says what it is."""

import hashlib
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

NONCE = "00112233445566778899AABBCCDDEEFF"
REALM = "Korvane Remote controller"


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def authorization(uri, user="alice", password="secret", nc="00000001", cnonce="c0ffee", order="normal",
                  realm=REALM, nonce=NONCE, extra=""):
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("GET:" + uri)
    response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
    fields = [("username", '"%s"' % user), ("realm", '"%s"' % realm), ("nonce", '"%s"' % nonce),
              ("uri", '"%s"' % uri), ("algorithm", "MD5"), ("qop", "auth"), ("nc", nc),
              ("cnonce", '"%s"' % cnonce), ("response", '"%s"' % response)]
    if order == "cnonce first":
        fields.insert(0, fields.pop(7))
    return "Authorization: Digest " + ", ".join("%s=%s" % f for f in fields) + extra + "\r\n"


REQUESTS = {
    "query-and-version": "GET /api/eventList?sid=1&x=2 HTTP/1.1\r\nHost: a\r\n\r\n",
    "no-version": "GET /index.html\r\n\r\n",
    "empty-target": "GET  HTTP/1.1\r\n\r\n",
    "no-line-feed": "GET /a HTTP/1.1",
    "bare-line-feeds": "GET /a HTTP/1.1\nHost: x\n\n",
    "post-body": "POST /api/x?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2",
    "pipelined": "GET /a HTTP/1.1\r\nH: 1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
    "lower-case-method": "get / HTTP/1.1\r\n\r\n",
    "other-method": "PUT /x?y=1 HTTP/1.1\r\nA: b\r\n\r\n",
    "garbage": "GARBAGE",
    "second-question-mark": "GET /a?b?c HTTP/1.1\r\n\r\n",
    "line-feed-first": "\nGET / HTTP/1.1\r\n\r\n",
    "lone-cr": "GET /a\rb HTTP/1.1\r\n\r\n",
    "nul-byte": "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n",
    "tab": "GET\t/ HTTP/1.1\r\n\r\n",
    "every-field": ("GET /sub/?q=1 HTTP/1.1\r\nHost: h\r\nReferer: http://h/a\r\nUser-Agent: UA/1 (x)\r\n"
                    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; length=12\r\n"
                    "Connection: keep-alive\r\nAuthorization: Digest a=1\r\n\r\n"),
    "first-line-fields": "GET / HTTP/1.1\r\nReferer: r\r\nUser-Agent: u\r\nConnection: Keep-Alive\r\n\r\n",
    "field-without-cr": "GET / HTTP/1.1\nH: 1\nReferer: r\nUser-Agent: u\n\n",
    "long-header-line": "GET / HTTP/1.1\r\nX-Long: " + "v" * 2000 + "\r\n\r\n",
    "overlong": "GET /" + "a" * 2100 + " HTTP/1.1\r\n\r\n",
}

DIGEST = {
    "valid": "GET /index.html HTTP/1.1\r\nHost: h\r\n" + authorization("/index.html") + "\r\n",
    "valid-query": "GET /api/eventList?sid=1 HTTP/1.1\r\nHost: h\r\n" + authorization("/api/eventList?sid=1") + "\r\n",
    "valid-path-alone": "GET /api/eventList?sid=1 HTTP/1.1\r\n" + authorization("/api/eventList") + "\r\n",
    "valid-absolute": "GET /a HTTP/1.1\r\n" + authorization("http://127.0.0.1:18180/a") + "\r\n",
    "cnonce-first": "GET / HTTP/1.1\r\n" + authorization("/", order="cnonce first") + "\r\n",
    "nc-2": "GET / HTTP/1.1\r\nConnection: keep-alive\r\n" + authorization("/", nc="00000002") + "\r\n",
    "wrong-password": "GET / HTTP/1.1\r\n" + authorization("/", password="wrong") + "\r\n",
    "other-uri": "GET /a HTTP/1.1\r\n" + authorization("/b") + "\r\n",
    "sha-256": "GET / HTTP/1.1\r\n" + authorization("/").replace("algorithm=MD5", "algorithm=SHA-256") + "\r\n",
    "field-on-later-line": ('GET / HTTP/1.1\r\nAuthorization: Digest realm="r"\r\nX-Later: username="late"\r\n\r\n'),
    "authorization-first-line": "GET / HTTP/1.1\r\n" + authorization("/")[:-2].replace("Authorization", "X") +
                                "\r\n\r\n",
    "unterminated-quote": 'GET / HTTP/1.1\r\nH: 1\r\nAuthorization: Digest username="alice, uri="/\r\n\r\n',
    "high-bytes": 'GET / HTTP/1.1\r\nH: 1\r\nAuthorization: Digest username="al\xc3\xa9", nonce=\r\n\r\n',
    "long-uri": "GET /" + "u" * 300 + " HTTP/1.1\r\n" + authorization("/" + "u" * 300) + "\r\n",
}

ROOTS = {"plain": "\x00", "slash": "\x01", "space": "\x02", "system-root": "\x03"}
PATHS = {
    "start-page": "/", "folder": "/sub/", "climb-in": "/sub/../index.html", "dots": "/./sub/./index.html",
    "climb-out": "/../outside.txt", "deep-climb": "/sub/../../outside.txt", "sibling": "/../htdocs2/secret.txt",
    "etc-passwd": "/../../../../../../../../etc/passwd", "percent-dots": "/%2e%2e/%2e%2e/etc/passwd",
    "backslash": "/..\\..\\etc\\passwd", "double-slash": "//etc/passwd", "no-leading-slash": "../x",
    "trailing-dots": "/sub/..", "long": "/" + "d/" * 200 + "x", "dot-dot-name": "/..a/b..",
    "alias": "/a.txt::$DATA", "drive": "/C:/Windows/win.ini", "empty": "",
}

SETTINGS = {
    "full": ["HTTPPORT=18180", "DOCUMENTROOT=htdocs", "KORVANEPATH=korvane", "USERNAME=alice", "PASSWORD=secret",
             "SERVERNAME=Zentrolink(2)", "LOGPATH=logs"],
    "ports": ["HTTPPORT=", "HTTPPORT=-5", "HTTPPORT= 80", "HTTPPORT=8080x", "HTTPPORT=abc",
              "HTTPPORT=99999999999999999999", "httpport=80", " HTTPPORT=80"],
    "comments-and-short": [";HTTPPORT=1", "", "x", "USERNAME=", "SERVERNAME=" + "s" * 300],
    "crlf": ["HTTPPORT=8080\r", "USERNAME=bob\r", "PASSWORD=\r"],
    "long-paths": ["DOCUMENTROOT=/" + "a" * 300, "KORVANEPATH=/" + "k/" * 150, "LOGPATH=" + "l" * 270],
    "logpath-file": ["LOGPATH=Zentrolink.ini"],
    "logpath-parent": ["LOGPATH=.."],
    "sealed-damaged": ["USERNAME=alice", "PASSWORD=aesgcm:00", "PASSWORD=aescbc:0011"],
    "high-bytes": ["SERVERNAME=\xe3\x82\xbc\xe3\x83\xb3", "USERNAME=\xff\xfe", "KORVANEPATH=\x80\x81"],
}

# First byte: 1 for keyword mode, 0 for titles.
PARAM_TEXTS = {
    "hyphen": b"A-b", "leading-hyphen": b"-abc def -x", "mark": "[字]".encode(), "no-mark": b"[X",
    "percent-4": b"abc%4", "percent-nul": b"ab%00cd", "percent-space-amp": b"a%20b%26c+d&e=f",
    "voiced": b"\xe3\x81\x8b\xe3\x82\x99", "voiced-alone": b"\xe3\x82\x99", "carry": b"\xe3\x81\xbf\xe3\x82\x99",
    "semi-voiced": b"\xe3\x83\x8f\xe3\x82\x9a", "del-tab-crlf": b"a\x7fb\tc\r\nd",
    "json": b'a\t"\\\r\n', "invalid-utf8": b"\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
    "quotes": b"'x' \"y\"", "sql": b"'; DROP TABLE t_program; --", "long": b"%E3%81%82" * 200,
    "marks": "[HV][SD][P][W][MV][手][字][双][デ][S][二][多][解][SS][B][N][天][PPV]".encode(),
}

CHANNEL_LINES = [
    "# Korvane channel list",
    "27,7FE0,1,1,0,400,ミナト総合,0,1,0,0",
    "27,7FE0,1,1,0,401,ミナト総合２,0,1,0,0",
    "26,7FE1,2,1,1,408,隠れ放送,0,1,0,0",
    "25,7FE2,4,0,0,410,休止放送,0,1,0,0",
    '24,7FE3,5,1,0,418,"Q" \\TV,0,1,0,0',
    "1,4010,1,1,0,65,ＢＳミナト,1,0,0,0",
    "12,6020,1,1,0,37,ＣＳスポーツ,1,0,0,0",
    "12,6020,1,1,1,38,ＣＳ隠し,1,0,0,0",
    "13,7FE0,2,1,0,E3,ＣＳ高,0,0,1,0",
]
CHANNEL_FILES = {
    "channels": "\r\n".join(CHANNEL_LINES) + "\r\n",
    "channels-lf-no-last-end": "\n".join(CHANNEL_LINES),
    "short-and-odd-lines": "1\n,,,,,,,,,,\n-1,-1,-1,-1,-1,-1,x,-1,-1,-1,-1\n99999999999,FFFFFFFFF,999,9,9,FFFFF,n,9,9,9,9\n",
    "long-name": "27,7FE0,1,1,0,400," + "名" * 400 + ",0,1,0,0\n",
    "host-settings": "; Korvane\r\nTUNERCOUNT=2\r\nEPGDISPMODE=1\r\nFINDCHOICEONLY=0\r\n",
    "host-settings-odd": "EPGDISPMODE=-1\nEPGDISPMODE=99999999999999\nFINDCHOICEONLY= 1\nEPGDISPMODE=\n",
}



def le32(*values):
    return b"".join((v & 0xFFFFFFFF).to_bytes(4, "little") for v in values)


# Four area headers (writeIndex, slotCount), then operations (area, read
# position, room, pending switch high and low words).
RINGS = {
    "sound": le32(100, 16384, 0, 16384, 16383, 16384, 5, 16384) + le32(0, 90, 348, 0, 0) + le32(2, 16380, 10, 0, 0),
    "wild-positions": le32(0xFFFFFFFF, 0, 0x80000000, 16385, 16384, 0xFFFFFFFF, 7, 1)
                      + le32(0xFFFFFFFF, 0xFFFFFFFF, 348, 0, 0) + le32(3, 16384, 1, 0x80000000, 0x12345678),
    "switches": le32(10, 16384, 20, 16384, 30, 16384, 40, 16384) + le32(0, 0, 5, 0x80000003, 16383)
                + le32(1, 1, 348, 0xFFFFFFFF, 0xFFFFFFFF),
}

# Answers of the fake window, each a length byte and its bytes: the first
# byte of the first gives the title buffer size.
TITLE = "Korvane 番組表 - 1".encode()


def answers(*pieces):
    return b"".join(bytes([len(piece)]) + piece for piece in pieces)


WINDOWS = {
    "present": answers(b"\x3f", le32(len(TITLE)) + TITLE, le32(0x4B5A0110), le32(len(TITLE)) + TITLE,
                       le32(0x4B5A0110), le32(2)),
    "long-title-claim": answers(b"\x10", le32(0xFFFFFFFF) + b"Korvane", le32(0), le32(1000) + TITLE),
    "short-answers": answers(b"\x05", b"\x01", b"\x01\x02\x03", b"", le32(63) + TITLE),
    "capacity-beyond": answers(b"\x40", le32(len(TITLE)) + TITLE, le32(7), le32(len(TITLE)) + TITLE,
                               le32(0x4B5A0110), le32(0xFFFFFFFF)),
}


def sealed(secret):
    """The password as the POSIX side stores it, under the fixed key the
    settings target writes beside its file (bytes 0xA0 to 0xBF)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = bytes(range(0xA0, 0xC0))
    iv = bytes(12)
    return "aesgcm:" + (iv + AESGCM(key).encrypt(iv, secret.encode(), None)).hex()


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("latin-1"))


def main():
    for name, text in REQUESTS.items():
        write("fuzz_request", name, text)
    for name, text in DIGEST.items():
        write("fuzz_digest", name, text)
    for root_name, selector in ROOTS.items():
        for name, path in PATHS.items():
            write("fuzz_static_path", root_name + "-" + name, selector + path)
    for name, text in PARAM_TEXTS.items():
        write("fuzz_param_text", "title-" + name, b"\x00" + text)
        write("fuzz_param_text", "keyword-" + name, b"\x01" + text)
    for name, text in CHANNEL_FILES.items():
        write("fuzz_channel_file", name, text.encode("utf-8"))
    for name, data in RINGS.items():
        write("fuzz_ring", name, data)
    for name, data in WINDOWS.items():
        write("fuzz_host_window", name, data)
    settings = dict(SETTINGS)
    try:
        settings["sealed"] = ["USERNAME=alice", "PASSWORD=" + sealed("secret")]
    except ImportError:
        print("python3-cryptography missing: no sealed-password seed", file=sys.stderr)
    for name, lines in settings.items():
        write("fuzz_settings", name, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
