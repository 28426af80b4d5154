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
