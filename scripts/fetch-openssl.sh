#!/usr/bin/env bash
# Builds OpenSSL for the Windows target from Debian's own `openssl` source
# package: static libssl.a and libcrypto.a with their headers, in
# build/openssl-win64/. The source comes through apt with a private source
# list of type deb-src made from this machine's own apt sources, so apt
# checks the archive's signatures and every file's hash, and the system's
# lists and caches are left alone. Cached: does nothing once built.
# Nothing fetched here is ever committed.
#
# Only what a TLS server needs is built: no shared libraries, programs,
# tests, engines, loadable modules or legacy algorithms, and no
# configuration file read at start from a fixed path (on Windows that path
# is a folder other users may be able to write).
set -eu
cd "$(dirname "$0")/.."
root=$PWD
target=build/openssl-win64
stamp=$target/built-from
# What is left out, and how it is compiled.
options=(no-shared no-module no-dso no-engine no-legacy no-tests
         no-autoload-config no-ui-console no-comp no-ssl3 no-dtls no-srp no-weak-ssl-ciphers
         no-capieng no-padlockeng no-afalgeng no-devcryptoeng no-loadereng
         no-idea no-md2 no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-seed no-camellia no-whirlpool no-des
         no-async no-deprecated no-ec2m no-sm2 no-sm3 no-sm4 no-aria no-siphash no-ocsp no-cms no-ts no-ct
         no-srtp no-rfc3779 no-scrypt no-gost no-ocb no-psk no-nextprotoneg no-dsa no-cmp no-sctp
         -Os)
recipe="options: ${options[*]}"
current() {
    [ -s "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "$recipe" ] &&
        [ -s "$target/lib/libssl.a" ] && [ -s "$target/lib/libcrypto.a" ] && [ -s "$target/copyright" ]
}
current && exit 0
# One build at a time (the Windows build and the release build may both ask).
mkdir -p build
exec 9>build/openssl-win64.lock
flock 9
current && exit 0

fail() {
    echo "fetch-openssl: $*" >&2
    echo "fetch-openssl: OpenSSL for the Windows build is not there; the Windows build stops here." >&2
    exit 1
}

for tool in apt-get dpkg-source perl make x86_64-w64-mingw32-gcc; do
    command -v "$tool" >/dev/null || fail "$tool is missing (make deps-win64 installs what the Windows build needs)"
done

work=build/openssl-src
apt_dir=$root/$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# The machine's own apt sources as deb-src entries, for this release's
# suites only (a third-party repository rarely carries sources).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release: cannot tell which release's sources to use"
python3 - "$codename" "$apt_dir/deb-src.list" <<'EOF' || fail "could not make a deb-src source list from /etc/apt"
import glob, os, re, sys
codename, out = sys.argv[1], sys.argv[2]
entries = []  # (options, uri, suite, components)

def wanted(suite):
    return suite == codename or suite.startswith(codename + "-")

def one_line(path):
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"^deb(?:-src)?\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
        if m and wanted(m.group(3)):
            entries.append(((m.group(1) or "").strip(), m.group(2), m.group(3), m.group(4).strip()))

def deb822(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in " \t" and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes").lower() == "no":
            continue
        options = "[signed-by=%s]" % fields["signed-by"] if fields.get("signed-by", "").startswith("/") else ""
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                if wanted(suite):
                    entries.append((options, uri, suite, fields.get("components", "")))

if os.path.exists("/etc/apt/sources.list"):
    one_line("/etc/apt/sources.list")
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    one_line(path)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    deb822(path)
if not entries:
    sys.exit("no apt source for release %s" % codename)
with open(out, "w") as f:
    for options, uri, suite, components in entries:
        f.write(" ".join(x for x in ("deb-src", options, uri, suite, components) if x) + "\n")
EOF

apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/deb-src.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
          -o "APT::Sandbox::User=$(id -un)" -o "APT::Get::AllowUnauthenticated=false" -o "Acquire::AllowInsecureRepositories=false")

echo "fetch-openssl: reading the source index of Debian's archive (sources: $apt_dir/deb-src.list)"
# apt-get update only warns, and exits 0, when an index cannot be fetched or
# its signature fails; those warnings are failures here.
update_log=$apt_dir/update.log
apt-get "${apt_opts[@]}" update >"$update_log" 2>&1 || { cat "$update_log" >&2; fail "apt-get update failed"; }
if grep -E '^(E|Err):|^W: (Failed to fetch|GPG error|The repository|Some index files|.*NO_PUBKEY|.*not signed)' \
        "$update_log" >&2; then
    fail "apt could not read or verify every source index (see above)"
fi

download=$work/download
# apt keeps files it has already fetched when their hashes still match.
mkdir -p "$download"
echo "fetch-openssl: downloading Debian's openssl source package"
(cd "$download" && apt-get "${apt_opts[@]}" source --download-only openssl) \
    || fail "the openssl source package could not be downloaded or did not match the archive's signed hashes"
dsc=$(ls -t "$download"/openssl_*.dsc 2>/dev/null | head -n1)
[ -n "$dsc" ] || fail "no openssl .dsc among the downloaded files"
version=$(sed -n 's/^Version: *//p' "$dsc" | head -n1)
case "$version" in
    3.0.*) ;;
    *) fail "Debian's openssl source is version '$version', not the 3.0 series the Linux build links" ;;
esac

src=$work/openssl-$version
rm -rf "$src"
# apt has already checked every file against the signed index; dpkg-source
# checks them against the .dsc again while it unpacks and applies Debian's
# patches.
dpkg-source --no-copy -x "$dsc" "$src" >"$root/$work/unpack.log" 2>&1 || fail "dpkg-source could not unpack $dsc"

echo "fetch-openssl: building OpenSSL $version for win64 (static, server parts only)"
config_log=$root/$work/configure.log
build_log=$root/$work/build.log
(cd "$src" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix=/nonexistent --openssldir=/nonexistent "${options[@]}" >"$config_log" 2>&1) || { tail -n 30 "$config_log" >&2; fail "OpenSSL's Configure failed (full log: $config_log)"; }
(cd "$src" && make -j "$(nproc)" build_libs >"$build_log" 2>&1) \
    || { tail -n 30 "$build_log" >&2; fail "OpenSSL did not build (full log: $build_log)"; }

rm -rf "$target"
mkdir -p "$target/include/openssl" "$target/lib"
cp "$src"/include/openssl/*.h "$target/include/openssl/"
cp "$src/libssl.a" "$src/libcrypto.a" "$target/lib/"
# The licence that goes with the programs (packaging: licenses/OpenSSL.txt).
cp "$src/LICENSE.txt" "$target/LICENSE.txt"
cp "$src/debian/copyright" "$target/copyright"
printf '%s\n%s\n' "$version" "$recipe" >"$stamp"
echo "fetch-openssl: OpenSSL $version for win64 in $target"
