#!/usr/bin/env bash
# The README's first command, run in a copy of the source tree as a fresh
# clone would have it, and then the README's install commands on exactly
# that build: cmake --install into a scratch prefix, and cpack. Nothing is
# built in between, so everything that is installed must come from the
# first command.
# Usage: install_test.sh SOURCE-DIRECTORY [JOBS]
set -euo pipefail
source=$(cd "$1" && pwd)
jobs=${2:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
verdict() {  # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then echo "ok   $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
finish() {
  echo "install: $passed passed, $failed failed"
  if [[ $failed -eq 0 ]]; then exit 0; fi
  exit 1
}

# The lines of the first ```sh block after a README heading, without the
# comments that follow a command.
readme_block() {
  awk -v heading="$1" '
    $0 == heading { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { sub(/[ \t]+#.*$/, ""); print }
  ' "$source/README.md"
}
# The README's first command runs a compiler a processor; the test holds to
# its share of a shared machine.
example_command=$(readme_block "## Set up on a fresh machine" | head -n 1)
bounded='--parallel "$(nproc)"'
verdict "the README's first command builds on as many jobs as processors" \
  test "${example_command/"$bounded"/}" != "$example_command"
example_command=${example_command//"$bounded"/--parallel $jobs}
install_commands=$(readme_block "## Install")
deb_name=$(grep -o 'build/vux_[^ ]*\.deb' "$source/README.md" | head -n 1)
verdict "the README has a first command" test -n "$example_command"
verdict "the README has install commands" test -n "$install_commands"
verdict "the README names the package file" test -n "$deb_name"
[[ $failed -eq 0 ]] || finish

# A copy of the tree without any build, as a fresh clone has it.
clone="$work/clone"
mkdir "$clone"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude=./out --exclude=./pad.txt -cf - . |
  tar -C "$clone" -xf -

output=$(cd "$clone" && bash -c "$example_command" 2>&1) || {
  echo "$output" | tail -n 20
  verdict "the first command succeeds" false
  finish
}
verdict "the first command prints the example's pad line" grep -q 'User specified 100000 bytes written' <<<"$output"
verdict "the first command prints the example's report" grep -q '^Entropy = ' <<<"$output"
verdict "the README's place for the programs holds vux" test -x "$clone/build/bin/vux"
verdict "the README's place for the programs holds padgen" test -x "$clone/build/bin/padgen"

# The README's install commands as written, into a scratch prefix instead
# of /usr/local.
prefix="$work/prefix"
install_commands=${install_commands//--prefix \/usr\/local/--prefix \"$prefix\"}
verdict "the install commands name the scratch prefix" grep -qF -- "--prefix \"$prefix\"" <<<"$install_commands"
while IFS= read -r command; do
  if ! log=$(cd "$clone" && bash -c "$command" 2>&1); then
    echo "$log" | tail -n 20
    verdict "$command" false
  else
    verdict "$command" true
  fi
done <<<"$install_commands"

for f in bin/vux bin/padgen share/man/man1/vux.1.gz share/man/man1/padgen.1.gz \
         share/doc/vux/copyright share/doc/vux/changelog.gz; do
  verdict "the prefix holds $f" test -e "$prefix/$f"
done
verdict "the package file $deb_name is there" test -f "$clone/$deb_name"

same_page() { zcat "$prefix/share/man/man1/$1.gz" | cmp -s - "$source/$2/$1"; }
verdict "the installed vux.1.gz unpacks to vux/vux.1" same_page vux.1 vux
verdict "the installed padgen.1.gz unpacks to padgen/padgen.1" same_page padgen.1 padgen
summary=$("$prefix/bin/vux" -t "$clone/build/pad.txt" | sed -n 2p | cut -d, -f1,2)
verdict "the installed vux analyses the example's pad" test "$summary" == "1,100000"
mkdir "$work/run"
line=$(cd "$work/run" && "$prefix/bin/padgen" 10)
verdict "the installed padgen writes a pad" test "$line" == $'User specified 10 bytes written\r'
# The Python module, where the build has it, in the directory the system's
# Python searches under a prefix other than /usr.
if [[ -d "$clone/build/python/vux" ]]; then
  site=$(ls -d "$prefix"/lib/python3.*/dist-packages 2>/dev/null | head -n 1)
  verdict "the prefix holds the Python module" test -f "$site/vux/__init__.py"
  entropy=$(cd "$work/run" && PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
    'import vux; print("%f" % vux.analyse_file("pad.txt").entropy)')
  verdict "the installed module analyses a pad" test "$entropy" == "$("$prefix/bin/vux" -t "$work/run/pad.txt" | sed -n 2p | cut -d, -f3)"
fi
finish
