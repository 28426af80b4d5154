#!/usr/bin/env bash
# The import summary that the README and the man page show is the one a
# run on the file they name prints. Each shows it as the first line of
# the block after a marker naming the file: in the README
# "<!-- import summary: FILE -->" and a ``` block, in the man page
# '.\" import summary: FILE' and a .nf block. FILE is relative to the top
# of the source tree.
#
# Usage: docs_summary.sh BINARY SOURCE_DIR
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY SOURCE_DIR" >&2
  exit 2
fi
BIN=$1
SOURCE=$2
failed=0

# shown DOCUMENT MARKER OPENING: "FILE<tab>LINE" for the first marker in
# DOCUMENT, LINE being the first line after the OPENING line that follows
# it, without its indentation.
shown() {
  # Through the environment: awk -v would take the backslash of .\" for
  # an escape.
  MARKER=$2 OPENING=$3 awk '
    BEGIN { marker = ENVIRON["MARKER"]; opening = ENVIRON["OPENING"] }
    !file && index($0, marker) {
      file = substr($0, index($0, marker) + length(marker))
      sub(/ *-->$/, "", file)
      next
    }
    file && !inside { line = $0; sub(/^ +/, "", line)
                      if (line == opening) inside = 1; next }
    inside { sub(/^ +/, ""); print file "\t" $0; found = 1; exit }
    END { exit found ? 0 : 1 }' "$1"
}

for doc in "README.md|<!-- import summary: |\`\`\`" \
           "src/import/trajectory_import.1.in|.\\\" import summary: |.nf"; do
  IFS='|' read -r path marker opening <<< "$doc"
  if ! got=$(shown "$SOURCE/$path" "$marker" "$opening"); then
    echo "FAIL $path: no import summary after \"$marker\""
    failed=1
    continue
  fi
  file=${got%%$'\t'*}
  text=${got#*$'\t'}
  real=$("$BIN" "$SOURCE/$file" 2>&1 >/dev/null | tail -n 1)
  if [ "$text" = "$real" ]; then
    echo "ok $path: $real"
  else
    echo "FAIL $path shows the summary of $file as"
    echo "    $text"
    echo "  a run prints"
    echo "    $real"
    failed=1
  fi
done
exit "$failed"
