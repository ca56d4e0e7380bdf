#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it only
# touches apt when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format clang-tidy-16 ccache
  # the fuzz targets (libFuzzer needs clang; clang-14 cannot read libstdc++ 12's <expected>)
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libsecret-1-dev libglib2.0-dev libcpp-httplib-dev
  # the desktop window
  libgtk-4-dev libwebkitgtk-6.0-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and tools
  python3 python3-zeroconf openssl curl iproute2 jq nginx-light media-types usbmuxd wrk
  # the browser the front end's end-to-end tests drive
  chromium
  # the desktop window's tests (a display server), its install checks, and make run's
  # bridge from the network rig to the host's loopback
  xvfb xauth desktop-file-utils appstream-util socat
  # the Debian package's checks and its install test in a fresh Debian 12 (mmdebstrap)
  lintian appstream mmdebstrap
  # the Windows build, its installer (NSIS) and the Wine that runs its tests
  g++-mingw-w64-x86-64-posix wine64 nsis
)

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

# apt-get as root. Another apt (a second `make` beside this one, the system's own
# updates on a fresh machine) may hold apt's locks for a while: wait for it, up to
# ten minutes, rather than fail. `apt-get update` ignores apt's own lock timeout.
apt_get() {
  local err
  for _ in $(seq 120); do
    if err=$("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 >/dev/null); then
      [[ -z $err ]] || printf '%s\n' "$err" >&2
      return 0
    fi
    if [[ $err != *"Could not get lock"* ]]; then
      printf '%s\n' "$err" >&2
      return 1
    fi
    sleep 5
  done
  printf '%s\n' "$err" >&2
  return 1
}

# The Windows build compiles OpenSSL, libcurl, expat and {fmt} from Debian's own
# source packages (scripts/win-deps.sh): apt-get source needs deb-src entries.
src_list=/etc/apt/sources.list.d/quaylark-src.sources
need_update=0
if [[ ! -f $src_list ]]; then
  echo "deps: adding the Debian source archive ($src_list)" >&2
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  "${as_root[@]}" tee "$src_list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  need_update=0
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ((need_update)); then
  apt_get update -qq
fi

# The web front end's npm packages, exactly as its lock file says. npm keeps a copy of
# the lock it installed in node_modules; a newer lock (a pull, a checkout) installs again.
frontend=$(cd "$(dirname "$0")/../frontend" && pwd)
if [[ -f $frontend/package-lock.json ]]; then
  # Node.js is not among the Debian packages above: Debian 12's own is too old
  # for the front end's tools. Say so plainly here rather than fail inside npm.
  "$(dirname "$0")/check-node.py" "$frontend"
  if [[ ! -f $frontend/node_modules/.package-lock.json || $frontend/package-lock.json -nt $frontend/node_modules/.package-lock.json ]]; then
    echo "deps: npm ci in frontend/" >&2
    (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
