#!/usr/bin/env bash
# Every kind of bad input and failed input or output: the exact message,
# the exit status, and what was written before it (records before a bad
# one are out; nothing is ever a partial success).
#
# Usage: bad_input.sh BINARY
# HTS_CONVERT (the tests' htslib helper) makes the BCF fixtures.
set -u

if [ $# -ne 1 ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
BIN=$(realpath "$1") || exit 2
export BIN
: "${HTS_CONVERT:?HTS_CONVERT must name the hts_convert helper}"

D=$(mktemp -d) || exit 2
trap 'rm -rf "$D"' EXIT
cd "$D" || exit 2

T=$'\t'
export T
header() {
  printf '%s\n' '##fileformat=VCFv4.2' \
    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">' "$@" \
    '##contig=<ID=2L>' \
    "#CHROM${T}POS${T}ID${T}REF${T}ALT${T}QUAL${T}FILTER${T}INFO${T}FORMAT${T}a${T}b"
}
AD='##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">'
site() { printf '2L\t%s\t.\tA\tG\t.\t.\t.\tGT:AD\t%s\t%s\n' "$@"; }

{ header "$AD"; site 10 0/1:5,5 0/0:9,0; } > ok.vcf
"$HTS_CONVERT" bcf ok.vcf ok.bcf || exit 2
{ header; site 10 0/1:5,5 0/0:9,0; } > no_ad.vcf
{ header '##FORMAT=<ID=AD,Number=R,Type=Float,Description="Allelic depths">'
  site 10 0/1:5,5 0/0:9,0; } > float_ad.vcf
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/1:5,5; } > short_record.vcf
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/1:5,5,1,1 0/0:9,0; } \
  > many_ad.vcf
"$HTS_CONVERT" bcf many_ad.vcf many_ad.bcf || exit 2
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/1:-5,5 0/0:9,0; } \
  > negative_ad.vcf
# Counts that are not all there: a one-value AD at a biallelic site (a
# tumour of 98 reference and 26 ALT reads, written 0,26 once); VarScan's
# AD without its RD; RO and AO with AO short, with RO twice; VarScan's
# fields at a site of two ALT alleles, which they cannot count.
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/1:26 0/0:9,0; } \
  > short_ad.vcf
"$HTS_CONVERT" bcf short_ad.vcf short_ad.bcf || exit 2
# A line cut after its POS column, which htslib reads as a site without
# alleles.
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; printf '2L\tnot_a_position\n'
  site 30 0/1:5,5 0/0:9,0; } > cut_line.vcf
# Without ##contig lines, htslib declares the contigs it meets, but a line
# it cannot parse still stops the run: too few columns, or a contig name
# it cannot declare.
grep -v '^##contig' short_record.vcf > short_record_no_contig.vcf
{ grep -v '^##contig' ok.vcf; site 20 0/1:5,5 0/0:9,0 | sed 's/^2L/2L,x/'; } \
  > bad_contig_name.vcf
ONE_AD='##FORMAT=<ID=AD,Number=1,Type=Integer,Description="ALT reads">'
RD='##FORMAT=<ID=RD,Number=1,Type=Integer,Description="Reference reads">'
{ header "$ONE_AD"; site 10 0/1:5 0/0:0; } > alt_only.vcf
RO='##FORMAT=<ID=RO,Number=1,Type=Integer,Description="Reference reads">'
AO='##FORMAT=<ID=AO,Number=A,Type=Integer,Description="ALT reads">'
freebayes_site() {
  printf '2L\t%s\t.\tA\tG,T\t.\t.\t.\tGT:RO:AO\t%s\t%s\n' "$@"
}
{ header "$RO" "$AO"; freebayes_site 10 0/1:5:3,1 0/0:9:0,0
  freebayes_site 20 0/1:5:3 0/0:9:0,0; } > short_ao.vcf
{ header "$RO" "$AO"; freebayes_site 10 0/1:5,1:3,1 0/0:9:0,0; } > two_ro.vcf
{ header "$ONE_AD" "$RD"
  printf '2L\t10\t.\tA\tG,T\t.\t.\t.\tGT:RD:AD\t0/1:5:3\t0/0:9:0\n'
} > varscan_two_alt.vcf
{ header "$RO" "$AO"; freebayes_site 10 0/1:-1:3,1 0/0:9:0,0; } \
  > negative_ro.vcf
printf '2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n' > ok.sync
printf '2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n2L\t2\tA\t0:1:0:0:0:0\n' \
  > bad.sync
mkdir directory
# Compressed sync files cut short or corrupt: gzip without the last bytes
# of its trailer; bgzip without its end-of-file block; bgzip whose second
# member stops inside its data block; the CRC of a bgzip block, and of a
# gzip member, changed; a gzip header alone.
gzip -c ok.sync > ok.sync.gz
head -c $(($(wc -c < ok.sync.gz) - 4)) ok.sync.gz > cut.sync.gz
bgzip -c ok.sync > ok.sync.bgz
head -c $(($(wc -c < ok.sync.bgz) - 28)) ok.sync.bgz > no_eof.sync.gz
{ bgzip -c ok.sync
  printf '2L\t2\tA\t0:3:0:0:0:0\t0:4:0:0:0:0\n' | bgzip -c | head -c 30
} > inside.sync.gz
python3 - <<'PYTHON' || exit 2
data = bytearray(open("ok.sync.bgz", "rb").read())
block_size = data[16] + 256 * data[17] + 1
data[block_size - 8] ^= 0xFF
open("block_crc.sync.gz", "wb").write(data)
data = bytearray(open("ok.sync.gz", "rb").read())
data[-8] ^= 0xFF
open("member_crc.sync.gz", "wb").write(data)
open("header.sync.gz", "wb").write(data[:10])
PYTHON
# Far more output than a pipe holds, so the program is still writing when
# the reader leaves.
awk 'BEGIN { for (i = 1; i <= 30000; i++) printf "2L\t%d\tA\t1:2:3:4:5:6\t9:9:9:9:9:9\n", i }' > big.sync
awk 'BEGIN {
  print "##fileformat=VCFv4.2"
  print "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">"
  print "##contig=<ID=2L>"
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta"
  for (i = 1; i <= 20000; i++) printf "2L\t%d\t.\tA\tG\t.\t.\t.\tAD\t%d,7\n", i, 10 + i % 9
}' > big.vcf
"$HTS_CONVERT" vcf.gz big.vcf big.vcf.gz || exit 2
# Damage that gzip finds only at the end of its member, after handing on
# what it made of it: stored (uncompressed) deflate blocks, in which one
# byte changed is one byte of text changed, so that the line it falls in
# is bad before the CRC is checked. A ':' of sync line 20000 becomes ';',
# a count of VCF site 15000 a letter. And a bgzipped VCF whose third block
# has a bad CRC, which htslib's decompressing threads used to skip.
python3 - <<'PYTHON' || exit 2
import zlib
def stored_gzip(text):
    deflate = zlib.compressobj(0, zlib.DEFLATED, 31)
    return bytearray(deflate.compress(text) + deflate.flush())
def damage(path, marker, new, out):
    data = stored_gzip(open(path, "rb").read())
    at = data.index(marker)
    assert data.count(marker) == 1
    data[at:at + len(new)] = new
    open(out, "wb").write(data)
damage("big.sync", b"\n2L\t20000\tA\t1:", b"\n2L\t20000\tA\t1;", "flip.sync.gz")
damage("big.vcf", b"\n2L\t15000\t.\tA\tG\t.\t.\t.\tAD\t1",
       b"\n2L\t15000\t.\tA\tG\t.\t.\t.\tAD\tx", "flip.vcf.gz")
data = bytearray(open("big.vcf.gz", "rb").read())
at = 0
for _ in range(2):
    at += data[at + 16] + 256 * data[at + 17] + 1
size = data[at + 16] + 256 * data[at + 17] + 1
data[at + size - 8] ^= 0xFF
open("block_crc.vcf.gz", "wb").write(data)
PYTHON
# Binary data that is no format htslib knows: random bytes, a program, an
# image, a gzip file of random bytes, and three bytes alone.
python3 - <<'PYTHON' || exit 2
import gzip, random, struct, zlib
noise = random.Random(7).randbytes(5000)
open("noise.bin", "wb").write(noise)
open("noise.gz", "wb").write(gzip.compress(noise))
open("three.bin", "wb").write(b"\x00\x01\x02")
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data)))
open("image.png", "wb").write(
    b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) +
    chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b""))
PYTHON
cp "$(type -P true)" program.bin || exit 2
# Files cut in the middle of their last line: a VCF whose last AD reads as
# a whole one (5,17 cut to 5,1); one cut before its REF column, and one
# before its last sample; a sync file cut inside a count (a deletion count
# of 27 cut to 2), and one inside a population; a sync header alone
# without its line feed.
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/0:9,0 0/1:5,17; } |
  head -c -2 > cut_count.vcf
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; printf '2L\t20'; } > cut_pos.vcf
{ header "$AD"; site 10 0/1:5,5 0/0:9,0; site 20 0/1:5,17 0/0:9,0; } |
  head -c -9 > cut_sample.vcf
printf '2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n2L\t2\tA\t0:1:0:0:0:0\t0:2:0:0:0:2' \
  > cut_count.sync
printf '2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n2L\t2\tA\t0:1:0:0:0:0\t0:2' \
  > cut_population.sync
printf '#chr\tpos\tref\tgen0\tgen2' > cut_header.sync
OK_TABLE=$'name\ta\tb\n2L:10:A>G\t5,10\t0,9\n'
SYNC_TABLE=$'name\t1\t2\n2L:1:A>T\t1,1\t2,2\n'

passed=0
failed=0
# case NAME STATUS COMMAND STDOUT STDERR: COMMAND (bash, run in the scratch
# directory) must exit with STATUS and write exactly STDOUT and STDERR.
case_() {
  local name=$1 status=$2 command=$3 stdout=$4 stderr=$5 got
  bash -c "$command" > out 2> err
  got=$?
  if [ "$got" = "$status" ] && [ "$(cat out; echo x)" = "${stdout}x" ] &&
     [ "$(cat err; echo x)" = "${stderr}x" ]; then
    echo "ok $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    echo "  command: $command"
    echo "  status: expected $status, got $got"
    diff -u --label "expected stdout" --label "actual stdout" \
      <(printf '%s' "$stdout") out | cat -A | sed 's/^/    /'
    diff -u --label "expected stderr" --label "actual stderr" \
      <(printf '%s' "$stderr") err | cat -A | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

# Files that cannot be read as VCF or BCF.
case_ "no such file" 1 '"$BIN" missing.vcf' '' \
  $'trajectory_import: error: cannot open "missing.vcf": No such file or directory.\n'
case_ "a directory" 1 '"$BIN" directory' '' \
  $'trajectory_import: error: cannot open "directory": Is a directory.\n'
case_ "a sync file read as VCF" 1 '"$BIN" ok.sync' '' \
  $'trajectory_import: error: ok.sync is not a VCF or BCF file (for a sync file, add --sync).\n'
case_ "an empty file" 1 '"$BIN" - < /dev/null' '' \
  $'trajectory_import: error: standard input is not a VCF or BCF file (it is empty).\n'
case_ "standard input closed" 2 '"$BIN" - <&-' '' \
  $'trajectory_import: error: cannot read the input: Bad file descriptor.\n'
case_ "standard input a directory" 2 '"$BIN" - < directory' '' \
  $'trajectory_import: error: cannot read the input: Is a directory.\n'

for f in noise.bin noise.gz three.bin image.png program.bin; do
  case_ "binary data: $f" 1 "\"\$BIN\" $f" '' \
    "trajectory_import: error: $f is not a VCF or BCF file."$'\n'
  case_ "binary data from standard input: $f" 1 "\"\$BIN\" - < $f" '' \
    $'trajectory_import: error: standard input is not a VCF or BCF file.\n'
done

# Files cut in the middle of their last line: converted with a warning, or
# stopped by the error it makes, which says so.
case_ "a VCF cut inside its last count" 0 '"$BIN" cut_count.vcf' \
  $'name\ta\tb\n2L:10:A>G\t5,10\t0,9\n2L:20:A>G\t0,9\t1,6\n' \
  $'trajectory_import: warning: cut_count.vcf, line 7: the last line has no line feed: if the file was cut short there, the counts read at 2L:20 are wrong.\ntrajectory_import: 2 sites, 2 records, 0 sites without an allele, 0 sample values without counts, 1 line without a line feed\n'
case_ "a VCF cut inside its last count, from a pipe" 0 \
  'cat cut_count.vcf | "$BIN" - 2>&1 >/dev/null' \
  $'trajectory_import: warning: standard input, line 7: the last line has no line feed: if the file was cut short there, the counts read at 2L:20 are wrong.\ntrajectory_import: 2 sites, 2 records, 0 sites without an allele, 0 sample values without counts, 1 line without a line feed\n' ''
case_ "a VCF cut before the REF column of its last line" 1 '"$BIN" cut_pos.vcf' \
  "$OK_TABLE" \
  $'trajectory_import: error: cut_pos.vcf, line 7: the line ends before its REF column; the last line has no line feed: the file was probably cut short.\n'
case_ "a VCF cut before the last sample of its last line" 1 \
  '"$BIN" cut_sample.vcf' "$OK_TABLE" \
  $'trajectory_import: error: htslib: Number of columns at 2L:20 does not match the number of samples (1 vs 2).\ntrajectory_import: error: cut_sample.vcf, line 7: htslib cannot parse the record; the last line has no line feed: the file was probably cut short.\n'
case_ "a sync file cut inside its last count" 0 '"$BIN" --sync cut_count.sync' \
  $'name\t1\t2\n2L:1:A>T\t1,1\t2,2\n2L:2:A>T\t1,1\t2,2\n' \
  $'trajectory_import: warning: cut_count.sync, line 2: the last line has no line feed: if the file was cut short there, the counts read on it are wrong.\ntrajectory_import: 2 sites, 2 records, 0 sites without an allele, 0 sample values without counts, 1 line without a line feed\n'
case_ "a gzipped sync file cut inside its last count" 0 \
  'gzip -c cut_count.sync | "$BIN" --sync - 2>&1 >/dev/null' \
  $'trajectory_import: warning: standard input, line 2: the last line has no line feed: if the file was cut short there, the counts read on it are wrong.\ntrajectory_import: 2 sites, 2 records, 0 sites without an allele, 0 sample values without counts, 1 line without a line feed\n' ''
case_ "a sync file cut inside its last population" 1 \
  '"$BIN" --sync cut_population.sync' "$SYNC_TABLE" \
  $'trajectory_import: error: cut_population.sync, line 2: expected 6 counts separated by \':\' in column 5, found "0:2"; the last line has no line feed: the file was probably cut short.\n'
case_ "a sync header alone without its line feed" 0 \
  '"$BIN" --sync cut_header.sync' $'name\tgen0\tgen2\n' \
  $'trajectory_import: warning: cut_header.sync, line 1: the last line has no line feed: if the file was cut short there, the names read on it are wrong.\ntrajectory_import: warning: no record was written: the input has no sites.\ntrajectory_import: 0 sites, 0 records, 0 sites without an allele, 0 sample values without counts, 1 line without a line feed\n'

# VCF and BCF content.
case_ "a header without FORMAT/AD" 1 '"$BIN" no_ad.vcf' '' \
  $'trajectory_import: error: no_ad.vcf: the header declares no FORMAT fields to read the counts from: FORMAT/AD (allelic depths), FORMAT/RD and FORMAT/AD, or FORMAT/RO and FORMAT/AO.\n'
case_ "FORMAT/AD declared Float" 1 '"$BIN" - < float_ad.vcf' '' \
  $'trajectory_import: error: standard input: FORMAT/AD is declared Type=Float; read counts must be Integer.\n'
case_ "a sample the file lacks" 1 '"$BIN" --samples b,c ok.vcf' '' \
  $'trajectory_import: error: ok.vcf: no sample "c" in the file.\n'
case_ "a sample the BCF file lacks" 1 '"$BIN" --samples A ok.bcf' '' \
  $'trajectory_import: error: ok.bcf: no sample "A" in the file.\n'
case_ "a record htslib cannot parse" 1 '"$BIN" short_record.vcf' \
  "$OK_TABLE" \
  $'trajectory_import: error: htslib: Number of columns at 2L:20 does not match the number of samples (1 vs 2).\ntrajectory_import: error: short_record.vcf, line 7: htslib cannot parse the record.\n'
case_ "a record htslib cannot parse, on an undeclared contig" 1 \
  '"$BIN" short_record_no_contig.vcf' "$OK_TABLE" \
  $'trajectory_import: warning: short_record_no_contig.vcf, line 5: contig "2L" is not declared in the header (no ##contig line); read all the same.\ntrajectory_import: error: htslib: Number of columns at 2L:20 does not match the number of samples (1 vs 2).\ntrajectory_import: error: short_record_no_contig.vcf, line 6: htslib cannot parse the record.\n'
case_ "a contig name htslib cannot declare" 1 '"$BIN" bad_contig_name.vcf' \
  "$OK_TABLE" \
  $'trajectory_import: warning: bad_contig_name.vcf, line 5: contig "2L" is not declared in the header (no ##contig line); read all the same.\ntrajectory_import: error: htslib: Could not parse the header line: "##contig=<ID=2L,x>".\ntrajectory_import: error: htslib: Could not add dummy header for contig \'2L,x\'.\ntrajectory_import: error: bad_contig_name.vcf, line 6: htslib cannot parse the record.\n'
case_ "more AD values than alleles" 1 '"$BIN" many_ad.vcf' "$OK_TABLE" \
  $'trajectory_import: error: many_ad.vcf, line 7: sample "a" has 4 FORMAT/AD values for 2 alleles at 2L:20.\n'
case_ "more AD values than alleles, in BCF" 1 '"$BIN" many_ad.bcf' \
  "$OK_TABLE" \
  $'trajectory_import: error: many_ad.bcf, record 2: sample "a" has 4 FORMAT/AD values for 2 alleles at 2L:20.\n'
case_ "a line cut before its REF column" 1 '"$BIN" cut_line.vcf' \
  "$OK_TABLE" \
  $'trajectory_import: error: cut_line.vcf, line 7: the line ends before its REF column.\n'
case_ "a short AD" 1 '"$BIN" short_ad.vcf' "$OK_TABLE" \
  $'trajectory_import: error: short_ad.vcf, line 7: sample "a" has 1 FORMAT/AD value for 2 alleles at 2L:20.\n'
case_ "a short AD, in BCF" 1 '"$BIN" short_ad.bcf' "$OK_TABLE" \
  $'trajectory_import: error: short_ad.bcf, record 2: sample "a" has 1 FORMAT/AD value for 2 alleles at 2L:20.\n'
case_ "an AD of ALT reads alone, without RD" 1 '"$BIN" alt_only.vcf' \
  $'name\ta\tb\n' \
  $'trajectory_import: error: alt_only.vcf, line 6: sample "a" has 1 FORMAT/AD value for 2 alleles at 2L:10; FORMAT/AD is declared Number=1, the ALT reads alone, and no field gives the reference reads.\n'
case_ "VarScan's fields read as AD alone" 1 \
  '"$BIN" --counts AD varscan_two_alt.vcf' $'name\ta\tb\n' \
  $'trajectory_import: error: varscan_two_alt.vcf, line 7: sample "a" has 1 FORMAT/AD value for 3 alleles at 2L:10; FORMAT/AD is declared Number=1, the ALT reads alone: --counts RD,AD reads it with FORMAT/RD.\n'
case_ "VarScan's fields at a site of two ALT alleles" 1 \
  '"$BIN" varscan_two_alt.vcf' $'name\ta\tb\n' \
  $'trajectory_import: error: varscan_two_alt.vcf, line 7: sample "a" has 1 FORMAT/AD value for 2 ALT alleles at 2L:10.\n'
case_ "a short AO" 1 '"$BIN" short_ao.vcf' \
  $'name\ta\tb\n2L:10:A>G\t3,9\t0,9\n2L:10:A>T\t1,9\t0,9\n' \
  $'trajectory_import: error: short_ao.vcf, line 8: sample "a" has 1 FORMAT/AO value for 2 ALT alleles at 2L:20.\n'
case_ "two RO values" 1 '"$BIN" two_ro.vcf' $'name\ta\tb\n' \
  $'trajectory_import: error: two_ro.vcf, line 7: sample "a" has 2 FORMAT/RO values for the reference allele at 2L:10.\n'
case_ "a negative RO value" 1 '"$BIN" negative_ro.vcf' $'name\ta\tb\n' \
  $'trajectory_import: error: negative_ro.vcf, line 7: sample "a" has a negative FORMAT/RO value (-1) at 2L:10.\n'
case_ "--counts names a field the header lacks" 1 \
  '"$BIN" --counts RO,AO ok.vcf' '' \
  $'trajectory_import: error: ok.vcf: --counts RO,AO: the header declares no FORMAT/RO.\n'
case_ "a negative AD value" 1 '"$BIN" negative_ad.vcf' "$OK_TABLE" \
  $'trajectory_import: error: negative_ad.vcf, line 7: sample "a" has a negative FORMAT/AD value (-5) at 2L:20.\n'

# Sync content.
case_ "sync: a wrong number of columns" 1 \
  'printf "2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n2L\t2\tA\n" | "$BIN" --sync -' \
  "$SYNC_TABLE" \
  $'trajectory_import: error: standard input, line 2: expected at least 4 tab-separated columns (chromosome, position, reference base, counts), found 3.\n'
case_ "sync: a count that is not a whole number" 1 \
  'printf "2L\t1\tA\t0:1:0:0:0:0\t0:2.5:0:0:0:0\n" | "$BIN" --sync -' '' \
  $'trajectory_import: error: standard input, line 1: count "2.5" in column 5 is not a whole number.\n'
case_ "sync: a count past 2^63 - 1" 1 \
  'printf "2L\t1\tA\t0:9223372036854775808:0:0:0:0\n" | "$BIN" --sync -' '' \
  $'trajectory_import: error: standard input, line 1: count "9223372036854775808" in column 4 is larger than 9223372036854775807.\n'
case_ "sync: six counts per population" 1 \
  'printf "2L\t1\tA\t0:1:0:0:0:0\t1:2:3\n" | "$BIN" --sync -' '' \
  $'trajectory_import: error: standard input, line 1: expected 6 counts separated by \':\' in column 5, found "1:2:3".\n'
case_ "sync: another number of populations than line 1" 1 \
  'cat ok.sync - <<< "2L${T}2${T}A${T}0:1:0:0:0:0" | "$BIN" --sync -' \
  "$SYNC_TABLE" \
  $'trajectory_import: error: standard input, line 2: found 1 population, but line 1 has 2.\n'
case_ "sync: Windows line endings" 1 \
  'printf "2L\t1\tA\t0:1:0:0:0:0\r\n" | "$BIN" --sync -' '' \
  $'trajectory_import: error: standard input, line 1: count "0\\x0D" in column 4 is not a whole number; the line ends in a carriage return, as lines with Windows (CRLF) line endings do: convert the file first, e.g. with dos2unix or tr -d \'\\r\'.\n'
case_ "sync: messages name the file" 1 '"$BIN" --sync bad.sync' \
  "$SYNC_TABLE" \
  $'trajectory_import: error: bad.sync, line 2: found 1 population, but line 1 has 2.\n'
case_ "sync: --columns out of range" 1 '"$BIN" --sync --columns 2,3 ok.sync' \
  '' $'trajectory_import: error: ok.sync: --columns: population 3 is out of range; line 1 has 2 populations.\n'
case_ "sync: no such file" 1 '"$BIN" --sync missing.sync' '' \
  $'trajectory_import: error: cannot open "missing.sync": No such file or directory.\n'
case_ "sync: a directory" 1 '"$BIN" --sync directory' '' \
  $'trajectory_import: error: cannot open "directory": Is a directory.\n'
case_ "sync: standard input a directory" 2 '"$BIN" --sync - < directory' '' \
  $'trajectory_import: error: cannot read the input: Is a directory.\n'

# Compressed sync content, worded as for a bgzipped VCF; htslib's own words
# on what it could not decompress come first.
case_ "sync: gzip cut short" 1 '"$BIN" --sync cut.sync.gz' '' \
  $'trajectory_import: error: htslib: Gzip file truncated.\ntrajectory_import: error: htslib: Reading GZIP stream failed at offset 0.\ntrajectory_import: error: cut.sync.gz: the file ends inside compressed data; it is probably truncated.\n'
case_ "sync: a gzip header alone" 1 '"$BIN" --sync - < header.sync.gz' '' \
  $'trajectory_import: error: standard input: the file ends inside compressed data; it is probably truncated.\n'
case_ "sync: bgzip without its end-of-file block" 1 \
  '"$BIN" --sync no_eof.sync.gz' '' \
  $'trajectory_import: error: no_eof.sync.gz: the file ends without the BGZF end-of-file block; it is probably truncated.\n'
case_ "sync: a bgzip stream without its end-of-file block" 1 \
  'cat no_eof.sync.gz | "$BIN" --sync -' "$SYNC_TABLE" \
  $'trajectory_import: warning: htslib: EOF marker is absent. The input may be truncated.\ntrajectory_import: error: standard input: the file ends without the BGZF end-of-file block; it is probably truncated.\n'
case_ "sync: a bgzip file cut inside a block" 1 \
  '"$BIN" --sync inside.sync.gz' '' \
  $'trajectory_import: error: inside.sync.gz: the file ends without the BGZF end-of-file block; it is probably truncated.\n'
case_ "sync: a bgzip stream cut inside a block" 1 \
  'cat inside.sync.gz | "$BIN" --sync -' "$SYNC_TABLE" \
  $'trajectory_import: error: htslib: Failed to read BGZF block data at offset 80 expected 34 bytes; hread returned 12.\ntrajectory_import: error: standard input: the file ends inside compressed data; it is probably truncated.\n'
case_ "sync: a bgzip stream with a bad CRC" 1 \
  'cat block_crc.sync.gz | "$BIN" --sync -' '' \
  $'trajectory_import: error: htslib: CRC32 checksum mismatch.\ntrajectory_import: error: standard input: the compressed data is corrupt; htslib cannot decompress it.\n'
# Damage gzip finds only at the end of the member: what it handed on
# before reads as a bad line, but it is the damage that is reported; the
# records before it are out.
# htslib's own lines before ours name offsets in the file, which depend on
# zlib's layout of the stored blocks: only the last line is compared.
case_ "sync: gzip damage that reads as a bad line" 0 \
  '"$BIN" --sync flip.sync.gz 2> err.txt > out.txt; status=$?; tail -n 1 err.txt; [ "$status" = 1 ] && "$BIN" --sync big.sync 2>/dev/null | head -n 20000 | cmp -s - out.txt' \
  $'trajectory_import: error: flip.sync.gz: the compressed data is corrupt; htslib cannot decompress it.\n' ''
case_ "VCF: gzip damage that reads as a bad record" 0 \
  '"$BIN" - < flip.vcf.gz 2> err.txt > out.txt; status=$?; tail -n 1 err.txt; [ "$status" = 1 ] && "$BIN" big.vcf 2>/dev/null | head -n 15000 | cmp -s - out.txt' \
  $'trajectory_import: error: standard input: the compressed data is corrupt; htslib cannot decompress it.\n' ''
# From a path a second thread may decompress, and htslib words the fault
# its own way then: the last line is ours either way. (On that path htslib
# 1.16 loses a 32-byte block of its thread pool, which the leak checker of
# the sanitizer build would report at exit.)
printf 'leak:libhts.so\n' > htslib.supp
case_ "sync: a bgzip file with a bad CRC" 0 \
  'LSAN_OPTIONS=suppressions=$PWD/htslib.supp:print_suppressions=0 "$BIN" --sync block_crc.sync.gz 2>&1 >/dev/null | tail -n 1; [ "${PIPESTATUS[0]}" = 1 ]' \
  $'trajectory_import: error: block_crc.sync.gz: the compressed data is corrupt; htslib cannot decompress it.\n' ''
# A bad block in a bgzipped VCF: the records of the blocks before it, then
# the fault, also where threads decompress (which used to skip the block
# and end with status 0).
case_ "VCF: a bgzip block with a bad CRC" 0 \
  'LSAN_OPTIONS=suppressions=$PWD/htslib.supp:print_suppressions=0 "$BIN" block_crc.vcf.gz 2> err.txt > out.txt; status=$?; tail -n 1 err.txt; [ "$status" = 1 ] && "$BIN" big.vcf 2>/dev/null | head -n "$(wc -l < out.txt)" | cmp -s - out.txt && [ "$(wc -l < out.txt)" -lt 20001 ]' \
  $'trajectory_import: error: block_crc.vcf.gz: the compressed data is corrupt; htslib cannot decompress it.\n' ''
case_ "sync: a gzip member with a bad CRC" 1 \
  '"$BIN" --sync member_crc.sync.gz' '' \
  $'trajectory_import: error: htslib: Inflate operation failed: incorrect data check.\ntrajectory_import: error: htslib: Reading GZIP stream failed at offset 0.\ntrajectory_import: error: member_crc.sync.gz: the compressed data is corrupt; htslib cannot decompress it.\n'

# Arguments.
case_ "no file" 1 '"$BIN"' '' \
  $'trajectory_import: error: no input file (- reads standard input); see trajectory_import --help.\n'
case_ "an unknown option" 1 '"$BIN" --sync --column 1 ok.sync' '' \
  $'trajectory_import: error: unknown option "--column"; see trajectory_import --help.\n'
case_ "--columns without --sync" 1 '"$BIN" --columns 1 ok.sync' '' \
  $'trajectory_import: error: --columns applies to sync files only; add --sync.\n'
case_ "--version with a file" 1 '"$BIN" --version ok.vcf' '' \
  $'trajectory_import: error: --version takes no other arguments.\n'
case_ "--columns as the last argument" 1 '"$BIN" --sync ok.sync --columns' \
  '' $'trajectory_import: error: --columns needs a value: a comma-separated list of population numbers.\n'
case_ "--samples before another option" 1 '"$BIN" --samples --counts AD ok.vcf' \
  '' $'trajectory_import: error: --samples needs a value: a comma-separated list of sample names.\n'
case_ "--samples without its value, before the file" 1 \
  '"$BIN" --samples ok.vcf' '' \
  $'trajectory_import: error: no input file: --samples took the last argument, "ok.vcf", as its value; if that is the file, the value of --samples is missing.\n'
case_ "--help after other arguments" 1 '"$BIN" --sync ok.sync --help' '' \
  $'trajectory_import: error: --help takes no other arguments.\n'

# Output.
case_ "VCF: output to a full device" 2 '"$BIN" ok.vcf > /dev/full' '' \
  $'trajectory_import: error: cannot write the output: No space left on device.\n'
case_ "sync: output to a full device" 2 '"$BIN" --sync ok.sync > /dev/full' \
  '' $'trajectory_import: error: cannot write the output: No space left on device.\n'
case_ "--help to a full device" 2 '"$BIN" --help > /dev/full' '' \
  $'trajectory_import: error: cannot write the output: No space left on device.\n'
case_ "output closed" 2 '"$BIN" ok.vcf >&-' '' \
  $'trajectory_import: error: cannot write the output: Bad file descriptor.\n'
# A closed output pipe ends the run quietly by SIGPIPE, as for any filter;
# the signal is set back to its default in case this shell ignores it.
case_ "the reader leaves" 141 \
  'set -o pipefail; env --default-signal=PIPE "$BIN" --sync big.sync | head -n 1' \
  $'name\t1\t2\n' ''

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
