#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root with dpkg -x
# and runs the installed programs from there. Whether a distribution would
# accept it is lintian's verdict, which .ci/run asks for.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
(cd "$build" && cpack -G DEB -B "$root/out" >/dev/null)
deb=$(ls "$root"/out/vux_*.deb)
dpkg -x "$deb" "$root/unpacked"

passed=0 failed=0
verdict() {  # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then echo "ok   $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
for f in usr/bin/vux usr/bin/padgen usr/bin/vuxmap \
         usr/share/man/man1/vux.1.gz usr/share/man/man1/padgen.1.gz usr/share/man/man1/vuxmap.1.gz \
         usr/share/doc/vux/copyright usr/share/doc/vux/changelog.gz; do
  verdict "the package holds $f" test -e "$root/unpacked/$f"
done
# The compressed pages are the source pages, byte for byte.
same_page() { zcat "$root/unpacked/usr/share/man/man1/$1.gz" | cmp -s - "$source/$2/$1"; }
verdict "vux.1.gz unpacks to vux/vux.1" same_page vux.1 vux
verdict "padgen.1.gz unpacks to padgen/padgen.1" same_page padgen.1 padgen
verdict "vuxmap.1.gz unpacks to vuxmap/vuxmap.1" same_page vuxmap.1 vuxmap
usage=$("$root/unpacked/usr/bin/vux" -u)
verdict "installed vux -u" test "$usage" == "$("$build/bin/vux" -u)"
mkdir "$root/run"
line=$(cd "$root/run" && "$root/unpacked/usr/bin/padgen" 10)
verdict "installed padgen 10" test "$line" == $'User specified 10 bytes written\r'
verdict "its pad.txt holds 10 bytes" test "$(stat -c %s "$root/run/pad.txt")" == 10
summary=$("$root/unpacked/usr/bin/vuxmap" --format=csv "$root/run/pad.txt" | tail -n 1)
verdict "installed vuxmap maps pad.txt" test "${summary%%,0,10,*}" == "\"$root/run/pad.txt\",summary"
# Every library of the toolchain that a program links is a dependency,
# libgcc-s1 among them (a sanitizer's libraries are dpkg-shlibdeps's to name).
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(objdump -p "$root"/unpacked/usr/bin/* | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
  case $lib in
    libc.so.*|libm.so.*) package=libc6 ;;
    libstdc++.so.*) package=libstdc++6 ;;
    libgcc_s.so.*) package=libgcc-s1 ;;
    *) continue ;;
  esac
  verdict "Depends names $package for $lib" grep -q "\b$package\b" <<< "$depends"
done
# The Python module, where the build has it, imports from its package and
# gives the figures of the installed vux.
# It comes in a package of its own, python3-vux.
if [[ -d "$build/python/vux" ]]; then
  verdict "the build makes python3-vux" test -f "$(ls "$root"/out/python3-vux_*.deb)"
  dpkg -x "$(ls "$root"/out/python3-vux_*.deb)" "$root/python"
  site="$root/python/usr/lib/python3/dist-packages"
  verdict "python3-vux holds the Python module" test -f "$site/vux/__init__.py"
  verdict "python3-vux holds its copyright file" test -f "$root/python/usr/share/doc/python3-vux/copyright"
  verdict "the programs' package holds no Python" test ! -e "$root/unpacked/usr/lib/python3"
  line=$(cd "$root/run" && PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "${PYTHON:-/usr/bin/python3}" -c \
    'import vux; f = vux.analyse_file("pad.txt"); print("1,%d,%f,%f,%f,%f,%f" % (f.samples, f.entropy, f.chi_square, f.mean, f.monte_carlo_pi, f.serial_correlation))')
  verdict "the installed module agrees with the installed vux" \
    test "$line" == "$("$root/unpacked/usr/bin/vux" -t "$root/run/pad.txt" | tail -n 1)"
  version=$(cd "$root/run" && PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "${PYTHON:-/usr/bin/python3}" -c \
    'import importlib.metadata, vux; print(vux.__version__, importlib.metadata.version("vux"))')
  project_version=$(sed -n 's/^project(vux VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
  verdict "the installed module and its metadata carry the project's version" \
    test "$version" == "$project_version $project_version"
fi
echo "package: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
