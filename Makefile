# Zentrolink: top-level commands. See README.md.
#   make demo   run Zentrolink with the simulated Korvane on http://127.0.0.1:18180/
#   make test   build both targets and run every test
#   make build  build the Linux target only

LINUX_PACKAGES := build-essential cmake libgtest-dev libssl-dev libsqlite3-dev \
                  python3 python3-pytest curl
JOBS ?= 2
PYTHON := /usr/bin/python3

.PHONY: all build demo test deps unit blackbox clean

all: build

deps:
	@scripts/install-deps.sh $(LINUX_PACKAGES)

build: deps
	cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_UNIT_TESTS=OFF >/dev/null
	cmake --build build/linux -j $(JOBS)

# Unit tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
unit: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZL_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

blackbox: build
	$(PYTHON) -m pytest -q tests/blackbox

test: unit blackbox

demo: build
	scripts/demo.sh

clean:
	rm -rf build
