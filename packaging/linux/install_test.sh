#!/usr/bin/env bash
# The Debian package as a person meets it. Builds quaylark_<version>_amd64.deb
# from the build folder (cpack), lets lintian judge it (errors fail, warnings
# are listed), then in a fresh Debian 12 made by mmdebstrap: installs it with
# apt, which resolves every dependency; runs `quaylark --version`; starts the
# window under Xvfb, waits for it to show its title and paint, and takes a
# screenshot; validates the installed menu entry and AppStream file; removes
# the package and checks that none of its files is left.
#
#   install_test.sh BUILD_DIR VERSION [SCREENSHOT_DIR]
#
# The bare system is cached in ~/.cache/quaylark-debian12, named by a key
# made of what it holds and of the package lists this machine's apt has: when
# the archive moves on (a new apt-get update), the next run builds it again.
# Packages come from apt's own cache of archives on this machine first (what
# the build fetched), then from deb.debian.org; what had to be fetched is kept
# in the cache folder for the next run. The window runs in a network
# namespace of its own with no way out (its page searches for phones).
# Needs root (mmdebstrap's root mode, chroot); without it the test is skipped.
set -euo pipefail

host_archives=/var/cache/apt/archives
fetched=${XDG_CACHE_HOME:-$HOME/.cache}/quaylark-debian12/archives

# Links (or copies) the packages of the given folders into a system's own
# archive folder, where apt looks before it fetches.
feed() {
  local into=$1 dir
  shift
  mkdir -p "$into"
  for dir in "$@"; do
    compgen -G "$dir/*.deb" >/dev/null || continue
    cp -l -n "$dir"/*.deb "$into"/ 2>/dev/null || cp -n "$dir"/*.deb "$into"/
  done
}
# Keeps what a system had to fetch, for the next run.
keep_fetched() {
  local f name
  for f in "$1"/*.deb; do
    [[ -f $f ]] || continue
    name=$(basename "$f")
    [[ -e $host_archives/$name || -e $fetched/$name ]] && continue
    cp -l "$f" "$fetched/$name" 2>/dev/null || cp "$f" "$fetched/$name"
  done
}
# mmdebstrap's hooks call back here.
case ${1:-} in
--feed)
  feed "$2/var/cache/apt/archives" "$host_archives" "$fetched"
  exit
  ;;
--keep)
  keep_fetched "$2/var/cache/apt/archives"
  exit
  ;;
esac

build=$(cd "$1" && pwd)
version=$2
shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "package: skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (mmdebstrap, chroot, namespaces)"
for tool in mmdebstrap lintian cpack unshare python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done

say() { printf 'package: %s\n' "$*" >&2; }
started=$SECONDS

cache=$(dirname "$fetched")
mkdir -p "$fetched"
# Beside the cache: hard links to the archives need one file system.
work=$(mktemp -d "$cache/run-XXXXXX")
root=$work/root
cleanup() {
  # Nothing is mounted on the host side: every mount below lives in a mount
  # namespace that ends with its command.
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the package and lintian --------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$work/out/quaylark_${version}_amd64.deb
[[ -f $deb ]] || {
  say "cpack made no $deb:"
  ls -l "$work/out" >&2
  exit 1
}
say "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p' >&2
if ! lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>"$work/lintian.err"; then
  cat "$work/lintian.err" >&2
  say "lintian found errors:"
  cat "$work/lintian.log" >&2
  exit 1
fi
if [[ -s $work/lintian.log ]]; then
  say "lintian's warnings:"
  cat "$work/lintian.log" >&2
else
  say "lintian: no errors, no warnings"
fi

# ---- the bare Debian 12, cached ------------------------------------------------
suites=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)
# What the test itself needs in there: a virtual display, a session bus, and
# tools to find and draw a window. The validators come after the package, so
# that nothing they bring in can stand in for a dependency it forgot.
tools=(xvfb xauth dbus x11-utils x11-apps)
lists_state() {
  local f
  for f in /var/lib/apt/lists/deb.debian.org_*_InRelease; do
    [[ -f $f ]] && grep -m1 '^Date:' "$f"
  done
  return 0
}
key=$({
  printf '%s\n' "${suites[@]}" "${tools[@]}" variant=apt
  lists_state
} | sha256sum | cut -c1-16)
base=$cache/base-$key.tar

# One run builds the system at a time (another waits and takes it from the
# cache), and none removes it while another unpacks it.
exec 9>"$cache/lock"
flock 9
if [[ ! -f $base ]]; then
  say "building the bare Debian 12 ($base)"
  t0=$SECONDS
  rm -f "$cache"/base-*.tar
  mmdebstrap --mode=root --format=tar --variant=apt --include="$(
    IFS=,
    echo "${tools[*]}"
  )" \
    --skip=essential/unlink --skip=cleanup/apt/lists \
    --setup-hook="'$here/install_test.sh' --feed \"\$1\"" \
    --customize-hook="'$here/install_test.sh' --keep \"\$1\"" \
    bookworm "$base.part" "${suites[@]}" >"$work/mmdebstrap.log" 2>&1 || {
    tail -n 40 "$work/mmdebstrap.log" >&2
    rm -f "$base.part"
    exit 1
  }
  mv "$base.part" "$base"
  say "bare system built in $((SECONDS - t0)) s"
else
  say "bare system from the cache ($base)"
fi

# ---- the system under test -----------------------------------------------------
mkdir -p "$root"
tar -xf "$base" -C "$root"
flock -u 9
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service a package brings starts in here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
feed "$root/var/cache/apt/archives" "$host_archives" "$fetched"
cp "$deb" "$root/tmp/"
cp "$here/in_system.sh" "$root/tmp/"

# Runs a command inside the system, as its root, with its own /proc, /dev and
# /sys, in a mount namespace (and a PID namespace) that end with it. The
# system's folder becomes the root by pivot_root, not chroot: the web view's
# sandbox (bubblewrap) needs a root that is a mount of its own. Extra unshare
# options come first, up to "--".
in_system() {
  local opts=()
  while [[ $1 != -- ]]; do
    opts+=("$1")
    shift
  done
  shift
  unshare --mount --pid --fork --kill-child "${opts[@]}" -- sh -c '
    set -e
    r=$1; shift
    mount --make-rprivate /
    mount --bind "$r" "$r"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mkdir -p "$r/run/host"
    cd "$r"
    pivot_root . run/host
    # The host goes out of sight; the bare system may have no umount of its own.
    umount -l /run/host 2>/dev/null || /run/host/usr/bin/umount -l /run/host
    exec "$@"' sh "$root" "$@"
}

t0=$SECONDS
# A system thrown away after the test needs no flush after every file.
apt_install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends
  -o Dpkg::Options::=--force-unsafe-io)
install() {
  in_system -- "${apt_install[@]}" \
    "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1
}
if ! install; then
  # The lists the system was built with may name versions the archive has
  # since replaced: read them again, once.
  say "install failed; reading the package lists again"
  tail -n 5 "$work/install.log" >&2
  in_system -- apt-get update -q >"$work/update.log" 2>&1 || {
    cat "$work/update.log" >&2
    exit 1
  }
  install || {
    cat "$work/install.log" >&2
    exit 1
  }
fi
grep -E '^(Need to get|[0-9]+ upgraded)' "$work/install.log" >&2 || true
# Whatever else apt would bring (the Recommends) must exist too.
read -r -a recommends <<<"$(dpkg-deb -f "$deb" Recommends | sed 's/ *|[^,]*//g; s/,/ /g')"
in_system -- apt-get install -s -q "/tmp/$(basename "$deb")" "${recommends[@]}" >"$work/recommends.log" 2>&1 || {
  say "the package's Recommends cannot be installed:"
  cat "$work/recommends.log" >&2
  exit 1
}
keep_fetched "$root/var/cache/apt/archives"
say "installed with its dependencies in $((SECONDS - t0)) s"

# The package's own files, as dpkg lists them, for the check after removal.
in_system -- dpkg-query -L quaylark >"$work/files.txt"

# ---- inside: the program, its window and its files -----------------------------
# The window's page searches for phones: a network namespace of its own,
# with nothing but a loopback that is not even up.
mkdir -p "$root/tmp/out"
status=0
in_system --net -- sh /tmp/in_system.sh "$version" /tmp/out >"$work/in_system.log" 2>&1 || status=$?
cat "$work/in_system.log" >&2
[[ $status -eq 0 ]] || exit 1
if [[ -n $shots ]]; then
  mkdir -p "$shots"
  python3 "$here/xwd_png.py" "$root/tmp/out/window.xwd" "$shots/package-window.png" >/dev/null
  say "screenshot: $shots/package-window.png"
fi

# The menu entry and the AppStream file, with the desktop's own validators,
# brought in only now.
in_system -- "${apt_install[@]}" desktop-file-utils appstream >"$work/validators.log" 2>&1 || {
  cat "$work/validators.log" >&2
  exit 1
}
keep_fetched "$root/var/cache/apt/archives"
in_system -- desktop-file-validate /usr/share/applications/org.quaylark.Quaylark.desktop
in_system -- appstreamcli validate --no-net /usr/share/metainfo/org.quaylark.Quaylark.metainfo.xml

# ---- removal leaves nothing ------------------------------------------------------
in_system -- env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q quaylark >"$work/remove.log" 2>&1 || {
  cat "$work/remove.log" >&2
  exit 1
}
left=0
while IFS= read -r path; do
  [[ -z $path || $path == /. ]] && continue
  # Folders shared with other packages stay; a file, or a folder of ours, must go.
  if [[ -e $root$path && ! -d $root$path ]] || [[ -d $root$path && $path == */quaylark ]]; then
    say "left after removal: $path"
    left=1
  fi
done <"$work/files.txt"
[[ $left -eq 0 ]] || exit 1
if in_system -- dpkg-query -W quaylark >/dev/null 2>&1; then
  say "dpkg still knows quaylark after its removal"
  exit 1
fi
say "removed, nothing left; the whole test took $((SECONDS - started)) s"
