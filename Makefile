# Zentrolink: top-level commands. See README.md.
#   make demo   run Zentrolink with the simulated Korvane (PORT=N for another port than 18180)
#   make test   build both targets and run every test
#   make build  build the Linux target only
#   make bench  benchmarks beside nginx (not part of make test)

LINUX_PACKAGES := build-essential cmake libgtest-dev libssl-dev openssl libsqlite3-dev \
                  python3 python3-pytest python3-pytest-xdist curl wget python3-requests
JOBS ?= 2
PYTHON := /usr/bin/python3

# The black-box suites run in parallel (pytest-xdist). Most of a test's time
# is spent waiting on the server's timers, not computing, so there are more
# workers than cores. The tests marked `timing` (they measure a timing
# window) then run one after another, alone (scripts/pytest-phases.sh).
BLACKBOX_WORKERS ?= 4
XDIST = -n $(BLACKBOX_WORKERS) --dist loadgroup
PHASES = PYTHON=$(PYTHON) scripts/pytest-phases.sh "$(XDIST)" ""

.PHONY: all build demo test test-deps deps unit blackbox e2e e2e-win64 run-e2e-win64 deps-e2e clean deps-win64 build-win64 \
        blackbox-win64 bench deps-bench build-asan run-unit run-blackbox run-e2e run-blackbox-win64

all: build

deps:
	@scripts/install-deps.sh $(LINUX_PACKAGES)

build: deps
	cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/linux -j $(JOBS)

# Unit tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZL_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)

# Each stage is a target that builds what it needs and runs (unit, blackbox,
# ...), and a run-* target that only runs, for `make test` once everything
# is built.
# The include order of src/ is checked first: it needs no build and names
# the file and line of any include that runs against it.
RUN_UNIT = $(PYTHON) scripts/check-layers.py && cd build/asan && ctest --output-on-failure -j $(JOBS)
unit: build-asan
	$(RUN_UNIT)
run-unit:
	$(RUN_UNIT)

RUN_BLACKBOX = $(PHASES) tests/blackbox
blackbox: build
	$(RUN_BLACKBOX)
run-blackbox:
	$(RUN_BLACKBOX)

# What every stage needs is installed first (one package manager at a
# time); then three lanes run side by side, each building what its stages
# need and running them one after another: the Windows build, the Wine
# suite and the release files' tests (test-dist), the longest, in one; the Linux build, its suite, the browser tests
# and the ThreadSanitizer build and tests in the second; the ASan build, the
# unit tests, the suite against that build and the fuzz build and smoke in
# the third. Most test time is spent waiting on timers, so a lane's tests
# share the cores with another lane's build. Builds run below the tests
# (nice), so that a server waking from its timer gets a core at once and
# the tests that measure timing windows keep them; the Windows and Linux
# builds, which the two longest suites wait for, run above the others. Each stage's output goes to
# build/logs/<stage>.log and is printed when it fails
# (scripts/run-stages.sh). Any stage alone: make unit, make blackbox, ...
test: test-deps
	scripts/run-stages.sh "nice5:build-win64 run-blackbox-win64 run-e2e-win64 test-dist" \
	    "nice5:build run-blackbox run-e2e nice10:build-tsan run-blackbox-tsan" \
	    "nice10:build-asan run-unit run-blackbox-asan nice10:fuzz-build run-fuzz-smoke"

# The real clients the black-box tests drive: ffmpeg/ffprobe, VLC, XMLTV's
# validator for the guide, and Kodi with its IPTV add-on (and the stream
# add-ons it requires) under Xvfb.
MEDIA_CLIENTS := ffmpeg vlc xmltv-util xvfb kodi kodi-pvr-iptvsimple kodi-inputstream-ffmpegdirect \
                 kodi-inputstream-adaptive kodi-inputstream-rtmp
test-deps: deps deps-win64 deps-fuzz deps-e2e deps-dist
	@scripts/install-deps.sh $(MEDIA_CLIENTS)
	scripts/fetch-sqlite.sh
	scripts/fetch-openssl.sh

# The web front end in headless Chromium (Debian's), driven by playwright-core
# from the npm registry, against the real binary and the simulator.
E2E_DIR := tests/e2e

deps-e2e:
	@scripts/install-deps.sh chromium
	@command -v npm >/dev/null || scripts/install-deps.sh npm
	@[ -f $(E2E_DIR)/node_modules/playwright-core/package.json ] || \
	    (cd $(E2E_DIR) && npm ci --no-audit --no-fund)

RUN_E2E = cd $(E2E_DIR) && node --test --test-concurrency=1 frontend.test.js daily.test.js walk2.test.js address.test.js https.test.js apps.test.js
e2e: build deps-e2e
	$(RUN_E2E)
run-e2e:
	$(RUN_E2E)

# The installable app's test against the Windows build, under Wine (one
# Wine session for the simulator and the server, which must share it).
RUN_E2E_WIN64 = cd $(E2E_DIR) && ZL_TARGET=win64 ../../scripts/wine-session.sh node --test https.test.js
e2e-win64: build-win64 deps-e2e
	$(RUN_E2E_WIN64)
run-e2e-win64:
	$(RUN_E2E_WIN64)

# PORT=N serves the demo on another port than 18180.
PORT := $(if $(filter command line,$(origin PORT)),$(PORT))
demo: build
	scripts/demo.sh $(if $(PORT),--port $(PORT))

# Benchmarks (never part of `make test`): every bench/*.py, each beside its
# anchor (nginx for the static files). BENCH=word narrows it to the
# benchmarks whose name contains the word; REF=main also builds that git
# revision and measures it beside this build. See bench/README.md.
BENCH ?=
REF ?=
deps-bench:
	@bench/install-deps.sh

bench: build deps-bench
	ZL_BENCH_REF=$(REF) bench/run-all $(BENCH)

clean:
	rm -rf build

# ---- Windows target (win64): MinGW-w64 cross build, tests under Wine ----
# build/win64/zentrolink.exe, korvane-sim.exe and the desktop test driver.
# The black-box suite runs again against them inside a private Wine session
# (own Xvfb display, prefix and wineserver; ANSI code page 932), plus the
# desktop tests of the tray, menu and settings dialog.
WIN64_PACKAGES := g++-mingw-w64-x86-64-posix wine wine64 xvfb fonts-ipafont-gothic \
                  imagemagick locales python3 python3-pytest python3-pytest-xdist dpkg-dev perl make
WIN64_TESTS ?= tests/blackbox

# Wine takes ANSI code page 932 from LC_ALL=ja_JP.UTF-8; with the locale
# generated it also passes non-ASCII command-line arguments through intact.
deps-win64:
	@scripts/install-deps.sh $(WIN64_PACKAGES)
	@locale -a | grep -qix 'ja_JP.utf8' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8

# OpenSSL is built from Debian's source for it, once per clone
# (scripts/fetch-openssl.sh; about 15 seconds on 15 cores, then cached).
build-win64: deps-win64
	scripts/fetch-sqlite.sh
	scripts/fetch-openssl.sh
	cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/win64 -j $(JOBS)

# One Wine session runs the unit tests (the portable ones that need no POSIX
# calls, and the Win32 layer's); then the black-box suite runs with
# WIN64_WORKERS pytest-xdist workers, each inside a Wine session of its own
# (scripts/wine-session.sh as the worker's Python). One session cannot be
# shared: the names Korvane and Zentrolink register (window classes, the
# named pipe, the file mapping) are one namespace per wineserver, so two
# tests at once would find each other's simulator and server. The title-match
# table of the Korvane names is written for the UTF-8 code page; its code
# page 932 counterpart is in tests/unit/win32.
WIN64_UNIT_FILTER := -KorvaneNames.TitleMatch
WIN64_WORKERS ?= 3

RUN_BLACKBOX_WIN64 = scripts/wine-session.sh wine build/win64/unit_tests.exe --gtest_filter=$(WIN64_UNIT_FILTER) && \
	ZL_TARGET=win64 PYTHON=$(PYTHON) scripts/pytest-phases.sh \
	    "--dist loadgroup --tx $(WIN64_WORKERS)*popen//python=scripts/wine-python.sh" \
	    scripts/wine-session.sh $(WIN64_TESTS)
blackbox-win64: deps build-win64
	$(RUN_BLACKBOX_WIN64)
run-blackbox-win64:
	$(RUN_BLACKBOX_WIN64)

# ---- Fuzzing (fuzz/, libFuzzer with ASan and UBSan, Debian's clang) ----
# `make test` replays every target's corpus and past crash inputs and fuzzes
# each for FUZZ_SMOKE_SECONDS; `make fuzz` fuzzes each for FUZZ_SECONDS (or
# only FUZZ_TARGETS) and keeps what it finds in build/fuzz/work/.
FUZZ_PACKAGES := clang libclang-rt-14-dev llvm cmake libssl-dev libsqlite3-dev
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=

.PHONY: deps-fuzz fuzz-build fuzz-smoke run-fuzz-smoke fuzz

deps-fuzz:
	@scripts/install-deps.sh $(FUZZ_PACKAGES)

fuzz-build: deps-fuzz
	JOBS=$(JOBS) fuzz/run.sh build

fuzz-smoke: fuzz-build
	fuzz/run.sh run $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)
run-fuzz-smoke:
	fuzz/run.sh run $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

fuzz: fuzz-build
	fuzz/run.sh run $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# ---- Sanitizer builds of the whole program ----
# The black-box suite against the ASan+UBSan build that `make unit` makes
# (build/asan holds zentrolink, korvane-sim and korvane-probe as well), and
# the concurrency and shell tests against a ThreadSanitizer build. A report
# on a server's standard error fails the test that caused it (conftest.py).
# Both are part of `make test`; `make check-deep` adds the whole suite under
# ThreadSanitizer and a long fuzz run of every target.
SANITIZER_WORKER_CYCLES ?= 100
SANITIZER_RELAY_CYCLES ?= 20
TSAN_TESTS ?= tests/blackbox/test_concurrency.py tests/blackbox/test_shell.py tests/blackbox/test_slow_clients.py \
              tests/blackbox/test_https.py

.PHONY: blackbox-asan run-blackbox-asan build-tsan blackbox-tsan run-blackbox-tsan check-deep

RUN_BLACKBOX_ASAN = ZL_BUILD_DIR=build/asan ZL_WORKER_CYCLES=$(SANITIZER_WORKER_CYCLES) \
	ZL_RELAY_CYCLES=$(SANITIZER_RELAY_CYCLES) $(PHASES) tests/blackbox
blackbox-asan: build-asan
	$(RUN_BLACKBOX_ASAN)
run-blackbox-asan:
	$(RUN_BLACKBOX_ASAN)

build-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_SANITIZE_THREAD=ON -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/tsan -j $(JOBS)

RUN_BLACKBOX_TSAN = ZL_BUILD_DIR=build/tsan ZL_WORKER_CYCLES=$(SANITIZER_WORKER_CYCLES) \
	ZL_RELAY_CYCLES=$(SANITIZER_RELAY_CYCLES) $(PHASES) $(TSAN_TESTS)
blackbox-tsan: build-tsan
	$(RUN_BLACKBOX_TSAN)
run-blackbox-tsan:
	$(RUN_BLACKBOX_TSAN)

# Under ThreadSanitizer's slowdown the two-readers test loses its race with
# the 5-second send limit (a property of the test's timing, not a fault).
check-deep: build-tsan
	$(MAKE) blackbox-tsan TSAN_TESTS="tests/blackbox -k 'not two_simultaneous_requests'"
	$(MAKE) fuzz

# Releases: make install, deb, dist-win64, dist, test-dist.
include mk/dist.mk
