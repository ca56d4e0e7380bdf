#!/usr/bin/env bash
# Builds the libraries the Windows cross build links (OpenSSL, libcurl, expat,
# {fmt}, GoogleTest) from Debian's own source packages, static and minimal,
# and prints the folder they were installed in. Header-only libraries
# (nlohmann-json, cpp-httplib) are copied from the Debian packages. OpenSSL
# and libcurl, which needs it, build beside the three others, so that the
# steps one library runs alone (configuring, archiving, installing) leave no
# core idle.
#
#   scripts/win-deps.sh            build when missing, print the prefix
#
# The prefix lives outside every build tree, named by a hash of this script,
# the source versions and the compiler, so a second checkout or a clean build
# reuses it and any change to one of them builds afresh.
set -euo pipefail

triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
jobs=${QK_WIN_DEPS_JOBS:-2}

# Each library is built from the version the Linux build uses (deps.sh
# installed it); where the archive no longer serves that one, from the newest
# it does. The candidates, in order, are part of the cache's name.
declare -A source_of=(
  [openssl]=libssl-dev [curl]=libcurl4-openssl-dev [expat]=libexpat1-dev [fmtlib]=libfmt-dev
)
declare -A candidates_of=()
versions=""
for src in openssl curl expat fmtlib; do
  known=$(apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu)
  if [[ -z $known ]]; then
    echo "win-deps: no source package $src: scripts/deps.sh adds the deb-src entry; run apt-get update" >&2
    exit 1
  fi
  installed=$(dpkg-query -W -f='${Version}' "${source_of[$src]}")
  list=$( (grep -xF "$installed" <<<"$known" || true) && grep -vxF "$installed" <<<"$known" || true)
  candidates_of[$src]=$(tr '\n' ' ' <<<"$list")
  versions+="$src=${candidates_of[$src]% } "
done
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
versions+="googletest=$gtest_version "
versions+="nlohmann=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev) "
versions+="httplib=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev) "

hash=$( (
  cat "$0"
  echo "$versions"
  "$cxx" --version | head -1
) | sha256sum | cut -c1-16)
cache=${QK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaylark/win-deps}
prefix=$cache/$hash

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

log() { echo "win-deps: $*" >&2; }
log "building into $prefix ($versions)"
started=$(date +%s)

# One builder at a time per prefix: a second configure waits for the first.
mkdir -p "$cache"
exec 9>"$cache/.lock-$hash"
flock 9
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/.work-$hash-XXXXXX")
# A build that stopped half-way leaves nothing that looks usable.
trap 'rm -rf "$work"; [[ -f $prefix/.complete ]] || rm -rf "$prefix"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

fetch() { # fetch SOURCE -> prints the unpacked folder (a folder of its own per source)
  local src=$1 version
  mkdir -p "$work/$src"
  for version in ${candidates_of[$src]}; do
    if (cd "$work/$src" && apt-get source -qq --only-source "$src=$version" >"$work/$src.fetch.log" 2>&1); then
      log "$src $version"
      find "$work/$src" -maxdepth 1 -mindepth 1 -type d -name "$src-*" | head -1
      return
    fi
  done
  cat "$work/$src.fetch.log" >&2
  log "apt-get source $src failed for every version (${candidates_of[$src]})"
  exit 1
}

# CMake projects share one cross setup.
toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_configure() { # cmake_configure SRC_DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >"$dir.log" 2>&1 ||
    {
      tail -40 "$dir.log" >&2
      exit 1
    }
}
cmake_install() { # cmake_install SRC_DIR: with the chain's jobs
  local dir=$1
  { cmake --build "$dir/_build" -j "$chain_jobs" && cmake --install "$dir/_build"; } >>"$dir.log" 2>&1 || {
    tail -40 "$dir.log" >&2
    exit 1
  }
}
cmake_build() { # cmake_build SRC_DIR [cmake args...]
  cmake_configure "$@"
  cmake_install "$1"
}
# Says how long a library took (seconds since the chain's last report).
built() {
  log "$1 built ($SECONDS s)"
  SECONDS=0
}

# OpenSSL with libcurl on all jobs, and beside them expat, {fmt} and
# GoogleTest on one; each in a subshell of its own, which a failed step ends.
(
  SECONDS=0
  chain_jobs=$jobs
  # OpenSSL: the libraries only, no shared objects, engines, modules or tools.
  dir=$(fetch openssl)
  # Chained with &&: a subshell tested by || runs on past a failed step even under set -e.
  (
    cd "$dir" &&
    ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib --release \
      no-shared no-tests no-engine no-module no-dso no-legacy no-comp no-ui-console no-autoload-config \
      no-ssl3 no-dtls no-srp no-psk no-sctp no-ktls \
      no-camellia no-idea no-seed no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool no-sm2 no-sm3 no-sm4 \
      no-aria no-bf no-cast no-des no-gost no-cms no-ts no-ocsp no-ct no-srtp no-nextprotoneg \
      no-dsa no-ec2m no-siphash no-scrypt \
      CC=gcc-posix CXX=g++-posix >"$dir.log" 2>&1 &&
    make -j "$jobs" build_libs >>"$dir.log" 2>&1 &&
    make install_dev >>"$dir.log" 2>&1
  ) || {
    tail -40 "$dir.log" >&2
    exit 1
  }
  built openssl

  # libcurl: HTTPS through OpenSSL and nothing else.
  dir=$(fetch curl)
  curl_off=()
  for p in DICT FILE FTP GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP COOKIES ALTSVC HSTS \
    NTLM KERBEROS_AUTH NEGOTIATE_AUTH DIGEST_AUTH AWS NETRC PROXY DOH MIME GETOPTIONS PROGRESS_METER; do
    curl_off+=("-DCURL_DISABLE_$p=ON")
  done
  cmake_build "$dir" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON "${curl_off[@]}"
  built curl
) &
ssl_chain=$!
(
  SECONDS=0
  chain_jobs=1
  # expat: the library alone.
  dir=$(fetch expat)
  [[ -f $dir/CMakeLists.txt ]] || dir=$dir/expat
  cmake_configure "$dir" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
  # Debian's security patches test "#if XML_DTD == 1", as its own (autotools)
  # build defines it; expat's CMake defines it empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/; s/^#define XML_NS$/#define XML_NS 1/' "$dir/_build/expat_config.h"
  cmake_install "$dir"
  built expat

  # {fmt}
  dir=$(fetch fmtlib)
  cmake_build "$dir" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  built fmt

  # GoogleTest from the sources the googletest package ships.
  log "googletest"
  cp -r /usr/src/googletest "$work/googletest"
  cmake_build "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  built googletest
) &
small_chain=$!
failed=0
wait "$ssl_chain" || failed=1
wait "$small_chain" || failed=1
if ((failed)); then
  log "a library did not build (see above)"
  exit 1
fi

# Header-only libraries, as the Debian packages ship them.
log "nlohmann-json, cpp-httplib"
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
cp /usr/include/httplib.h "$prefix/include/"

echo "$versions" >"$prefix/.complete"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"
