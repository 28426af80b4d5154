# Sourced by the tests that run the README's commands as written.
# readme_block README MARKER: the lines of the ```sh block that follows the
# line beginning "<!-- MARKER" in README; fails when there is none.
readme_block() {
  awk -v marker="<!-- $2" '
    index($0, marker) == 1 { found = 1; next }
    found && $0 == "```sh" { inside = 1; next }
    inside && $0 == "```" { done = 1; exit }
    inside { print }
    END { exit done ? 0 : 1 }' "$1"
}

# check NAME EXPECTED ACTUAL: two texts that must be the same; counts into
# the caller's passed and failed.
check() {
  if [ "$2" = "$3" ]; then
    echo "ok $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    diff -u --label expected --label actual <(printf '%s\n' "$2") \
      <(printf '%s\n' "$3") | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}
