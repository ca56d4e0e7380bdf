#!/usr/bin/env bash
# The Wine runner's prefix handling (scripts/wine-run.sh), against a stand-in
# wine64 and wineserver that behave as Wine does where it matters: the first
# boot of a prefix writes its update stamp before it fills the system folder,
# a later boot of a stamped prefix fills nothing, and a program in a prefix
# without kernel32.dll ends with status 53. The stand-in can fail its first
# boots or hold one until the test lets it go.
#
#   scripts/wine-run-test.sh     exit status 0 when every case holds
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=$here/wine-run.sh
root=$(mktemp -d "${TMPDIR:-/tmp}/qk-wine-run-test.XXXXXX")
trap 'rm -rf "$root"' EXIT

fake=$root/bin
mkdir -p "$fake"
cat >"$fake/wine64" <<'EOF'
#!/usr/bin/env bash
ctl=$QK_FAKE_WINE
echo "wine $* @${WINEPREFIX##*/}" >>"$ctl/calls"
mkdir -p "$WINEPREFIX"
sys=$WINEPREFIX/drive_c/windows/system32
# This process belongs to the prefix's server until it ends.
procs=$ctl/server-$(stat -c %i "$WINEPREFIX").procs
mkdir -p "$procs"
touch "$procs/$$"
trap 'rm -f "$procs/$$"' EXIT
if [[ "$1 ${2:-}" == "wineboot --init" && ! -f $WINEPREFIX/.update-timestamp ]]; then
  echo 1 >"$WINEPREFIX/.update-timestamp"
  mkdir -p "$sys"
  : >"$sys/ntdll.dll"
  failures=$(cat "$ctl/boot-failures" 2>/dev/null || echo 0)
  if ((failures > 0)); then
    echo $((failures - 1)) >"$ctl/boot-failures"
    echo "wine: could not load kernel32.dll, status c0000135 (stand-in boot $failures)" >&2
    exit 53
  fi
  if [[ -p $ctl/hold ]]; then
    echo $$ >"$ctl/held"
    read -r _ <"$ctl/hold"
  fi
  for lib in kernelbase kernel32 msvcrt user32; do : >"$sys/$lib.dll"; done
fi
if [[ ! -f $sys/kernel32.dll ]]; then
  echo "wine: could not load kernel32.dll, status c0000135" >&2
  exit 53
fi
case $1 in
  wineboot | reg) ;;
  *) echo "ran $* in ${WINEPREFIX##*/}" ;;
esac
EOF
cat >"$fake/wineserver" <<'EOF'
#!/usr/bin/env bash
# A server per prefix folder, known by its inode as Wine's is: -p starts it
# (status 2: it runs already), -k ends it with the stand-in's processes in
# that prefix, -w waits until they are gone.
ctl=$QK_FAKE_WINE
echo "wineserver $* @${WINEPREFIX##*/}" >>"$ctl/calls"
inode=$(stat -c %i "$WINEPREFIX" 2>/dev/null) || exit 1
server=$ctl/server-$inode
case $1 in
  -p)
    [[ -e $server.up ]] && exit 2
    touch "$server.up"
    ;;
  -k*)
    rm -f "$server.up"
    for proc in "$server.procs"/*; do
      [[ -e $proc ]] && kill -KILL "${proc##*/}" 2>/dev/null
    done
    ;;
  -w)
    for proc in "$server.procs"/*; do
      [[ -e $proc ]] && tail -s 0.1 --pid="${proc##*/}" -f /dev/null
      rm -f "$proc"
    done
    ;;
esac
exit 0
EOF
chmod +x "$fake/wine64" "$fake/wineserver"
export QK_WINE=$fake/wine64

failed=0
# expect WHAT COMMAND...: the command succeeds, or WHAT is reported.
expect() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failed=1
  fi
}

# A case of its own: a fresh control folder and prefix path.
fresh_case() {
  case_dir=$root/$1
  mkdir -p "$case_dir/ctl"
  export QK_FAKE_WINE=$case_dir/ctl
  prefix=$case_dir/wine
}
# A complete prefix at the final path, nothing left beside it.
complete() {
  local lib
  [[ -f $prefix/.qk-ready-2 ]] || return 1
  for lib in ntdll kernelbase kernel32 msvcrt; do
    [[ -f $prefix/drive_c/windows/system32/$lib.dll ]] || return 1
  done
  ! compgen -G "$prefix.new.*" >/dev/null
}
# No prefix at the final path and nothing beside it.
nothing() { [[ ! -e $prefix ]] && ! compgen -G "$prefix.new.*" >/dev/null; }
first_boots() { grep -c '^wine wineboot --init' "$QK_FAKE_WINE/calls"; }
said() { grep -q -- "$1" "$case_dir/err"; }

# A fresh prefix, and one whose first boot fails once: made beside its place,
# moved there complete, and the program runs in it.
for failures in 0 1; do
  fresh_case "boot-failures-$failures"
  echo "$failures" >"$QK_FAKE_WINE/boot-failures"
  out=$("$run" "$prefix" hello.exe one 2>"$case_dir/err")
  expect "$failures failed boots: the run failed: $(cat "$case_dir/err")" test $? -eq 0
  expect "$failures failed boots: the program's output: $out" test "$out" = "ran hello.exe one in wine"
  expect "$failures failed boots: the prefix is not complete in place" complete
  expect "$failures failed boots: $(first_boots) first boots" test "$(first_boots)" -eq $((failures + 1))
done
expect "a failed first boot is not shown with what it printed: $(cat "$case_dir/err")" \
  said 'attempt 1 of 2.*status 53'
expect "the failed boot's output is missing" said 'stand-in boot 1'

# Both first boots fail: the run fails, shows both, and leaves nothing.
fresh_case boot-fails-twice
echo 2 >"$QK_FAKE_WINE/boot-failures"
"$run" "$prefix" hello.exe >/dev/null 2>"$case_dir/err"
expect "a prefix whose boots both fail: the run succeeded" test $? -ne 0
expect "a failed boot is not shown: $(cat "$case_dir/err")" said 'stand-in boot 2'
expect "the other failed boot is not shown: $(cat "$case_dir/err")" said 'stand-in boot 1'
expect "failed boots left something behind: $(ls "$case_dir")" nothing

# A prefix cut short in place (stamped, no kernel32.dll), with or without the
# setup's marker, is made again: booted where it is, it would never recover.
for damage in no-marker marker; do
  fresh_case "damaged-$damage"
  mkdir -p "$prefix/drive_c/windows/system32"
  echo 1 >"$prefix/.update-timestamp"
  : >"$prefix/drive_c/windows/system32/ntdll.dll"
  [[ $damage == marker ]] && touch "$prefix/.qk-ready-2"
  "$run" "$prefix" hello.exe >/dev/null 2>"$case_dir/err"
  expect "damaged ($damage): the run failed: $(cat "$case_dir/err")" test $? -eq 0
  expect "damaged ($damage): not said to be made again: $(cat "$case_dir/err")" said 'is incomplete'
  expect "damaged ($damage): the prefix is not complete in place" complete
done

# A run killed while it makes the prefix leaves nothing at the final path;
# the next run ends what still runs beside it, clears it, and makes the
# prefix.
fresh_case killed
mkfifo "$QK_FAKE_WINE/hold" "$QK_FAKE_WINE/held"
"$run" "$prefix" first.exe >/dev/null 2>&1 &
maker=$!
read -r boot <"$QK_FAKE_WINE/held"
{ kill -KILL "$maker" && wait "$maker"; } 2>/dev/null
expect "a killed maker left something at the final path: $(ls "$case_dir")" test ! -e "$prefix"
rm "$QK_FAKE_WINE/hold" "$QK_FAKE_WINE/held"
"$run" "$prefix" second.exe >/dev/null 2>"$case_dir/err"
expect "after a killed maker: the run failed: $(cat "$case_dir/err")" test $? -eq 0
expect "after a killed maker: the prefix is not complete in place: $(ls -a "$case_dir")" complete
expect "the killed maker's boot still runs" test ! -e "/proc/$boot"

# A run that starts while another makes the prefix waits for it, and boots
# no prefix of its own.
fresh_case together
mkfifo "$QK_FAKE_WINE/hold" "$QK_FAKE_WINE/held"
"$run" "$prefix" a.exe >"$case_dir/a.out" 2>&1 &
a=$!
read -r _ <"$QK_FAKE_WINE/held"
"$run" "$prefix" b.exe >"$case_dir/b.out" 2>&1 &
b=$!
echo go >"$QK_FAKE_WINE/hold"
wait "$a"
expect "together: the first run failed: $(cat "$case_dir/a.out")" test $? -eq 0
wait "$b"
expect "together: the second run failed: $(cat "$case_dir/b.out")" test $? -eq 0
expect "together: $(first_boots) first boots" test "$(first_boots)" -eq 1
expect "together: the prefix is not complete in place" complete

# --prepare makes the prefix and starts no server.
fresh_case prepare
"$run" --prepare "$prefix" 2>"$case_dir/err"
expect "--prepare failed: $(cat "$case_dir/err")" test $? -eq 0
expect "--prepare: the prefix is not complete in place" complete
expect "--prepare started a server" test "$(grep -c '^wineserver -p' "$QK_FAKE_WINE/calls")" -eq 0

if ((failed)); then
  exit 1
fi
echo "wine-run-test: every case holds"
