#!/usr/bin/env bash
# Makes sure the Debian packages the build and the test suite need are
# installed. As root with apt-get it installs what is missing; otherwise it
# names the exact command to run and fails, so that no test is ever skipped
# for want of a package.
#
# Usage: tools/install_deps.sh [build|test|bench]
#   build  what `make` and `make demo` need
#   test   also what `make test` needs (the default)
#   bench  what `make` needs, GoogleTest and pytest for the benchmark
#          build (it has the test suite's targets, the plain reference
#          among them), and bcftools for bench/import_run
set -euo pipefail

# make and make demo build the programs only, without the test suite.
# Random123 (the record streams' generator) and xxHash (their keys) are
# headers only.
build_packages=(g++ cmake make pkg-config libhts-dev librandom123-dev
                libxxhash-dev python3 python3-numpy python3-matplotlib)
# GoogleTest and pytest for the suite (the report's tests need pytest at
# configure time); bcftools and tabix run the tests of the pipeline and of
# putting the p-values back into a VCF; python3-pyflakes is the Python lint
# step; snakemake runs the workflow's test.
test_packages=(libgtest-dev python3-pytest libbenchmark-dev groff-base clang
               libclang-rt-14-dev clang-format bcftools tabix
               python3-pyflakes snakemake)
# The benchmark build configures the test suite; the import benchmark
# compares against bcftools.
bench_packages=(libgtest-dev python3-pytest bcftools)

case "${1:-test}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: tools/install_deps.sh [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if command -v apt-get > /dev/null && [[ "$(id -u)" -eq 0 ]]; then
  echo "installing: ${missing[*]}" >&2
  log="$(mktemp)"
  if { apt-get update -qq && apt-get install -y -qq "${missing[@]}"; } \
       > "$log" 2>&1; then
    rm -f "$log"
    exit 0
  fi
  tail -n 20 "$log" >&2
  rm -f "$log"
  echo "error: apt-get could not install: ${missing[*]}" >&2
  exit 1
fi
echo "error: missing Debian packages; install them with:" >&2
echo "  sudo apt-get install -y ${missing[*]}" >&2
exit 1
