"""--vcf: the VCF written back with the p-values and q-values of its alleles,
for every contig name, and the VCFs that cannot be used."""
import gzip
import os
import struct
import subprocess

import pytest

from conftest import REPORT, annotated, listing, read_qvalues, run_report

ERROR = b"trajectory_report: error: "
HEADER = (b"##fileformat=VCFv4.3\n"
          b"##contig=<ID=HLA-A*01:01:01>\n"
          b"##contig=<ID=HLA-A*01:01:01:01>\n"
          b"##contig=<ID=2L>\n")
INFO_LINES = (
    b'##INFO=<ID=TP_P,Number=A,Type=Float,Description="Monte Carlo p-value '
    b'of the allele\'s trajectory (trajectory_pvalue)">\n'
    b'##INFO=<ID=TP_Q_BH,Number=A,Type=Float,Description="Benjamini-Hochberg '
    b'adjusted p-value (trajectory_report)">\n'
    b'##INFO=<ID=TP_Q,Number=A,Type=Float,Description="Storey q-value, pi0 '
    b'times TP_Q_BH (trajectory_report)">\n')
COLUMNS = b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tg0\n"

# Two contigs, one the other's name and ":01", which a region lookup cannot
# tell apart; a site with a spanning deletion and a symbolic allele between
# real ones; a multi-allelic site split over two lines; a line repeated; old
# TP_ fields to be replaced; a site without records.
RECORDS = [
    b"HLA-A*01:01:01\t50\t.\tG\tA\t30\tPASS\tDP=9\tAD\t5,4",
    b"HLA-A*01:01:01:01\t50\t.\tG\tA\t30\tPASS\t.\tAD\t5,4",
    b"2L\t100\trs1\tC\tG,*,<*>,T\t.\t.\tTP_P=0.5;DP=3;TP_Q=1\tAD\t1,1,1,1,1",
    b"2L\t200\t.\tA\tG\t.\t.\t.\tAD\t5,4",
    b"2L\t200\t.\tA\tT\t.\t.\tSOMATIC\tAD\t5,4",
    b"2L\t300\t.\tAT\tA\t.\t.\t.\tAD\t5,4",
    b"2L\t300\t.\tAT\tA\t.\t.\t.\tAD\t5,4",
    b"2L\t400\t.\tA\t<NON_REF>\t.\t.\tDP=1\tAD\t5,4",
    b"2L\t500\t.\tA\t.\t.\t.\t.\tAD\t5",
]
VCF = HEADER + b'##INFO=<ID=TP_P,Number=1,Type=String,Description="old">\n' \
    + COLUMNS + b"\n".join(RECORDS) + b"\n"

# The table trajectory_import and trajectory_pvalue would make of it, and
# one record the VCF does not have.
TABLE = annotated([
    ("HLA-A*01:01:01:50:G>A", "0.001", "4,9"),
    ("HLA-A*01:01:01:01:50:G>A", "0.9", "4,9"),
    ("2L:100:C>G", "0.002", "1,5"),
    ("2L:100:C>T", "0.7", "1,5"),
    ("2L:200:A>G", "0.8", "4,9"),
    ("2L:200:A>T", "0.003", "4,9"),
    ("2L:300:AT>A", "0.6", "4,9"),
    ("2L:300:AT>A", "0.004", "4,9"),
    ("2L:600:C>G", "0.95", "4,9"),
])

EXPECTED = [
    b"HLA-A*01:01:01\t50\t.\tG\tA\t30\tPASS\tDP=9;TP_P=0.001;TP_Q_BH=0.009;"
    b"TP_Q=0.009\tAD\t5,4",
    b"HLA-A*01:01:01:01\t50\t.\tG\tA\t30\tPASS\tTP_P=0.9;TP_Q_BH=0.95;"
    b"TP_Q=0.95\tAD\t5,4",
    b"2L\t100\trs1\tC\tG,*,<*>,T\t.\t.\tDP=3;TP_P=0.002,.,.,0.7;"
    b"TP_Q_BH=0.009,.,.,0.95;TP_Q=0.009,.,.,0.95\tAD\t1,1,1,1,1",
    b"2L\t200\t.\tA\tG\t.\t.\tTP_P=0.8;TP_Q_BH=0.95;TP_Q=0.95\tAD\t5,4",
    b"2L\t200\t.\tA\tT\t.\t.\tSOMATIC;TP_P=0.003;TP_Q_BH=0.009;"
    b"TP_Q=0.009\tAD\t5,4",
    # A repeated site gets its records in order.
    b"2L\t300\t.\tAT\tA\t.\t.\tTP_P=0.6;TP_Q_BH=0.95;TP_Q=0.95\tAD\t5,4",
    b"2L\t300\t.\tAT\tA\t.\t.\tTP_P=0.004;TP_Q_BH=0.009;TP_Q=0.009\tAD\t5,4",
    b"2L\t400\t.\tA\t<NON_REF>\t.\t.\tDP=1\tAD\t5,4",
    b"2L\t500\t.\tA\t.\t.\t.\t.\tAD\t5",
]
ANNOTATED = HEADER + INFO_LINES + COLUMNS + b"\n".join(EXPECTED) + b"\n"
NOT_FOUND = (b"trajectory_report: warning: 1 record of 9 found no allele in "
             b"%s; the VCF does not carry it.\n")
REPORT_FILES = ["annotated.vcf.gz", "manhattan.png", "pvalues.png",
                "qvalues.tsv", "top.png"]


def bgzf_blocks(data):
    """The blocks of a BGZF file, each checked to be a gzip member that
    carries its own size, as bgzip writes them."""
    blocks = []
    at = 0
    while at < len(data):
        (id1, id2, cm, flags, _, _, _, xlen, si1, si2, slen,
         size) = struct.unpack_from("<4BI2BH2BHH", data, at)
        assert (id1, id2, cm, flags, xlen, si1, si2, slen) == \
            (31, 139, 8, 4, 6, 66, 67, 2)
        blocks.append(data[at:at + size + 1])
        at += size + 1
    assert at == len(data)
    return blocks


@pytest.mark.parametrize("compress", [None, "gzip", "bgzip"])
def test_values_go_back_to_their_alleles(tmp_path, compress):
    vcf = tmp_path / "calls.vcf"
    vcf.write_bytes(VCF)
    if compress == "gzip":
        vcf = tmp_path / "calls.vcf.gz"
        vcf.write_bytes(gzip.compress(VCF))
    elif compress == "bgzip":
        vcf = tmp_path / "calls.vcf.gz"
        subprocess.run(["bgzip", "-c", tmp_path / "calls.vcf"],
                       stdout=open(vcf, "wb"), check=True)
    (tmp_path / "pvalues.tsv").write_bytes(TABLE)
    done = run_report(["--out", "report", "--vcf", vcf.name, "pvalues.tsv"],
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"9 records, pi0 = 1, 4 with q <= 0.05\n"
    assert done.stderr == NOT_FOUND % vcf.name.encode()
    out = tmp_path / "report"
    assert sorted(os.listdir(out)) == REPORT_FILES
    # The values are those of qvalues.tsv.
    _, rows = read_qvalues(out)
    assert [r[1:] for r in rows][:2] == [[b"0.001", b"0.009", b"0.009"],
                                         [b"0.9", b"0.95", b"0.95"]]
    data = (out / "annotated.vcf.gz").read_bytes()
    blocks = bgzf_blocks(data)
    # bgzip's end-of-file marker closes it.
    assert blocks[-1] == bytes.fromhex(
        "1f8b08040000000000ff0600424302001b0003000000000000000000")
    assert gzip.decompress(data) == ANNOTATED
    # bcftools reads it and indexes it, and tabix finds a colon contig in
    # it by its name.
    subprocess.run(["bcftools", "index", "-t", out / "annotated.vcf.gz"],
                   check=True, capture_output=True)
    query = subprocess.run(["tabix", out / "annotated.vcf.gz",
                            "{HLA-A*01:01:01:01}"],
                           check=True, capture_output=True)
    assert query.stdout == EXPECTED[1] + b"\n"


def test_large_vcf_spans_blocks(tmp_path):
    # 3000 sites of long lines: many BGZF blocks, each within its limit,
    # and every line back in order.
    lines = [b"2L\t%d\t.\tA\tG\t.\t.\tNOTE=%s\tAD\t5,4" % (i + 1, b"x" * 80)
             for i in range(3000)]
    (tmp_path / "calls.vcf").write_bytes(HEADER + COLUMNS +
                                         b"\n".join(lines) + b"\n")
    table = annotated([("2L:%d:A>G" % (i + 1), "%.4f" % ((i + 1) / 3000),
                        "4,9") for i in range(3000)])
    done = run_report(["--out", tmp_path / "out", "--vcf",
                       tmp_path / "calls.vcf", "-"], stdin=table)
    assert done.returncode == 0, done.stderr
    data = (tmp_path / "out" / "annotated.vcf.gz").read_bytes()
    blocks = bgzf_blocks(data)
    assert len(blocks) > 4
    assert all(len(gzip.decompress(b)) <= 0xFF00 for b in blocks)
    text = gzip.decompress(data).split(b"\n")
    records = text[text.index(COLUMNS[:-1]) + 1:-1]
    assert len(records) == 3000
    assert records[2999].endswith(b";TP_P=1.0000;TP_Q_BH=1;TP_Q=1\tAD\t5,4")


def test_vcf_from_standard_input(tmp_path):
    (tmp_path / "pvalues.tsv").write_bytes(TABLE)
    done = run_report(["--out", tmp_path / "out", "--vcf", "-",
                       tmp_path / "pvalues.tsv"], stdin=VCF)
    assert done.returncode == 0, done.stderr
    assert done.stderr == NOT_FOUND % b"standard input"
    assert gzip.decompress((tmp_path / "out" / "annotated.vcf.gz")
                           .read_bytes()) == ANNOTATED


BAD_VCF = [
    # (VCF bytes, message after "FILE")
    (b"", b": no #CHROM header line"),
    (HEADER, b": no #CHROM header line"),
    (HEADER + b"2L\t100\t.\tC\tG\t.\t.\t.\n",
     b", line 5: the records do not follow a #CHROM header line"),
    (HEADER + COLUMNS + b"2L\t100\t.\tC\tG\t.\t.\t.\n2L\t101\t.\tC\tG\n",
     b", line 7: 5 columns, not the 8 a record needs"),
    (HEADER + COLUMNS + b"2L\tx100\t.\tC\tG\t.\t.\t.\n",
     b', line 6: POS "x100" is not a whole number'),
    (b"BCF\x02\x02rest", b": BCF, not VCF text; convert it first, as in "
     b"bcftools view -Oz -o calls.vcf.gz calls.bcf"),
    (gzip.compress(b"BCF\x02\x02rest"), b": BCF, not VCF text; convert it "
     b"first, as in bcftools view -Oz -o calls.vcf.gz calls.bcf"),
]


@pytest.mark.parametrize("vcf, text", BAD_VCF, ids=range(len(BAD_VCF)))
def test_vcf_that_cannot_be_used(tmp_path, vcf, text):
    # Status 1, and the report directory as it was.
    (tmp_path / "bad.vcf").write_bytes(vcf)
    out = tmp_path / "out"
    out.mkdir()
    (out / "qvalues.tsv").write_bytes(b"old\n")
    done = run_report(["--out", out, "--vcf", tmp_path / "bad.vcf", "-"],
                      stdin=TABLE)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == ERROR + str(tmp_path / "bad.vcf").encode() + \
        text + b".\n"
    assert listing(out) == {"qvalues.tsv": b"old\n"}


NOT_THE_TABLES = b"%s has its allele in it (the first is \"%s\"): not the " \
    b"VCF the table was made from"
# A VCF none of whose alleles has a record of the table, and the table.
OTHER_VCF = [
    ("other sites", HEADER + COLUMNS + b"2L\t7\t.\tC\tG\t.\t.\t.\tAD\t5,4\n",
     TABLE, b"none of the 9 records of the table",
     b"HLA-A*01:01:01:50:G>A"),
    ("no records", HEADER + COLUMNS, TABLE,
     b"none of the 9 records of the table", b"HLA-A*01:01:01:50:G>A"),
    # The sites are there, with other alleles.
    ("other alleles", VCF, annotated([("2L:100:C>A", "0.5", "1,5"),
                                      ("2L:200:A>C", "0.01", "1,5")]),
     b"none of the 2 records of the table", b"2L:100:C>A"),
    ("one record", VCF, annotated([("2L:700:A>G", "0.5", "1,5")]),
     b"the one record of the table", b"2L:700:A>G"),
]


@pytest.mark.parametrize("vcf, table, records, first",
                         [c[1:] for c in OTHER_VCF],
                         ids=[c[0] for c in OTHER_VCF])
def test_vcf_without_the_tables_alleles(tmp_path, vcf, table, records, first):
    # An annotated.vcf.gz without a value would look like a result: status
    # 1, and no report, in a directory that existed or one that did not.
    (tmp_path / "other.vcf").write_bytes(vcf)
    out = tmp_path / "out"
    out.mkdir()
    (out / "qvalues.tsv").write_bytes(b"old\n")
    for directory in (out, tmp_path / "new"):
        done = run_report(["--out", directory, "--vcf", "other.vcf", "-"],
                          stdin=table, cwd=tmp_path)
        assert (done.returncode, done.stdout) == (1, b"")
        assert done.stderr == ERROR + b"other.vcf: " + NOT_THE_TABLES % (
            records, first) + b".\n"
    assert listing(out) == {"qvalues.tsv": b"old\n"}
    assert not (tmp_path / "new").exists()
    # A table without records has nothing to find: its report is made.
    done = run_report(["--out", tmp_path / "empty", "--vcf", "other.vcf",
                       "-"], stdin=b"name\tg0\n", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    text = gzip.decompress((tmp_path / "empty" / "annotated.vcf.gz")
                           .read_bytes())
    assert text.startswith(HEADER) and b"TP_P=" not in text


def test_corrupt_compressed_vcf(tmp_path):
    packed = bytearray(gzip.compress(VCF * 20))
    packed[-6] ^= 0x40  # the CRC no longer matches
    (tmp_path / "bad.vcf.gz").write_bytes(bytes(packed))
    done = run_report(["--out", tmp_path / "out", "--vcf",
                       tmp_path / "bad.vcf.gz", "-"], stdin=TABLE)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.startswith(ERROR + str(tmp_path / "bad.vcf.gz")
                                  .encode() + b": corrupt compressed data (")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("name, reason", [
    ("absent.vcf", "No such file or directory"),
    ("a_directory", "Is a directory"),
])
def test_missing_vcf(tmp_path, name, reason):
    # Found before the table is read: nothing waits for standard input.
    (tmp_path / "a_directory").mkdir()
    child = subprocess.Popen([REPORT, "--out", tmp_path / "out", "--vcf",
                              tmp_path / name, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = child.communicate(timeout=60)
    assert (child.returncode, stdout) == (1, b"")
    assert stderr == ERROR + b"cannot read %s: %s.\n" % (
        str(tmp_path / name).encode(), reason.encode())
    assert not (tmp_path / "out").exists()
