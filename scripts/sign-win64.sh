#!/usr/bin/env bash
# Signs Windows executables in place with osslsigncode (Authenticode,
# SHA-256) when a code-signing certificate is given; otherwise says once
# that they are not signed and leaves them as they are.
#   ZL_SIGN_PKCS12          the certificate and its key, a PKCS#12 file (.pfx/.p12)
#   ZL_SIGN_PASSWORD_FILE   a file holding its password (kept off the command
#                           line, where other users could read it); optional
#   ZL_SIGN_TIMESTAMP_URL   a time-stamping server; optional (needs the network)
# Usage: scripts/sign-win64.sh FILE.exe...
set -eu
if [ -z "${ZL_SIGN_PKCS12:-}" ]; then
    echo "not signed (no code-signing certificate given; see docs/windows.md): $*" >&2
    exit 0
fi
[ -r "$ZL_SIGN_PKCS12" ] || { echo "cannot read the certificate $ZL_SIGN_PKCS12" >&2; exit 1; }
options=(-pkcs12 "$ZL_SIGN_PKCS12" -h sha256 -n Zentrolink)
if [ -n "${ZL_SIGN_PASSWORD_FILE:-}" ]; then
    options+=(-readpass "$ZL_SIGN_PASSWORD_FILE")
fi
if [ -n "${ZL_SIGN_TIMESTAMP_URL:-}" ]; then
    options+=(-ts "$ZL_SIGN_TIMESTAMP_URL")
fi
for file in "$@"; do
    osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
    echo "signed: $file" >&2
done
