#!/usr/bin/env bash
# Builds the libraries the Windows build links (OpenSSL, curl, libarchive, fmt, spdlog,
# GoogleTest; nlohmann-json as shipped) as static mingw-w64 libraries from Debian's own
# source packages, into a cache directory outside the source tree.
#
# Usage: scripts/windows-deps.sh            prints the install prefix on standard output
#        scripts/windows-deps.sh --print-prefix   prints where it would be, builds nothing
#        QUILLHOLD_WINDOWS_CACHE=/dir ...   chooses the cache (default ~/.cache/quillhold/windows-deps)
#        QUILLHOLD_JOBS=n ...               compilers run at once by each build (default: the cores)
#
# Every library is kept under a key made of its source version, its build flags, the
# compiler's version and the keys of the libraries it builds on; a library whose key is in
# the cache is not built again, so a second run takes seconds. Progress goes to standard
# error, each build's output to $CACHE/log/<name>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUILLHOLD_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillhold/windows-deps}
jobs=${QUILLHOLD_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
export RC=$triple-windres

mkdir -p "$cache/src" "$cache/pkg" "$cache/log" "$cache/build"
say() { echo "windows-deps: $*" >&2; }

# The versions of Debian's source package NAME that the deb-src lines offer, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV
}

# Unpacks the newest version of Debian's source package NAME that can be fetched (a security
# suite may list a version whose sources it does not serve: the release suite's is taken
# then), patches applied. Sets src_dir and src_version.
fetch_source() {
  local name=$1 version dir
  for version in $(source_versions "$name"); do
    dir=$cache/src/${name}_${version//:/_}  # no colon: make cannot take it in a path
    # A version found missing is not asked for again (for a day).
    if [ -n "$(find "$dir.unserved" -mmin -1440 2>/dev/null)" ]; then continue; fi
    if [ ! -f "$dir/.unpacked" ]; then
      rm -rf "$dir" && mkdir -p "$dir"
      say "fetching source package $name $version"
      if ! (cd "$dir" && apt-get source --only-source "$name=$version") \
        >"$cache/log/$name-source.log" 2>&1; then
        say "source package $name $version is not served; trying an older one"
        rm -rf "$dir"
        touch "$dir.unserved"
        continue
      fi
      touch "$dir/.unpacked"
    fi
    src_version=$version
    src_dir=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
    return 0
  done
  say "no source package for $name: is a deb-src line configured (scripts/install-deps.sh)?"
  return 1
}

compiler_id=$($CXX -dumpfullversion)-$($CC -dumpmachine)
key_of() { printf '%s\n' "$@" "$compiler_id" | sha256sum | cut -c1-16; }

# build NAME KEY FUNCTION: runs FUNCTION SRC_DIR PREFIX unless $cache/pkg/NAME-KEY exists,
# then prints that prefix.
build() {
  local name=$1 key=$2 fn=$3 prefix=$cache/pkg/$1-$2
  if [ ! -f "$prefix/.done" ]; then
    rm -rf "$prefix" "$cache/build/$name"
    mkdir -p "$prefix" "$cache/build/$name"
    say "building $name ($key)"
    local start=$SECONDS
    set +e
    (set -e; "$fn" "$cache/build/$name" "$prefix") >"$cache/log/$name.log" 2>&1
    local rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
      tail -n 40 "$cache/log/$name.log" >&2
      say "building $name failed; whole log: $cache/log/$name.log"
      return 1
    fi
    rm -rf "$cache/build/$name"
    touch "$prefix/.done"
    say "built $name in $((SECONDS - start)) s"
  fi
  echo "$prefix"
}

cmake_lib() { # SRC BUILD PREFIX [cmake options...]
  local src=$1 bld=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DQUILLHOLD_WINDOWS_DEPS="$deps_path" "$@"
  cmake --build "$bld" -j"$jobs"
  cmake --install "$bld"
}

# OpenSSL: only what TLS 1.2/1.3 clients and our signatures (RSA, ECDSA, Ed25519, SHA-2)
# need; no engines, modules, legacy provider or old ciphers, which also keeps the build short.
openssl_flags="mingw64 no-shared no-tests no-module no-legacy no-dso no-engine no-ssl3 no-dtls \
no-srp no-psk no-idea no-seed no-camellia no-aria no-bf no-cast no-des no-dsa no-rc2 no-rc4 no-rc5 \
no-md2 no-md4 no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 no-gost no-siphash no-blake2 no-ec2m \
no-cms no-cmp no-ts no-ocsp no-ct no-srtp no-sctp no-rfc3779 no-scrypt no-ui-console no-comp \
no-autoload-config no-multiblock no-nextprotoneg"
build_openssl() {
  cp -a "$openssl_src/." "$1/"
  cd "$1"
  # shellcheck disable=SC2086
  ./Configure $openssl_flags --prefix="$2" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
}

# curl: HTTPS (for updates) and SMTPS (for mail) over OpenSSL; Debian's patches that turn
# the build into its GnuTLS and NSS flavours are taken back first.
curl_flags="-DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
-DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF \
-DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON \
-DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_FTP=ON \
-DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON \
-DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_NTLM=ON \
-DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF"
build_curl() {
  cp -a "$curl_src/." "$1/src"
  (cd "$1/src" && for p in 99_nss 90_gnutls; do
    patch -R -p1 --no-backup-if-mismatch <"debian/patches/$p.patch"
  done)
  # shellcheck disable=SC2086
  cmake_lib "$1/src" "$1/build" "$2" $curl_flags
}

# libarchive: reading and writing zip/tar archives with zlib; no other codec, no regex
# library, no crypto library, no command-line tools. Debian's zlib is built without
# ZLIB_WINAPI: said here, since the build would find out by running a test program.
libarchive_flags="-DENABLE_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DZLIB_WINAPI=OFF \
-DZLIB_WINAPI_WITH_LIB=/usr/$triple/lib/libz.a -DPOSIX_REGEX_LIB=NONE -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
-DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
-DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF \
-DENABLE_CNG=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
-DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF -DENABLE_COVERAGE=OFF"
build_libarchive() {
  # shellcheck disable=SC2086
  cmake -S "$libarchive_src" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$2" $libarchive_flags
  # Only the static library: the project's install rules would want the DLL too.
  cmake --build "$1" -j"$jobs" --target archive_static
  mkdir -p "$2/lib" "$2/include"
  cp "$1/libarchive/libarchive_static.a" "$2/lib/libarchive.a"
  cp "$libarchive_src/libarchive/archive.h" "$libarchive_src/libarchive/archive_entry.h" "$2/include/"
}

fmt_flags="-DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON"
build_fmt() {
  # shellcheck disable=SC2086
  cmake_lib "$fmt_src" "$1" "$2" $fmt_flags
}

spdlog_flags="-DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
-DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON -DSPDLOG_BUILD_SHARED=OFF"
build_spdlog() {
  # shellcheck disable=SC2086
  cmake_lib "$spdlog_src" "$1" "$2" $spdlog_flags
}

gtest_flags="-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON"
build_googletest() {
  # shellcheck disable=SC2086
  cmake_lib /usr/src/googletest "$1" "$2" $gtest_flags
}

# nlohmann-json is headers and a CMake package description only, identical on every
# architecture: the Debian package's files are used as they are.
build_nlohmann_json() {
  mkdir -p "$2/include" "$2/share/cmake"
  cp -a /usr/include/nlohmann "$2/include/"
  cp -a /usr/share/cmake/nlohmann_json "$2/share/cmake/"
}

start=$SECONDS
fetch_source openssl
openssl_src=$src_dir openssl_version=$src_version
fetch_source curl
curl_src=$src_dir curl_version=$src_version
fetch_source libarchive
libarchive_src=$src_dir libarchive_version=$src_version
fetch_source fmtlib
fmt_src=$src_dir fmt_version=$src_version
fetch_source spdlog
spdlog_src=$src_dir spdlog_version=$src_version
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)

tool_key=$(sha256sum "$toolchain" | cut -c1-16)
openssl_key=$(key_of "$openssl_version" "$openssl_flags" "$tool_key")
curl_key=$(key_of "$curl_version" "$curl_flags" "$openssl_key" "$tool_key")
libarchive_key=$(key_of "$libarchive_version" "$libarchive_flags" "$zlib_version" "$tool_key")
fmt_key=$(key_of "$fmt_version" "$fmt_flags" "$tool_key")
spdlog_key=$(key_of "$spdlog_version" "$spdlog_flags" "$fmt_key" "$tool_key")
gtest_key=$(key_of "$gtest_version" "$gtest_flags" "$tool_key")
json_key=$(key_of "$json_version")
all_key=$(key_of "$openssl_key" "$curl_key" "$libarchive_key" "$fmt_key" "$spdlog_key" "$gtest_key" "$json_key")
final=$cache/prefix-$all_key
if [ "${1:-}" = --print-prefix ]; then
  echo "$final"
  exit 0
fi

if [ ! -f "$final/.done" ]; then
  # Two chains side by side: OpenSSL and curl; libarchive and the small libraries. Much of
  # each build is a configure step on one core, so the other chain fills the second.
  (
    deps_path=""
    build libarchive "$libarchive_key" build_libarchive >"$cache/build/libarchive.prefix"
    build nlohmann_json "$json_key" build_nlohmann_json >"$cache/build/nlohmann_json.prefix"
    build googletest "$gtest_key" build_googletest >"$cache/build/googletest.prefix"
    fmt_prefix=$(build fmt "$fmt_key" build_fmt)
    echo "$fmt_prefix" >"$cache/build/fmt.prefix"
    deps_path=$fmt_prefix
    build spdlog "$spdlog_key" build_spdlog >"$cache/build/spdlog.prefix"
  ) &
  second_chain=$!
  deps_path=""
  openssl_prefix=$(build openssl "$openssl_key" build_openssl) || { wait; exit 1; }
  deps_path=$openssl_prefix
  curl_prefix=$(build curl "$curl_key" build_curl) || { wait; exit 1; }
  wait "$second_chain" || exit 1
  libarchive_prefix=$(cat "$cache/build/libarchive.prefix")
  json_prefix=$(cat "$cache/build/nlohmann_json.prefix")
  gtest_prefix=$(cat "$cache/build/googletest.prefix")
  fmt_prefix=$(cat "$cache/build/fmt.prefix")
  spdlog_prefix=$(cat "$cache/build/spdlog.prefix")

  # One prefix for the project's build: the libraries' own prefixes merged.
  rm -rf "$final.tmp" && mkdir -p "$final.tmp"
  for p in "$json_prefix" "$gtest_prefix" "$fmt_prefix" "$spdlog_prefix" "$libarchive_prefix" \
    "$openssl_prefix" "$curl_prefix"; do
    cp -a "$p/." "$final.tmp/"
  done
  # Package descriptions name the prefix they were installed to; point them at the merged one.
  grep -rlF "$cache/pkg/" "$final.tmp" --include='*.cmake' --include='*.pc' | while read -r f; do
    sed -i -E "s#$cache/pkg/[a-z_]+-[0-9a-f]{16}#$final#g" "$f"
  done || true
  rm -rf "$final" && mv "$final.tmp" "$final"
  touch "$final/.done"
  say "dependencies ready in $((SECONDS - start)) s"
fi
echo "$final"
