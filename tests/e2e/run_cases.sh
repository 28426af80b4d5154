#!/usr/bin/env bash
# Runs the program on every case under CASES_DIR and compares what it writes
# byte for byte.
#
# Usage: run_cases.sh BINARY CASES_DIR
#
# A case is a directory holding:
#   args     one argument per line; absent means no arguments
#   stdin    the input bytes; absent means /dev/null
#   stdout   expected standard output
#   stderr   expected standard error
#   status   expected exit status
#   command  optional bash script run instead of BINARY ARGS, for runs that
#            need another stdin or stdout (closed, /dev/full, a pipe). It
#            gets the case's stdin, its output is what is compared, and it
#            finds the program in $BIN, a scratch directory in $WORK.
# Any of stdin, stdout, stderr may instead be given as NAME.sh, a bash script
# whose output is the file: large inputs and their expected outputs are
# generated rather than stored.
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY CASES_DIR" >&2
  exit 2
fi
BIN=$(realpath "$1") || exit 2
CASES=$(realpath "$2") || exit 2
[ -x "$BIN" ] || { echo "$0: $BIN is not executable" >&2; exit 2; }
export BIN

# A hung case must fail, not stall the suite.
CASE_TIMEOUT=${CASE_TIMEOUT:-120}

SCRATCH=$(mktemp -d) || exit 2
trap 'rm -rf "$SCRATCH"' EXIT

passed=0
failed=0

# Prints the file CASE/NAME, or the output of CASE/NAME.sh, into OUT.
materialize() {
  local case_dir=$1 name=$2 out=$3
  if [ -f "$case_dir/$name" ]; then
    cp "$case_dir/$name" "$out"
  elif [ -f "$case_dir/$name.sh" ]; then
    (cd "$case_dir" && bash "./$name.sh") > "$out"
  else
    return 1
  fi
}

# Shows where two byte streams part, with control bytes made visible.
show_difference() {
  local what=$1 expected=$2 actual=$3
  echo "  $what differs: $(cmp "$expected" "$actual" 2>&1 | head -n 1)"
  diff -a -u --label "expected $what" --label "actual $what" \
    "$expected" "$actual" | head -n 20 | cat -v | sed 's/^/    /'
}

run_case() {
  local case_dir=$1 name work
  name=$(basename "$case_dir")
  work="$SCRATCH/$name"
  mkdir -p "$work/tmp"
  export WORK="$work/tmp"

  local stdin=/dev/null
  if materialize "$case_dir" stdin "$work/stdin"; then stdin="$work/stdin"; fi
  materialize "$case_dir" stdout "$work/expected_stdout" || {
    echo "FAIL $name"
    echo "  no stdout or stdout.sh"
    return 1
  }
  materialize "$case_dir" stderr "$work/expected_stderr" || {
    echo "FAIL $name"
    echo "  no stderr or stderr.sh"
    return 1
  }
  local expected_status
  expected_status=$(tr -d ' \n' < "$case_dir/status" 2>/dev/null) || {
    echo "FAIL $name"
    echo "  no status"
    return 1
  }

  local actual_status
  if [ -f "$case_dir/command" ]; then
    (cd "$case_dir" &&
      timeout "$CASE_TIMEOUT" bash ./command) \
      < "$stdin" > "$work/stdout" 2> "$work/stderr"
    actual_status=$?
  else
    local args=()
    if [ -f "$case_dir/args" ]; then mapfile -t args < "$case_dir/args"; fi
    timeout "$CASE_TIMEOUT" "$BIN" "${args[@]}" \
      < "$stdin" > "$work/stdout" 2> "$work/stderr"
    actual_status=$?
  fi

  local ok=1 report=""
  if [ "$actual_status" != "$expected_status" ]; then
    ok=0
    report+="  status: expected $expected_status, got $actual_status"$'\n'
  fi
  if ! cmp -s "$work/expected_stdout" "$work/stdout"; then
    ok=0
    report+=$(show_difference stdout "$work/expected_stdout" "$work/stdout")$'\n'
  fi
  if ! cmp -s "$work/expected_stderr" "$work/stderr"; then
    ok=0
    report+=$(show_difference stderr "$work/expected_stderr" "$work/stderr")$'\n'
  fi

  if [ $ok -eq 1 ]; then
    echo "ok $name"
    rm -rf "$work"
    return 0
  fi
  echo "FAIL $name"
  printf '%s' "$report"
  return 1
}

# E2E_EXCLUDE, a pattern of case names, leaves those cases out of this
# run: the ThreadSanitizer build leaves out the cases that measure peak
# memory, which its shadow memory makes meaningless there.
for case_dir in "$CASES"/*/; do
  case_dir=${case_dir%/}
  if [ -n "${E2E_EXCLUDE:-}" ] && [[ "$(basename "$case_dir")" == $E2E_EXCLUDE ]]; then
    continue
  fi
  if run_case "$case_dir"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
