#!/usr/bin/env bash
# Python inside a Wine session of its own: a pytest-xdist worker for the
# Windows suite (each worker needs its own wineserver; see the Makefile).
exec "$(dirname "$0")/wine-session.sh" "${PYTHON:-/usr/bin/python3}" "$@"
