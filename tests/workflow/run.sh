#!/usr/bin/env bash
# The workflow (workflow/Snakefile) run by snakemake on a small genome made
# by tools/make_vcf.py: more than ten contigs, names with colons, asterisks
# and shell characters, a declared contig without records, a contig of
# symbolic alleles only (a piece without table records), a header that
# declares the contigs in another order than the file holds them. Each run
# must give the table one process gives of the whole file in record mode,
# byte for byte, and the report; then the README's command as written, and
# inputs the workflow must refuse.
#
# Usage: run.sh BIN_DIR SOURCE_DIR
#   BIN_DIR     holds trajectory_import, trajectory_pvalue and
#               trajectory_report (the build's)
#   SOURCE_DIR  the source tree (workflow/, tools/, README.md)
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BIN_DIR SOURCE_DIR" >&2
  exit 2
fi
BIN=$(realpath "$1") || exit 2
SOURCE=$(realpath "$2") || exit 2
. "$SOURCE/tests/report/readme_block.sh"
SNAKEFILE=$SOURCE/workflow/Snakefile
for program in trajectory_import trajectory_pvalue trajectory_report; do
  if [ ! -x "$BIN/$program" ]; then
    echo "FAIL $BIN has no $program" >&2
    exit 2
  fi
done
W=$(mktemp -d) || exit 2
trap 'rm -rf "$W"' EXIT
cd "$W" || exit 2
export PATH="$BIN:/usr/bin:/bin"
export XDG_CACHE_HOME="$W/cache"

passed=0
failed=0

# workflow NAME KEY=VALUE...: runs the workflow in NAME/ with out=out;
# its output in NAME.log, shown when it fails.
workflow() {
  local name=$1
  shift
  mkdir -p "$name"
  (cd "$name" && snakemake -s "$SNAKEFILE" --cores 4 --config "$@" out=out) \
    > "$name.log" 2>&1
}

# whole ARGS...: the whole file through one importer and one
# trajectory_pvalue in record mode, as the workflow promises to equal.
whole() {
  trajectory_import "$@" 2> /dev/null |
    TRAJECTORY_PVALUE_STREAMS=record trajectory_pvalue 2> /dev/null
}

# same NAME EXPECTED_FILE ACTUAL_FILE: byte for byte.
same() {
  if cmp -s "$2" "$3"; then
    echo "ok $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    diff -u --label expected --label actual "$2" "$3" | head -20 |
      sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

# ran NAME STATUS: the run succeeded, else its log's end.
ran() {
  check "$1 runs" 0 "$2"
  [ "$2" -eq 0 ] || tail -n 30 "$1.log" | sed 's/^/    /'
}

# report_made NAME TABLE: the report's files, a q-value per record.
report_made() {
  check "$1: the report's files" "manhattan.png pvalues.png qvalues.tsv top.png" \
    "$(cd "$1/out/report" 2> /dev/null && find . -type f -size +0 |
         sed 's|^\./||' | grep -v '^annotated' | LC_ALL=C sort | xargs)"
  check "$1: a q-value for every record, in the table's order" \
    "$(tail -n +2 "$2" | cut -f 1 | sed 's/|[^|]*$//')" \
    "$(tail -n +2 "$1/out/report/qvalues.tsv" 2> /dev/null | cut -f 1)"
}

# no_pieces_left NAME: the pieces were temporary.
no_pieces_left() {
  check "$1: no piece is left" "" \
    "$(find "$1/out" -path '*/pieces/*' 2> /dev/null)"
}

python3 "$SOURCE/tools/make_vcf.py" --output calls.vcf || exit 2
bgzip -c calls.vcf > calls.vcf.gz && tabix -p vcf calls.vcf.gz || exit 2
bcftools view --no-version -Ob -o calls.bcf calls.vcf &&
  bcftools index calls.bcf || exit 2
python3 "$SOURCE/tools/make_vcf.py" --sync --output pools.sync || exit 2
whole calls.vcf.gz > whole.tsv

# The contigs in the order the file holds them; a BCF's index lists them
# in the header's order, which is another.
file_order=$(bcftools query -f '%CHROM\n' calls.vcf.gz | uniq)

for kind in bcf vcf.gz; do
  mkdir -p "$kind"
  ln -s "$W/calls.$kind"* "$kind/"
  workflow "$kind" vcf="calls.$kind"
  ran "$kind" $?
  same "$kind: the merged table is the whole file's" whole.tsv \
    "$kind/out/pvalues.tsv"
  check "$kind: one piece per contig with records, in the file's order" \
    "$file_order" "$(tail -n +2 "$kind/out/contigs/pieces.tsv" | cut -f 2)"
  report_made "$kind" whole.tsv
  no_pieces_left "$kind"
done
check "the fixture has more than ten pieces, and an empty declared contig" \
  "yes 1 0" \
  "$([ "$(echo "$file_order" | wc -l)" -gt 10 ] && echo yes) \
$(bcftools view -h calls.vcf.gz | grep -c '^##contig=<ID=chrEmpty:1,') \
$(echo "$file_order" | grep -c '^chrEmpty')"

# A VCF without records: no piece, the header alone, an empty report.
mkdir -p empty
grep '^#' calls.vcf | bgzip -c > empty/calls.vcf.gz
tabix -p vcf empty/calls.vcf.gz
workflow empty vcf=calls.vcf.gz
ran empty $?
whole empty/calls.vcf.gz > empty.tsv
same "empty: the header alone" empty.tsv empty/out/pvalues.tsv
report_made empty empty.tsv

# The importer's and the report's options, a seed and threads per job;
# trajectory_pvalue through a stand-in that notes the environment each job
# gives it.
mkdir -p options spy
cat > spy/trajectory_pvalue <<SH
#!/bin/sh
echo "\$TRAJECTORY_PVALUE_STREAMS \$TRAJECTORY_PVALUE_THREADS \$TRAJECTORY_PVALUE_SEED" >> "$W/spy/seen"
exec "$BIN/trajectory_pvalue" "\$@"
SH
chmod +x spy/trajectory_pvalue
ln -s "$W/calls.vcf.gz"* options/
PATH="$W/spy:$PATH" workflow options vcf=calls.vcf.gz \
  samples=gen50,gen0,gen30 seed=7 threads=2 top=3 fdr=0.2 annotate=true
ran options $?
check "options: every job in record mode with the seed, threads=2 a piece" \
  "1 record 1 7
$(echo "$file_order" | wc -l) record 2 7" \
  "$(sort spy/seen | uniq -c | sed 's/^ *//')"
TRAJECTORY_PVALUE_SEED=7 whole --samples gen50,gen0,gen30 calls.vcf.gz \
  > options.tsv
same "options: samples and seed as in one process" options.tsv \
  options/out/pvalues.tsv
check "options: the p-values in the VCF" \
  "$(tail -n +2 options.tsv | wc -l)" \
  "$(bcftools norm -m -any options/out/report/annotated.vcf.gz 2> /dev/null |
     bcftools query -f '%TP_P\n' | grep -vc '^\.$')"

# A sync file, in pieces of four records: more than ten pieces.
whole --sync pools.sync > sync.tsv
mkdir -p sync
ln -s "$W/pools.sync" sync/
workflow sync sync=pools.sync lines=4
ran sync $?
same "sync: the merged table is the whole file's" sync.tsv \
  sync/out/pvalues.tsv
check "sync: pieces of four records, more than ten" \
  "yes" "$(awk -F'\t' 'NR > 1 && $3 != 4 && $3 != "" { odd++ }
                      END { if (NR > 11 && odd <= 1) print "yes" }' \
             sync/out/sync/pieces.tsv)"
report_made sync sync.tsv
no_pieces_left sync

# The README's command, as written, in a tree laid out as the source tree
# after make.
commands=$(readme_block "$SOURCE/README.md" workflow) || {
  echo "FAIL README.md has no workflow block"
  exit 1
}
mkdir -p readme/build readme/examples
ln -s "$BIN" readme/build/release
ln -s "$SOURCE/workflow" readme/workflow
cp "$SOURCE/examples/calls.vcf" readme/examples/
(cd readme && bash -e -c "$commands") > readme.log 2>&1
ran readme $?
whole "$SOURCE/examples/calls.vcf" > readme.tsv
same "readme: the merged table is the whole file's" readme.tsv \
  readme/scan/pvalues.tsv

# The SLURM profile, as the README shows it, on stand-ins for sbatch and
# sacct: sbatch runs the job script in the background and keeps its state
# where sacct finds it; a job named in FAKE_SLURM_KILL is stopped by the
# "scheduler" before it runs, as a job past its time limit is.
check "the README shows the SLURM profile as it is" \
  "$(cat "$SOURCE/workflow/profiles/slurm/config.yaml")" \
  "$(awk '/^<!-- slurm profile/ { found = 1; next }
          found && /^```yaml$/ { inside = 1; next }
          inside && /^```$/ { exit }
          inside { print }' "$SOURCE/README.md")"
mkdir -p fake cluster
export FAKE_SLURM=$W/fake
cat > fake/sbatch <<'SH'
#!/usr/bin/env bash
exec 9> "$FAKE_SLURM/lock"
flock 9
id=$(( $(cat "$FAKE_SLURM/next" 2> /dev/null || echo 100) + 1 ))
echo "$id" > "$FAKE_SLURM/next"
printf '%s\n' "$*" >> "$FAKE_SLURM/calls"
name=$(printf '%s\n' "$@" | sed -n 's/^--job-name=//p')
if [ -n "${FAKE_SLURM_KILL:-}" ] && [ "$name" = "$FAKE_SLURM_KILL" ]; then
  echo TIMEOUT > "$FAKE_SLURM/$id"
else
  echo RUNNING > "$FAKE_SLURM/$id"
  (if bash "${@: -1}"; then state=COMPLETED; else state=FAILED; fi
   echo "$state" > "$FAKE_SLURM/$id") < /dev/null > "$FAKE_SLURM/$id.out" 2>&1 &
fi
echo "$id"
SH
cat > fake/sacct <<'SH'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
  [ "$1" = -j ] && cat "$FAKE_SLURM/$2"
  shift
done
echo sacct >> "$FAKE_SLURM/status-calls"
SH
printf '#!/bin/sh\n' > fake/scancel
chmod +x fake/sbatch fake/sacct fake/scancel
cp readme/calls.vcf.gz readme/calls.vcf.gz.csi cluster/
# CI=true: Snakemake polls cluster jobs every second instead of every ten.
(cd cluster && PATH="$W/fake:$PATH" CI=true timeout 120 snakemake -s "$SNAKEFILE" \
   --profile "$SOURCE/workflow/profiles/slurm" \
   --config vcf=calls.vcf.gz out=out) > cluster.log 2>&1
ran cluster $?
same "cluster: the merged table is the whole file's" readme.tsv \
  cluster/out/pvalues.tsv
report_made cluster readme.tsv
check "cluster: a SLURM job for each contig and the report, 8 threads a contig" \
  "3 tp-pvalue 8
1 tp-report 1" \
  "$(sed 's/.*--job-name=\([^ ]*\) --cpus-per-task=\([0-9]*\).*/\1 \2/' \
       fake/calls | sort | uniq -c | sed 's/^ *//')"
check "cluster: the jobs' states asked of sacct" yes \
  "$([ -s fake/status-calls ] && echo yes)"
rm -f fake/calls
(cd cluster && PATH="$W/fake:$PATH" CI=true FAKE_SLURM_KILL=tp-report timeout 120 \
   snakemake -s "$SNAKEFILE" --profile "$SOURCE/workflow/profiles/slurm" \
   --config vcf=calls.vcf.gz out=killed) > killed.log 2>&1
status=$?
check "cluster: a job SLURM stops fails the run, without waiting" "1 0" \
  "$([ $status -ne 0 ] && [ $status -ne 124 ] && echo 1) \
$(ls cluster/killed/report/qvalues.tsv 2> /dev/null | wc -l)"

# Inputs the workflow refuses, saying why, without a table.
mkdir -p refused
cp calls.vcf.gz refused/noindex.vcf.gz
workflow refused vcf=noindex.vcf.gz
status=$?
check "without an index: fails, without a table" "1 0" \
  "$([ $status -ne 0 ] && echo 1) $(ls refused/out/pvalues.tsv 2> /dev/null | wc -l)"
check "without an index: the message" \
  "contigs.py: error: noindex.vcf.gz has no index (noindex.vcf.gz.tbi or noindex.vcf.gz.csi): make one with bcftools index." \
  "$(cat refused/out/logs/contigs.log 2> /dev/null)"
workflow refused vcf=calls.vcf.gz sample=gen0
status=$?
check "an unknown setting: fails, naming it" "1 1" \
  "$([ $status -ne 0 ] && echo 1) $(grep -c 'unknown setting sample;' refused.log)"

ln -s "$W/calls.bcf"* refused/
workflow refused vcf=calls.bcf annotate=true
status=$?
check "annotate=true on a BCF: fails before any job, saying why" "1 1 0" \
  "$([ $status -ne 0 ] && echo 1) \
$(grep -c 'annotate=true: trajectory_report writes the p-values into VCF text, not BCF' refused.log) \
$(grep -c 'rule ' refused.log)"

# A record that the importer refuses, in the middle of the genome: the
# workflow fails and writes no table.
mkdir -p bad
awk -F'\t' -v OFS='\t' '$1 == "chr5" && !done { $10 = "0/1:-3,4"; done = 1 }
  { print }' calls.vcf | bgzip -c > bad/calls.vcf.gz
tabix -p vcf bad/calls.vcf.gz
workflow bad vcf=calls.vcf.gz
status=$?
check "a refused record: the workflow fails, no table" "1 0" \
  "$([ $status -ne 0 ] && echo 1) $(ls bad/out/pvalues.tsv 2> /dev/null | wc -l)"
check "a refused record: the importer's message in its piece's log" 1 \
  "$(cat bad/out/logs/import/*.log | grep -c '^trajectory_import: error: .*chr5')"
check "a refused record: and in the workflow's output" 1 \
  "$(grep -c '^trajectory_import: error: .*chr5' bad.log)"

# A record at position 0 (a telomere), which bcftools leaves out of every
# region: the workflow stops rather than write a table without it.
mkdir -p telomere
awk -F'\t' -v OFS='\t' '$1 == "chr3" && !done { $2 = 0; done = 1 } { print }' \
  calls.vcf | bgzip -c > telomere/calls.vcf.gz
tabix -p vcf telomere/calls.vcf.gz 2> /dev/null
workflow telomere vcf=calls.vcf.gz
status=$?
check "a record at position 0: the workflow fails, saying why, no table" \
  "1 1 0" \
  "$([ $status -ne 0 ] && echo 1) \
$(grep -c '^check_piece.py: error: piece 4, contig chr3: the index counts 4 records, bcftools took out 3;' telomere.log) \
$(ls telomere/out/pvalues.tsv 2> /dev/null | wc -l)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
