# Shared set-up for scripts/demo and scripts/test: system packages, the virtual
# environment, and an incremental build of the trov_core module. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="${PYTHON:-python3}"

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
  apt_need g++ pkg-config nlohmann-json3-dev libsqlite3-dev libpq-dev
  if [ ! -x "$VENV/bin/python" ]; then
    echo "==> creating $VENV"
    "$PY" -m venv "$VENV"
  fi
  pip_need "$ROOT/scripts/requirements-build.txt"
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

# Builds and installs the module; the fixed build folder makes this incremental.
build_module() {
  echo "==> building trov_core"
  (cd "$ROOT" && "$VENV/bin/pip" install -q --disable-pip-version-check --no-build-isolation --no-deps .)
}
