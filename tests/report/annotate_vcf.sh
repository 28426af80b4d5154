#!/usr/bin/env bash
# The recipe that puts the p-values and q-values back into the user's VCF,
# taken from the README and run as written: the VCF through
# trajectory_import, trajectory_pvalue and trajectory_report --vcf, which
# writes report/annotated.vcf.gz, then indexed by bcftools.
#
# The fixture has a multi-allelic site, one whose symbolic allele sits
# between two others, a spanning deletion (*), a site of symbolic alleles
# only (no record, so no values), a site split over two lines, and two
# contigs whose names hold colons, one the other's name and ":01", which
# a lookup of the contig as a region cannot tell apart.
#
# Usage: annotate_vcf.sh BUILD_DIR FIXTURE_DIR SOURCE_DIR
#   BUILD_DIR    where trajectory_import, trajectory_pvalue and
#                trajectory_report are
#   FIXTURE_DIR  holds calls.vcf
#   SOURCE_DIR   holds README.md
set -u

if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR FIXTURE_DIR SOURCE_DIR" >&2
  exit 2
fi
BUILD=$(realpath "$1") || exit 2
FIXTURE=$(realpath "$2") || exit 2
SOURCE=$(realpath "$3") || exit 2
. "$SOURCE/tests/report/readme_block.sh"
recipe=$(readme_block "$SOURCE/README.md" "vcf recipe") || {
  echo "FAIL README.md has no vcf recipe block"
  exit 1
}
W=$(mktemp -d) || exit 2
trap 'rm -rf "$W"' EXIT
cd "$W" || exit 2
export PATH="$BUILD:$PATH"
bgzip -c "$FIXTURE/calls.vcf" > calls.vcf.gz || exit 2

echo "$recipe" > recipe.sh
bash -e recipe.sh > recipe.out 2>&1
status=$?
cat recipe.out
if [ "$status" -ne 0 ]; then
  echo "FAIL the recipe ended with status $status"
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0

annotated=report/annotated.vcf.gz
fields='%CHROM:%POS:%REF>%ALT\t%TP_P\t%TP_Q_BH\t%TP_Q\n'
check "each site carries its alleles' values, a symbolic allele none" \
  "$(printf '%s\n' \
    $'2L:100:A>G,T\t9.999e-05,1\t0.00019998,1\t0.00019998,1' \
    $'2L:200:C>G,<*>,T\t1,.,9.999e-05\t1,.,0.00019998\t1,.,0.00019998' \
    $'2L:300:A><NON_REF>\t.\t.\t.' \
    $'2L:400:G>*,C\t.,9.999e-05\t.,0.00019998\t.,0.00019998' \
    $'2L:500:T>A\t1\t1\t1' \
    $'2L:500:T>G\t9.999e-05\t0.00019998\t0.00019998' \
    $'HLA-A*01:01:01:50:G>A\t1\t1\t1' \
    $'HLA-A*01:01:01:01:50:G>A\t9.999e-05\t0.00019998\t0.00019998' \
    $'X:10:T>C\t1\t1\t1')" \
  "$(bcftools query -f "$fields" $annotated)"

# Every record of qvalues.tsv, and nothing else, is found again at its
# allele once the sites are split into one allele each.
check "every record of qvalues.tsv at its own allele" \
  "$(tail -n +2 report/qvalues.tsv | LC_ALL=C sort)" \
  "$(bcftools norm -m -any $annotated 2> /dev/null |
     bcftools query -f "$fields" | awk -F'\t' '$2 != "."' | LC_ALL=C sort)"

check "the header declares the three fields" \
  "$(printf '%s\n' \
    '##INFO=<ID=TP_P,Number=A,Type=Float,Description="Monte Carlo p-value of the allele'"'"'s trajectory (trajectory_pvalue)">' \
    '##INFO=<ID=TP_Q_BH,Number=A,Type=Float,Description="Benjamini-Hochberg adjusted p-value (trajectory_report)">' \
    '##INFO=<ID=TP_Q,Number=A,Type=Float,Description="Storey q-value, pi0 times TP_Q_BH (trajectory_report)">')" \
  "$(bcftools view -h $annotated | grep '^##INFO=<ID=TP_')"

check "the rest of the VCF is as it was" \
  "$(bcftools view -H calls.vcf.gz)" \
  "$(bcftools annotate -x INFO/TP_P,INFO/TP_Q_BH,INFO/TP_Q $annotated |
     bcftools view -H)"

check "the index finds each colon contig by its name" \
  "$(printf '%s\n' 'HLA-A*01:01:01 50' 'HLA-A*01:01:01:01 50')" \
  "$(for contig in 'HLA-A*01:01:01' 'HLA-A*01:01:01:01'; do
       tabix $annotated "{$contig}" | cut -f 1,2 | tr '\t' ' '
     done)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
