#!/usr/bin/env bash
# Makes the Debian package quillhold_VERSION-1_ARCH.deb with Debian's own tools (dpkg-shlibdeps,
# dpkg-deb, lintian), building the packaged program when none is given.
#
# Usage: scripts/package-deb.sh [--root ROOT_JSON] [--update-host HOST] [--out DIR] [--main FILE]
#   --root ROOT_JSON    the update repository's trusted root, carried as /opt/Quillhold/root.json;
#                       without it the program carries none and checks for no update
#   --update-host HOST  the update server (host or host:port) built into the program
#   --out DIR           where the package goes (default: build-deb/)
#   --main FILE         package this packaged program instead of building one (it must be the
#                       packaged form, built as below)
# Without --main the program is built in build-deb/tree (release flags, packaged form).
# Ends with lintian's report; an error of lintian fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

root_json="" update_host="" out="$top/build-deb" main=""
while [ $# -gt 0 ]; do
  case $1 in
    --root) root_json=$(realpath "${2:?--root needs a file}"); shift 2 ;;
    --update-host) update_host=${2:?--update-host needs a host}; shift 2 ;;
    --out) out=$(realpath -m "${2:?--out needs a directory}"); shift 2 ;;
    --main) main=$(realpath "${2:?--main needs a file}"); shift 2 ;;
    *) echo "usage: scripts/package-deb.sh [--root ROOT_JSON] [--update-host HOST] [--out DIR] [--main FILE]" >&2
       exit 2 ;;
  esac
done
[ -z "$root_json" ] || [ -f "$root_json" ] || { echo "package-deb: no file $root_json" >&2; exit 1; }

app_version=$(sed -n 's/^set(QUILLHOLD_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
version="$app_version-1"
arch=$(dpkg --print-architecture)
mkdir -p "$out"

if [ -z "$main" ]; then
  cmake -S . -B "$out/tree" -DCMAKE_BUILD_TYPE=Release -DQUILLHOLD_PACKAGED=ON \
    -DQUILLHOLD_TRUSTED_ROOT="$root_json" -DQUILLHOLD_UPDATE_HOST="$update_host" \
    -DQUILLHOLD_BENCH=OFF -DQUILLHOLD_HEAVY_TESTS=OFF >/dev/null
  cmake --build "$out/tree" --target main -j"${QUILLHOLD_JOBS:-4}"
  main=$out/tree/src/main
fi

# The tree as dpkg installs it.
stage=$out/quillhold_${version}_${arch}
rm -rf "$stage"
install -d -m 0755 "$stage/DEBIAN" "$stage/opt/Quillhold" "$stage/lib/systemd/system" \
  "$stage/etc/logrotate.d" "$stage/usr/share/doc/quillhold/examples" \
  "$stage/usr/share/lintian/overrides"
install -d -m 0750 "$stage/var/lib/quillhold"
install -d -m 0750 "$stage/var/lib/quillhold/work"
install -m 0755 "$main" "$stage/opt/Quillhold/main"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/opt/Quillhold/main"
[ -z "$root_json" ] || install -m 0644 "$root_json" "$stage/opt/Quillhold/root.json"
ln -s /usr/bin/restic "$stage/var/lib/quillhold/work/quillhold_linux_64"
install -m 0644 deploy/quillhold.service "$stage/lib/systemd/system/quillhold.service"
install -m 0644 deploy/logrotate/quillhold "$stage/etc/logrotate.d/quillhold"
install -m 0600 deploy/debian/config.json "$stage/usr/share/doc/quillhold/examples/config.json"
chmod 0644 "$stage/usr/share/doc/quillhold/examples/config.json"
install -m 0644 deploy/debian/copyright "$stage/usr/share/doc/quillhold/copyright"
sed -e "s/@VERSION@/$version/g" -e "s/@APP_VERSION@/$app_version/g" deploy/debian/changelog |
  gzip -9n >"$stage/usr/share/doc/quillhold/changelog.Debian.gz"
chmod 0644 "$stage/usr/share/doc/quillhold/changelog.Debian.gz"
install -m 0644 deploy/debian/lintian-overrides "$stage/usr/share/lintian/overrides/quillhold"
for script in preinst postinst prerm postrm; do
  sed -e "s/@APP_VERSION@/$app_version/g" "deploy/debian/$script" >"$stage/DEBIAN/$script"
  chmod 0755 "$stage/DEBIAN/$script"
done
echo /etc/logrotate.d/quillhold >"$stage/DEBIAN/conffiles"

# Depends: the libraries the program links, as dpkg-shlibdeps finds their packages, and
# restic, which the service runs.
shlibs=$out/shlibs
rm -rf "$shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: quillhold\n\nPackage: quillhold\nArchitecture: any\n' >"$shlibs/debian/control"
libs=$(cd "$shlibs" && dpkg-shlibdeps -O "$stage/opt/Quillhold/main" | sed -n 's/^shlibs:Depends=//p')
[ -n "$libs" ] || { echo "package-deb: dpkg-shlibdeps found no library" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@DEPENDS@/$libs, restic/" deploy/debian/control.in >"$stage/DEBIAN/control"

deb=$out/quillhold_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "made $deb"
echo "Depends: $libs, restic"

# lintian: warnings are shown, an error fails (the accepted warnings: README, "The Debian
# package").
# Its temporary files go to a directory of ours (lintian leaves some behind in TMPDIR).
lintian_tmp="$out/lintian-tmp"
rm -rf "$lintian_tmp" && mkdir -p "$lintian_tmp"
status=0
TMPDIR=$lintian_tmp lintian --fail-on error --tag-display-limit 0 "$deb" || status=$?
rm -rf "$lintian_tmp"
[ "$status" -eq 0 ] || exit "$status"
echo "lintian: no error"
