# ---- Releases: make install, the Debian package, the Windows zip and installer ----
# Included from the Makefile. The version is written once, in VERSION.
#   make install [PREFIX=/usr/local] [DESTDIR=]   the Linux tree
#   make uninstall [PREFIX=/usr/local] [DESTDIR=] removes it again
#   make deb          dist/zentrolink_<version>_amd64.deb
#   make dist-win64   dist/zentrolink-<version>-win64.zip and -setup.exe
#   make dist         all three, and dist/SHA256SUMS of them
#                     (SIGN_PKCS12=FILE [SIGN_PASSWORD_FILE=FILE]: the
#                     Windows executables signed, scripts/sign-win64.sh)
#   make test-dist    builds them and tests them (the package installed into
#                     this machine and removed again; the Windows ones under Wine)
VERSION := $(shell cat VERSION)
PREFIX ?= /usr/local
DESTDIR ?=
# What each release needs, so that `make deb` installs no Windows or desktop
# tools: the package (dpkg-shlibdeps), the Windows zip and installer, and
# the release tests (lintian, systemd-analyze, man, the desktop screenshots).
DEB_PACKAGES := dpkg-dev
WIN64_DIST_PACKAGES := nsis zip unzip osslsigncode
DIST_TEST_PACKAGES := lintian systemd man-db x11-utils
DIST_PACKAGES := $(DEB_PACKAGES) $(WIN64_DIST_PACKAGES) $(DIST_TEST_PACKAGES)

.PHONY: deps-dist deps-deb deps-dist-win64 install uninstall deb dist-win64 dist test-dist build-dist-linux \
        build-dist-win64

deps-dist:
	@scripts/install-deps.sh $(DIST_PACKAGES)
deps-deb:
	@scripts/install-deps.sh $(DEB_PACKAGES)
deps-dist-win64:
	@scripts/install-deps.sh $(WIN64_DIST_PACKAGES)

# Only the programs that ship, not the tests or benchmarks.
build-dist-linux: deps
	cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/linux -j $(JOBS) --target zentrolink zentrolink-recv korvane-sim

build-dist-win64: deps-win64
	scripts/fetch-sqlite.sh
	scripts/fetch-openssl.sh
	cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/win64 -j $(JOBS) --target zentrolink zentrolink-recv desktop-driver

install: build-dist-linux
	scripts/install-tree.sh "$(DESTDIR)" "$(PREFIX)" build/linux
	@scripts/install-tree.sh --sleep-hook-note "$(DESTDIR)" "$(PREFIX)"

uninstall:
	scripts/install-tree.sh --remove "$(DESTDIR)" "$(PREFIX)"

deb: build-dist-linux deps-deb
	scripts/make-deb.sh build/linux

SIGN_PKCS12 ?=
SIGN_PASSWORD_FILE ?=
dist-win64: build-dist-win64 deps-dist-win64
	ZL_SIGN_PKCS12="$(SIGN_PKCS12)" ZL_SIGN_PASSWORD_FILE="$(SIGN_PASSWORD_FILE)" \
	    scripts/make-win64-dist.sh build/win64

DIST_FILES := zentrolink_$(VERSION)_amd64.deb zentrolink-$(VERSION)-win64.zip zentrolink-$(VERSION)-setup.exe
dist: deb dist-win64
	cd dist && sha256sum $(DIST_FILES) >SHA256SUMS
	@ls -l dist/

test-dist: dist
	scripts/wine-session.sh $(PYTHON) -m pytest -q tests/dist
