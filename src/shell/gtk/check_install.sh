#!/usr/bin/env bash
# Installs the desktop component into a scratch prefix and checks what landed:
# every file in its place, the menu entry and the AppStream file valid.
set -euo pipefail
build=$1 id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null
status=0
for f in bin/quaylark share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256,512x512}/apps/$id.png; do
  [ -s "$prefix/$f" ] || { echo "missing: $f" >&2; status=1; }
done
[ -x "$prefix/bin/quaylark" ] || { echo "not executable: bin/quaylark" >&2; status=1; }
desktop-file-validate "$prefix/share/applications/$id.desktop" || status=1
appstream-util validate-relax --nonet "$prefix/share/metainfo/$id.metainfo.xml" >/dev/null || {
  appstream-util validate-relax --nonet "$prefix/share/metainfo/$id.metainfo.xml" >&2
  status=1
}
# The entry starts the installed program and names the installed icon.
grep -qx "Exec=quaylark" "$prefix/share/applications/$id.desktop" || { echo "Exec is not quaylark" >&2; status=1; }
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || { echo "Icon is not $id" >&2; status=1; }
exit $status
