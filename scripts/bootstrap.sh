#!/usr/bin/env bash
# Prepares a fresh machine for building and testing: picks CPython >= 3.12, creates .venv with the
# build and test dependencies, and installs the system packages the C++ side needs when missing.
# Usage: scripts/bootstrap.sh [gtest] [benchmark]
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv

python_ok() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1
}

pick_python() {
  local candidates=()
  [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
  candidates+=(python3.13 python3.12)
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for p in $(ls -d "$root"/versions/3.1[2-9]*/bin/python3 2>/dev/null | sort -rV); do candidates+=("$p"); done
  fi
  candidates+=(python3)
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 && python_ok "$c"; then command -v "$c"; return 0; fi
  done
  return 1
}

if [ ! -x "$venv/bin/python" ] || ! python_ok "$venv/bin/python"; then
  py=$(pick_python) || { echo "bootstrap: no CPython >= 3.12 found (set PYTHON=/path/to/python3.12)" >&2; exit 1; }
  echo "bootstrap: creating $venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

stamp="$venv/.deps-installed"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  "$venv/bin/python" -m pip install --quiet -r requirements-dev.txt
  touch "$stamp"
fi

apt_install() {
  local pkg=$1
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "bootstrap: installing $pkg with apt-get"
    if [ ! -f /tmp/.corvane-apt-updated ]; then apt-get update -qq && touch /tmp/.corvane-apt-updated; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$pkg" >/dev/null
  else
    echo "bootstrap: the system package '$pkg' is missing and apt-get is not usable here; install $pkg and re-run" >&2
    exit 1
  fi
}

has_cmake_package() {
  local name=$1
  find /usr/lib /usr/local/lib /usr/share /usr/local/share -name "${name}Config.cmake" -print -quit 2>/dev/null | grep -q .
}

for want in "$@"; do
  case "$want" in
    gtest) has_cmake_package GTest || apt_install libgtest-dev ;;
    benchmark) has_cmake_package benchmark || apt_install libbenchmark-dev ;;
    *) echo "bootstrap: unknown component $want" >&2; exit 2 ;;
  esac
done
