#!/usr/bin/env bash
# The three programs print one version, the project's: the number lives only
# in the project() line of CMakeLists.txt, and each program takes it from the
# build (TP_VERSION for the C++ programs, the VERSION line written into
# trajectory_report). A program built from a stale configuration, or one
# given a number of its own, fails here.
#
# Usage: versions.sh CMAKELISTS TRAJECTORY_PVALUE TRAJECTORY_IMPORT TRAJECTORY_REPORT
set -u

if [ $# -ne 4 ]; then
  echo "usage: $0 CMAKELISTS TRAJECTORY_PVALUE TRAJECTORY_IMPORT TRAJECTORY_REPORT" >&2
  exit 2
fi
version=$(sed -n 's/^project(trajectory_pvalue VERSION \([0-9][0-9.]*\) .*/\1/p' "$1")
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "$1 gives no project version of the form X.Y.Z (got \"$version\")" >&2
  exit 1
fi

failed=0
shift
for bin in "$@"; do
  program=$(basename "$bin")
  got=$("$bin" --version 2>&1)
  status=$?
  if [ $status -ne 0 ] || [ "$got" != "$program $version" ]; then
    echo "$program --version: status $status, \"$got\"; want \"$program $version\"" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "all three programs print version $version"
exit $failed
