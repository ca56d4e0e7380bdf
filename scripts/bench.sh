#!/usr/bin/env bash
# Runs the benchmarks (built by `make build`). Figures only; never pass/fail.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/${PRESET:-default}/bench

# net: 1 GiB over HTTPS from nginx on 127.0.0.1, qk::net::Client vs curl.
"$BIN/net_download" --size "${NET_BENCH_MIB:-1024}" --rounds "${NET_BENCH_ROUNDS:-3}"

# store: open 200,000 history entries and 50,000 gone records vs `jq -c .`; memory
# per entry; MarkSafe rate with a flush per record (the folder goes under
# STORE_BENCH_DIR, which should be on a real disk).
"$BIN/store_bench" --dir "${STORE_BENCH_DIR:-build}" --marks "${STORE_BENCH_MARKS:-2000}"

# transfer: the engine's verified, flushed copies of one 1 GiB file and 1,000
# files of 2 MiB from nginx on 127.0.0.1, vs curl + sha256sum and curl alone;
# peak memory (goal: under 40 MB) and the disk's flush speed. Destinations go under
# TRANSFER_BENCH_DIR, which should be on a real disk.
# Each case beside its limits measured in the same run: (a) min(curl alone, disk
# write + flush, SHA-256 on one core); (b) min(curl alone, disk write + flush).
# TRANSFER_BENCH_BIG_MIB and TRANSFER_BENCH_FILES make a quick run possible.
"$BIN/transfer_bench" --dir "${TRANSFER_BENCH_DIR:-build}" --rounds "${TRANSFER_BENCH_ROUNDS:-1}" \
  --big-mib "${TRANSFER_BENCH_BIG_MIB:-1024}" --files "${TRANSFER_BENCH_FILES:-1000}"
# transfer: a deletion's read-back of the same sizes (copies under TRANSFER_BENCH_DIR),
# beside the disk's cold read alone and SHA-256 alone in the same run; goal 0.9x of
# the smaller.
"$BIN/read_back_bench" --dir "${TRANSFER_BENCH_DIR:-build}" --big-mib "${TRANSFER_BENCH_BIG_MIB:-1024}" \
  --files "${TRANSFER_BENCH_FILES:-1000}"
# (c) a phone over Wi-Fi: 1,000 files of 3 MB behind a 100 MB/s link (tbf in the
# network rig's phone namespace) with 8 ms per answer, vs the link's rate and
# curl fetching the same files one after another.
tests/rig/rig.sh run --quiet -- "$BIN/transfer_bench" --dir "${TRANSFER_BENCH_DIR:-build}" \
  --link-mbit 800 --delay-ms 8 --big-mib 0 --files "${TRANSFER_BENCH_FILES:-1000}" --file-kib 2930 ||
  echo "transfer_bench (c): the rig could not run (status $?)"

# discovery: Find with a 3 s budget inside the network rig (namespaces, phone
# simulator, fake USB multiplexer): when each route's first candidate arrives,
# and when the search ends with every route answering or the probed ones silent.
tests/rig/rig.sh run --quiet --usbmux -- "$BIN/discovery_find" --rounds "${DISCOVERY_BENCH_ROUNDS:-3}" ||
  echo "discovery_find: the rig could not run (status $?)"

# web shell: thumbnails from the laptop's cache through quaylark-web, requests
# per second and latency with 8 concurrent clients (wrk), phone simulator on
# 127.0.0.1.
"$BIN/web_thumbs" --seconds "${WEB_BENCH_SECONDS:-10}" --connections 8

# frontend: the library grid with 50,000 items in Chromium: listing to first painted
# grid, tile elements in the page, longest frame while scrolling, bundle size.
node bench/frontend/grid_bench.mjs

# session: ListAssets of a 50,000-item library (the laptop's own time beside
# the phone's and a bare JSON parse of the same pages; goal: own at most 1.5x
# the parse), and the "transfer" events of a fast job (at most one per 150 ms
# while a file moves; a 50,000-asset job hands every mark over once).
"$BIN/session_bench" --items "${SESSION_BENCH_ITEMS:-50000}" --rounds "${SESSION_BENCH_ROUNDS:-3}"

# desktop window: cold start to the first painted page and the round trip of a bound
# method (1,000 calls of Phones), beside quaylark-web in Chromium; inside the network
# rig (the page searches as it loads) under a virtual display.
tests/rig/rig.sh run --quiet -- src/shell/gtk/under_display.sh env QK_BUILD="$PWD/build/${PRESET:-default}" \
  node bench/desktop/window_bench.mjs || echo "window_bench: could not run (status $?)"
