#!/bin/sh
# The sample host links none of the module: neither library is among its
# needed ones and no entry point among its undefined symbols; it calls
# dlopen, with the shared-object name the host header gives, which must be
# the built library's.
# usage: check_host_links.sh QELHOST LIBQELSOCK HOST_HEADER
set -eu
host=$1 lib=$2 header=$3
fail=0
needed=$(readelf -d "$host" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
case "$needed" in
  *libqelsock*|*libqelrt*) echo "qelhost is linked with the module: $needed"; fail=1 ;;
esac
undef=$(nm -D --undefined-only "$host" | awk '{ print $2 }' | sed 's/@.*//')
for name in QSckInit GetVer QSckCnnct QSckAccpt QSckSendp QSckRecvp QSckClose QSckError \
            QSckShutdown GetSem RelSem; do
  if printf '%s\n' "$undef" | grep -qx "$name"; then echo "qelhost refers to $name"; fail=1; fi
done
printf '%s\n' "$undef" | grep -qx dlopen || { echo "qelhost does not call dlopen"; fail=1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
want=$(sed -n 's/^#define QSCK_LIBRARY_NAME "\(.*\)"$/\1/p' "$header")
[ -n "$want" ] && [ "$soname" = "$want" ] || { echo "library soname '$soname', header names '$want'"; fail=1; }
[ "$fail" -eq 0 ] && echo "qelhost loads $want at run time and links none of it"
exit "$fail"
