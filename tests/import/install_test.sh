#!/usr/bin/env bash
# Installs a build into a scratch prefix, as a packager would, and checks
# what lands there: both programs in bin, run from there on a case of the
# import tests, and a man page for each in share/man/man1 that has the
# usual sections and renders without a warning under groff -man -ww.
#
# Usage: install_test.sh BUILD_DIR CASE_DIR
#   CASE_DIR  an import case whose command uses $BIN and $PVALUE
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR CASE_DIR" >&2
  exit 2
fi
BUILD=$(realpath "$1") || exit 2
CASE=$(realpath "$2") || exit 2
PREFIX=$(mktemp -d) || exit 2
trap 'rm -rf "$PREFIX"' EXIT

fail=0
problem() {
  echo "FAIL $*"
  fail=1
}

if ! cmake --install "$BUILD" --prefix "$PREFIX" > "$PREFIX.log" 2>&1; then
  cat "$PREFIX.log"
  rm -f "$PREFIX.log"
  echo "FAIL cmake --install"
  exit 1
fi
rm -f "$PREFIX.log"

version=$(sed -n 's/^project(trajectory_pvalue VERSION \([^ ]*\).*/\1/p' \
  "$(dirname "$0")/../../CMakeLists.txt")
for program in trajectory_pvalue trajectory_import; do
  bin="$PREFIX/bin/$program"
  if [ ! -x "$bin" ]; then
    problem "$program is not installed in bin"
    continue
  fi
  got=$("$bin" --version)
  [ "$got" = "$program $version" ] ||
    problem "$program --version says \"$got\", not \"$program $version\""
  "$bin" --help | grep -q "^Usage: $program" ||
    problem "$program --help gives no usage"

  page="$PREFIX/share/man/man1/$program.1"
  if [ ! -f "$page" ]; then
    problem "no man page $page"
    continue
  fi
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" ||
      problem "$program.1 has no $section section"
  done
  # The footer names the program and its version.
  grep -q "^\.TH .* \"$program $version\"" "$page" ||
    problem "$program.1's title line does not name \"$program $version\""
  # The input and output formats are described, under whatever heading.
  grep -q '^\.SH .*\(INPUT\|OUTPUT\)' "$page" ||
    problem "$program.1 describes no input or output format"
  for device in ps utf8; do
    warnings=$(groff -man -ww -T"$device" -z "$page" 2>&1)
    [ -z "$warnings" ] ||
      problem "$program.1 under groff -man -ww -T$device: $warnings"
  done
  text=$(groff -man -Tutf8 "$page" 2>/dev/null)
  grep -q "$program" <<< "$text" || problem "$program.1 renders empty"
done

# The installed programs, in the pipeline of the case, give what the
# case expects.
WORK=$(mktemp -d -p "$PREFIX")
out=$(cd "$CASE" && BIN="$PREFIX/bin/trajectory_import" \
  PVALUE="$PREFIX/bin/trajectory_pvalue" WORK="$WORK" bash ./command \
  2> "$WORK/stderr")
[ "$out" = "$(cat "$CASE/stdout")" ] ||
  problem "the installed programs' output differs from $CASE/stdout"
cmp -s "$WORK/stderr" "$CASE/stderr" ||
  problem "the installed programs' messages differ from $CASE/stderr"

if [ "$fail" -eq 0 ]; then
  echo "installed and ran: $(ls "$PREFIX/bin" | tr '\n' ' ')"
fi
exit "$fail"
