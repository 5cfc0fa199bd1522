#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lands there, and
# builds a small host outside the tree against that copy, finding the
# module one way: with pkg-config or with find_package.  The host is built
# as C and as C++ and run; so is the installed sample host.
# usage: install_test.sh pkg-config|cmake BUILD_DIR LIBDIR TINYHOST_SRC
# environment: CC CXX CFLAGS CXXFLAGS LDFLAGS CMAKE QEL_VERSION QEL_SOURCE_DIR
set -euo pipefail
way=$1 build=$2 libdir=$3 src=$4
cmake=${CMAKE:-cmake}
major=${QEL_VERSION%%.*}
work=$(mktemp -d /tmp/qelsock-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install ($way): $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

lib=$prefix/$libdir
for name in qelsock qelrt; do
  [ -f "$lib/lib$name.so.$QEL_VERSION" ] || fail "no lib$name.so.$QEL_VERSION"
  [ "$(readlink "$lib/lib$name.so.$major")" = "lib$name.so.$QEL_VERSION" ] || fail "lib$name.so.$major is no link to the library"
  [ "$(readlink "$lib/lib$name.so")" = "lib$name.so.$major" ] || fail "lib$name.so is no link to lib$name.so.$major"
  readelf -d "$lib/lib$name.so.$QEL_VERSION" | grep -q "(SONAME).*\[lib$name.so.$major\]" || fail "lib$name has not the soname lib$name.so.$major"
done
for h in qelsock.h qelcrit.h qelident.h qelmem.h qeltypes.h qsck_def.h qsck_fun.h qsck_str.h; do
  [ -f "$prefix/include/qelsock/$h" ] || fail "no include/qelsock/$h"
done
for f in pkgconfig/qelsock.pc cmake/qelsock/qelsockConfig.cmake cmake/qelsock/qelsockConfigVersion.cmake cmake/qelsock/qelsockTargets.cmake; do
  [ -f "$lib/$f" ] || fail "no $libdir/$f"
done
[ -x "$prefix/bin/qelhost" ] || fail "no bin/qelhost"
# An installed copy names no folder of the tree it was built in.
if grep -rIlF -e "$build" -e "$QEL_SOURCE_DIR" "$prefix"; then fail "build or source paths in the files above"; fi
# Nor do the run paths of the libraries and the sample host (the text check
# above skips binaries, whose debugging data names the sources anyway).
for elf in "$lib/libqelsock.so.$QEL_VERSION" "$lib/libqelrt.so.$QEL_VERSION" "$prefix/bin/qelhost"; do
  runpath=$(readelf -d "$elf" | grep -E '\((RPATH|RUNPATH)\)' || true)
  case "$runpath" in
    *"$build"*|*"$QEL_SOURCE_DIR"*) fail "$(basename "$elf") has a run path into the tree: $runpath" ;;
  esac
done

# The installed sample host finds the installed module beside it.
"$prefix/bin/qelhost" demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "installed qelhost demo failed"; }
grep -q ': ok$' "$work/demo.log" || { cat "$work/demo.log"; fail "installed qelhost demo not ok"; }

mkdir "$work/src"
cp "$src"/tinyhost.c "$src"/tinyhost.cpp "$src"/CMakeLists.txt "$work/src/"
case "$way" in
  pkg-config)
    export PKG_CONFIG_PATH=$lib/pkgconfig
    [ "$(pkg-config --modversion qelsock)" = "$QEL_VERSION" ] || fail "pkg-config version $(pkg-config --modversion qelsock)"
    # Hosts get the module alone (the runtime is its own dependency) and a
    # plain include path.
    pclibs=$(pkg-config --libs qelsock | sed 's/ *$//') pccflags=$(pkg-config --cflags qelsock | sed 's/ *$//')
    [ "$pclibs" = "-L$lib -lqelsock" ] || fail "pkg-config --libs: $pclibs"
    [ "$pccflags" = "-I$prefix/include/qelsock" ] || fail "pkg-config --cflags: $pccflags"
    read -r -a cflags <<<"$(pkg-config --cflags qelsock)"
    read -r -a libs <<<"$(pkg-config --libs qelsock)"
    read -r -a ccflags <<<"${CFLAGS:-}"
    read -r -a cxxflags <<<"${CXXFLAGS:-}"
    read -r -a ldflags <<<"${LDFLAGS:-}"
    "${CC:-cc}" "${ccflags[@]}" -Wall -Wextra -Werror "${cflags[@]}" -o "$work/tinyhost_c" \
      "$work/src/tinyhost.c" "${libs[@]}" -pthread "${ldflags[@]}"
    "${CXX:-c++}" "${cxxflags[@]}" -Wall -Wextra -Werror "${cflags[@]}" -o "$work/tinyhost_cxx" \
      "$work/src/tinyhost.cpp" "${libs[@]}" -pthread "${ldflags[@]}"
    # pkg-config gives no run path: the loader is told where the copy is.
    export LD_LIBRARY_PATH=$lib
    bins=("$work/tinyhost_c" "$work/tinyhost_cxx")
    ;;
  cmake)
    "$cmake" -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" || { cat "$work/configure.log"; fail "configure failed"; }
    "$cmake" --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }
    # The imported targets give the run path: nothing is set here.
    bins=("$work/build/tinyhost_c" "$work/build/tinyhost_cxx")
    ;;
  *) fail "unknown way" ;;
esac
for bin in "${bins[@]}"; do
  "$bin" || fail "$(basename "$bin") failed"
done
echo "install ($way): installed into a prefix, found, built as C and C++, run"
