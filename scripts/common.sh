# Shared set-up for scripts/demo and scripts/test: system packages, the virtual
# environment, and an incremental build of the trov_core module. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="${PYTHON:-python3}"

# Compile jobs at once: one per CPU unless the caller says.
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_need pkg... : installs the Debian packages that are not installed yet.
apt_need() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "==> apt-get install ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# pip_need requirements-file : installs it into the venv unless it is unchanged
# since the last install.
pip_need() {
  local req="$1" stamp="$VENV/.stamp-$(basename "$1")"
  if [ ! -f "$stamp" ] || ! cmp -s "$req" "$stamp"; then
    echo "==> pip install -r ${req#$ROOT/}"
    "$VENV/bin/pip" install -q --disable-pip-version-check -r "$req"
    cp "$req" "$stamp"
  fi
}

setup_build() {
  apt_need g++ pkg-config nlohmann-json3-dev libsqlite3-dev libpq-dev ccache
  if [ ! -x "$VENV/bin/python" ]; then
    echo "==> creating $VENV"
    "$PY" -m venv "$VENV"
  fi
  pip_need "$ROOT/scripts/requirements-build.txt"
  # A build tree configured from now on compiles through ccache: a file compiled
  # once with the same flags (another build tree, another checkout, a tree removed
  # and made again) is not compiled again.
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
}

# run_logged N cmd... : runs cmd, showing all of its output when it fails and
# only its last N lines when it succeeds.
run_logged() {
  local keep="$1" log
  shift
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "failed: $*" >&2
    return 1
  fi
  [ "$keep" -gt 0 ] && tail -n "$keep" "$log"
  rm -f "$log"
}
quiet() { run_logged 0 "$@"; }
summarize() { run_logged 3 "$@"; }

# with_progress LABEL cmd... : runs a build, showing "==> LABEL", then one line per
# stage and the compiler's count (scripts/progress.py) instead of its output; when
# it fails, the end of its output and where the rest is.
with_progress() {
  local label="$1" log status
  shift
  echo "==> $label"
  log="$(mktemp /tmp/trov-build.XXXXXX)"
  set +e
  "$@" 2>&1 | "$PY" "$ROOT/scripts/progress.py" "$log"
  status="${PIPESTATUS[0]}"
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "failed: $* (its whole output is in $log)" >&2
    return "$status"
  fi
  rm -f "$log"
}

# build_module [pip options...] : builds and installs the module and `trov`. The
# fixed build folder (build/{wheel_tag}, pyproject.toml) makes this incremental.
build_module() {
  local first=""
  [ -n "$(module_build_dir)" ] || first=" (the first build compiles for a few minutes)"
  (cd "$ROOT" && with_progress "building trov_core$first" \
    "$VENV/bin/pip" install -v --disable-pip-version-check --no-build-isolation --no-deps "$@" .)
}

# The module's build folder (the one built last, should there be several), once a
# build has made one.
module_build_dir() {
  local newest="" cache
  for cache in "$ROOT"/build/*/CMakeCache.txt; do
    grep -q '^TROV_BUILD_PYTHON:BOOL=ON' "$cache" 2>/dev/null || continue
    if [ -z "$newest" ] || [ "$cache" -nt "$newest" ]; then newest="$cache"; fi
  done
  if [ -n "$newest" ]; then dirname "$newest"; fi
}
