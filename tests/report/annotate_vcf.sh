#!/usr/bin/env bash
# The recipe that puts the p-values and q-values back into the user's VCF,
# run word for word as the README shows it: the VCF through
# trajectory_import, trajectory_pvalue and trajectory_report, then
# report/qvalues.tsv as a bgzipped, tabix-indexed tab file of one line per
# site, and bcftools annotate matching CHROM, POS, REF and ALT.
#
# The fixture has a multi-allelic site, one whose symbolic allele sits
# between two others, a site of symbolic alleles only (no record, so no
# values) and a contig whose name holds colons.
#
# Usage: annotate_vcf.sh BUILD_DIR FIXTURE_DIR
#   BUILD_DIR    where trajectory_import, trajectory_pvalue and
#                trajectory_report are
#   FIXTURE_DIR  holds calls.vcf
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR FIXTURE_DIR" >&2
  exit 2
fi
BUILD=$(realpath "$1") || exit 2
FIXTURE=$(realpath "$2") || exit 2
W=$(mktemp -d) || exit 2
trap 'rm -rf "$W"' EXIT
cd "$W" || exit 2
export PATH="$BUILD:$PATH"
bgzip -c "$FIXTURE/calls.vcf" > calls.vcf.gz || exit 2

(
set -euo pipefail
# ---- the recipe, as the README shows it ----
trajectory_import calls.vcf.gz | trajectory_pvalue > pvalues.tsv
trajectory_report --out report pvalues.tsv
# One line per site: CHROM, POS, REF, then its ALT alleles and their
# p, q_bh and q, comma-separated (a site's records are next to each other).
awk 'BEGIN { FS = OFS = "\t" }
NR > 1 {
  n = split($1, part, ":"); split(part[n], allele, ">")
  chrom = part[1]; for (i = 2; i < n - 1; i++) chrom = chrom ":" part[i]
  site = chrom OFS part[n - 1] OFS allele[1]
  if (site == last) {
    alt = alt "," allele[2]; p = p "," $2; q_bh = q_bh "," $3; q = q "," $4
  } else {
    if (NR > 2) print last, alt, p, q_bh, q
    last = site; alt = allele[2]; p = $2; q_bh = $3; q = $4
  }
}
END { if (NR > 1) print last, alt, p, q_bh, q }' report/qvalues.tsv |
  sort -k1,1 -k2,2n | bgzip -c > pvalues.tab.gz
tabix -s1 -b2 -e2 pvalues.tab.gz
cat > pvalues.hdr <<'EOF'
##INFO=<ID=TP_P,Number=A,Type=Float,Description="Monte Carlo p-value of the allele's trajectory (trajectory_pvalue)">
##INFO=<ID=TP_Q_BH,Number=A,Type=Float,Description="Benjamini-Hochberg adjusted p-value (trajectory_report)">
##INFO=<ID=TP_Q,Number=A,Type=Float,Description="Storey q-value, pi0 times TP_Q_BH (trajectory_report)">
EOF
bcftools annotate -a pvalues.tab.gz -h pvalues.hdr \
  -c CHROM,POS,REF,ALT,TP_P,TP_Q_BH,TP_Q -Oz -o annotated.vcf.gz calls.vcf.gz
# ---- end of the recipe ----
) > recipe.out 2>&1
status=$?
cat recipe.out
if [ "$status" -ne 0 ]; then
  echo "FAIL the recipe ended with status $status"
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
# check NAME EXPECTED ACTUAL: two texts that must be the same.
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

fields='%CHROM:%POS:%REF>%ALT\t%TP_P\t%TP_Q_BH\t%TP_Q\n'
check "each site carries its alleles' values, a symbolic allele none" \
  "$(printf '%s\n' \
    $'2L:100:A>G,T\t9.999e-05,1\t0.00019998,1\t0.00019998,1' \
    $'2L:200:C>G,<*>,T\t1,.,9.999e-05\t1,.,0.00019998\t1,.,0.00019998' \
    $'2L:300:A><NON_REF>\t.\t.\t.' \
    $'HLA-A*01:01:01:01:50:G>A\t9.999e-05\t0.00019998\t0.00019998' \
    $'X:10:T>C\t1\t1\t1')" \
  "$(bcftools query -f "$fields" annotated.vcf.gz)"

# Every record of qvalues.tsv, and nothing else, is found again at its
# allele once the sites are split into one allele each.
check "every record of qvalues.tsv at its own allele" \
  "$(tail -n +2 report/qvalues.tsv | LC_ALL=C sort)" \
  "$(bcftools norm -m -any annotated.vcf.gz 2> /dev/null |
     bcftools query -f "$fields" | awk -F'\t' '$2 != "."' | LC_ALL=C sort)"

check "the header declares the three fields" \
  "$(grep '^##INFO=<ID=TP_' pvalues.hdr)" \
  "$(bcftools view -h annotated.vcf.gz | grep '^##INFO=<ID=TP_')"

check "the rest of the VCF is as it was" \
  "$(bcftools view -H calls.vcf.gz)" \
  "$(bcftools annotate -x INFO/TP_P,INFO/TP_Q_BH,INFO/TP_Q annotated.vcf.gz |
     bcftools view -H)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
