#!/usr/bin/env bash
# Builds the Debian package of the build with CPack and checks it: its
# control fields, its contents (dpkg-deb -c), the word size of what it
# holds, that it names no folder of the build, the relay's systemd unit
# and sample configuration with their control files, and that the sample
# host unpacked from it runs the demo against the unpacked module.
# usage: package_test.sh BUILD_DIR LIBDIR SIZEOF_VOID_P
# environment: CPACK QEL_VERSION QEL_SOURCE_DIR
set -euo pipefail
build=$1 libdir=$2 ptrsize=$3
major=${QEL_VERSION%%.*}
work=$(mktemp -d /tmp/qelsock-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*"; exit 1; }

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/qelsock_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls "$work"; fail "not one package"; }
deb=${debs[0]}

if [ "$ptrsize" = 4 ]; then arch=i386 elf="ELF 32-bit"; else arch=$(dpkg --print-architecture) elf="ELF 64-bit"; fi
[ "$(dpkg-deb -f "$deb" Package)" = qelsock ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$QEL_VERSION-1" ] || fail "version $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on the C library: $(dpkg-deb -f "$deb" Depends)"

dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' >"$work/contents"
want=()
for name in qelsock qelrt; do
  want+=("./usr/$libdir/lib$name.so.$QEL_VERSION"
         "./usr/$libdir/lib$name.so.$major -> lib$name.so.$QEL_VERSION"
         "./usr/$libdir/lib$name.so -> lib$name.so.$major")
done
for h in qelsock.h qelcrit.h qelident.h qelmem.h qeltypes.h qsck_def.h qsck_fun.h qsck_str.h; do
  want+=("./usr/include/qelsock/$h")
done
want+=("./usr/$libdir/pkgconfig/qelsock.pc" "./usr/$libdir/cmake/qelsock/qelsockConfig.cmake"
       "./usr/$libdir/cmake/qelsock/qelsockConfigVersion.cmake"
       "./usr/$libdir/cmake/qelsock/qelsockTargets.cmake" "./usr/bin/qelhost"
       "./usr/lib/systemd/system/qelhost-relay@.service" "./etc/qelhost/relay/example.conf.sample"
       "./usr/share/doc/qelsock/relay.md")
for entry in "${want[@]}"; do
  grep -qxF "$entry" "$work/contents" || { cat "$work/contents"; fail "missing: $entry"; }
done

dpkg-deb -x "$deb" "$work/root"
# The relay's service: the unit runs the packaged qelhost on a file in
# /etc/qelhost/relay, whose sample is a conffile; the maintainer scripts
# keep the loader's cache (what CPack's own would do) besides systemd's.
unit=$work/root/usr/lib/systemd/system/qelhost-relay@.service
grep -qxF 'ExecStart=/usr/bin/qelhost relay --config /etc/qelhost/relay/%i.conf' "$unit" ||
  fail "the unit's ExecStart: $(grep '^ExecStart=' "$unit")"
grep -qxF 'Documentation=file:///usr/share/doc/qelsock/relay.md' "$unit" ||
  fail "the unit's Documentation: $(grep '^Documentation=' "$unit")"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/qelhost/relay/example.conf.sample ] ||
  fail "conffiles: $(cat "$work/control/conffiles" 2>&1)"
for script in postinst postrm; do
  grep -q '^ *ldconfig$' "$work/control/$script" || fail "$script does not run ldconfig"
  sh -n "$work/control/$script" || fail "$script is no shell script"
done
for bin in "usr/$libdir/libqelsock.so.$QEL_VERSION" "usr/$libdir/libqelrt.so.$QEL_VERSION" usr/bin/qelhost; do
  file -L "$work/root/$bin" | grep -q "$elf" || fail "$bin is not $elf: $(file -L "$work/root/$bin")"
done
if grep -rIlF -e "$build" -e "$QEL_SOURCE_DIR" "$work/root"; then fail "build or source paths in the files above"; fi
"$work/root/usr/bin/qelhost" --lib "$work/root/usr/$libdir/libqelsock.so.$major" demo >"$work/demo.log" 2>&1 &&
  grep -q ': ok$' "$work/demo.log" || { cat "$work/demo.log"; fail "the unpacked sample host failed"; }
echo "package: $(basename "$deb"), $(wc -l <"$work/contents") entries, checked"
