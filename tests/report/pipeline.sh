#!/usr/bin/env bash
# The README's pipeline, run as written on examples/calls.vcf and
# examples/pools.sync, from a directory laid out as the source tree after
# `make demo`: build/release holds the programs under test, examples/ the
# example inputs. Then the same commands on a VCF that trajectory_import
# refuses halfway: with set -o pipefail, as the README recommends, the
# pipeline fails instead of reporting on the records before the error.
#
# Usage: pipeline.sh BUILD_DIR SOURCE_DIR
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
BUILD=$(realpath "$1") || exit 2
SOURCE=$(realpath "$2") || exit 2
. "$SOURCE/tests/report/readme_block.sh"
commands=$(readme_block "$SOURCE/README.md" pipeline) || {
  echo "FAIL README.md has no pipeline block"
  exit 1
}
W=$(mktemp -d) || exit 2
trap 'rm -rf "$W"' EXIT

# tree DIR: a directory laid out as the source tree after make demo.
tree() {
  mkdir -p "$1/build" "$1/examples" &&
    ln -s "$BUILD" "$1/build/release" &&
    cp "$SOURCE/examples/calls.vcf" "$SOURCE/examples/pools.sync" \
      "$1/examples/"
}

passed=0
failed=0

tree "$W/good" || exit 2
(cd "$W/good" && PATH=/usr/bin:/bin bash -e -c "$commands") \
  > "$W/good.out" 2> "$W/good.err"
status=$?
cat "$W/good.err"
check "the pipeline runs" 0 "$status"
cd "$W/good" || exit 2

summary='^[0-9]+ records, pi0 = [0-9.e+-]+, [0-9]+ with q <= 0\.05$'
check "one summary line from each report" \
  "2 2" "$(wc -l < "$W/good.out") $(grep -cE "$summary" "$W/good.out")"

# Every message on standard error names the program it came from, but
# trajectory_pvalue's own, which stay as they are.
check "messages name their program" "" \
  "$(grep -vE '^(trajectory_import|trajectory_report): |^Finished: ' \
       "$W/good.err")"

# One record for each ALT allele that is not symbolic, in VCF order.
alleles=$(grep -v '^#' examples/calls.vcf | awk -F'\t' '{
  n = split($5, alt, ",")
  for (i = 1; i <= n; i++)
    if (alt[i] != "*" && alt[i] !~ /^</) print $1 ":" $2 ":" $4 ">" alt[i]
}')
check "a record per allele of the VCF" "$alleles" \
  "$(tail -n +2 report/qvalues.tsv | cut -f 1)"
check "every record of the VCF's report back in the VCF" \
  "$(tail -n +2 report/qvalues.tsv | LC_ALL=C sort)" \
  "$(bcftools norm -m -any report/annotated.vcf.gz 2> /dev/null |
     bcftools query -f '%CHROM:%POS:%REF>%ALT\t%TP_P\t%TP_Q_BH\t%TP_Q\n' |
     awk -F'\t' '$2 != "."' | LC_ALL=C sort)"
check "the sync file's report" \
  "$(trajectory_import() { "$BUILD/trajectory_import" "$@"; }
     trajectory_import --sync examples/pools.sync 2> /dev/null |
       tail -n +2 | cut -f 1)" \
  "$(tail -n +2 pools/qvalues.tsv | cut -f 1)"
for dir in report pools; do
  check "$dir/ holds the figures" "manhattan.png pvalues.png top.png" \
    "$(cd "$dir" && echo *.png)"
done

# A VCF the importer refuses after its first records: a sample with more
# FORMAT/AD values than the site has alleles.
tree "$W/bad" || exit 2
printf '2L\t99999\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:5,5,5%s\n' \
  "$(printf '\t0/1:5,5%.0s' 1 2 3 4 5)" >> "$W/bad/examples/calls.vcf"
(cd "$W/bad" && PATH=/usr/bin:/bin bash -e -c "$commands") \
  > "$W/bad.out" 2> "$W/bad.err"
status=$?
check "a failed import fails the pipeline" 1 "$status"
check "and no report is made of what came before the error" "" \
  "$(cd "$W/bad" && ls -d report pools 2> /dev/null; cat "$W/bad.out")"
check "the message names the importer" 1 \
  "$(grep -c '^trajectory_import: \|^trajectory_pvalue: error: ' "$W/bad.err")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
