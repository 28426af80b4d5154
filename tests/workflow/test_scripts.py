"""The workflow's helpers, run as the workflow runs them: contigs.py (the
pieces of an indexed VCF or BCF, from its index), split_table.py (a table in
pieces of records) and merge_tables.py (the pieces joined again)."""
import os
import subprocess
import sys

import pytest

SCRIPTS = os.path.join(os.environ["TP_SOURCE_DIR"], "workflow", "scripts")


def run(script, *args, stdin=None):
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, script)] +
                          [str(a) for a in args], input=stdin,
                          capture_output=True)


HEADER = ("##fileformat=VCFv4.3\n"
          '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="d">\n'
          "##contig=<ID=zeta,length=900>\n"
          "##contig=<ID=HLA-A*01:01,length=900>\n"
          "##contig=<ID=unused,length=900>\n"
          "##contig=<ID=alpha,length=900>\n"
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n")


def vcf_text(contigs):
    """Two records on each contig, in the order given."""
    return HEADER + "".join(
        "%s\t%d\t.\tA\tG\t.\t.\t.\tAD\t5,%d\n" % (name, pos, pos)
        for name in contigs for pos in (10, 20))


def indexed(tmp_path, text, kind):
    """The text as an indexed file: vcf.gz with a TBI or CSI index, or BCF."""
    plain = tmp_path / "in.vcf"
    plain.write_text(text)
    if kind == "bcf":
        path = tmp_path / "in.bcf"
        subprocess.run(["bcftools", "view", "--no-version", "-Ob", "-o",
                        str(path), str(plain)], check=True,
                       capture_output=True)
        subprocess.run(["bcftools", "index", str(path)], check=True)
    else:
        path = tmp_path / "in.vcf.gz"
        with open(path, "wb") as f:
            subprocess.run(["bgzip", "-c", str(plain)], stdout=f, check=True)
        subprocess.run(["bcftools", "index"] +
                       (["-t"] if kind == "tbi" else ["-c"]) + [str(path)],
                       check=True)
    return path


def pieces(directory):
    rows = (directory / "pieces.tsv").read_text().splitlines()
    assert rows[0] == "piece\tcontig\trecords"
    return [tuple(row.split("\t")) for row in rows[1:]]


# The file holds its contigs in another order than the header declares
# them (BCF indexes list them in the header's), one of them declared and
# unused, one undeclared (VCF text only: BCF cannot hold it).
@pytest.mark.parametrize("kind,contigs", [
    ("tbi", ["alpha", "HLA-A*01:01", "zeta", "extra:1"]),
    ("csi", ["alpha", "HLA-A*01:01", "zeta", "extra:1"]),
    ("bcf", ["alpha", "HLA-A*01:01", "zeta"]),
])
def test_contigs_in_file_order(tmp_path, kind, contigs):
    path = indexed(tmp_path, vcf_text(contigs), kind)
    done = run("contigs.py", path, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert pieces(tmp_path / "out") == [
        (str(i), name, "2") for i, name in enumerate(contigs)]
    for i, name in enumerate(contigs):
        assert (tmp_path / "out" / ("%d.region" % i)).read_text() == \
            "%s\t1\t17592186044415\n" % name


def test_a_contigs_region_holds_its_records_past_32_bits(tmp_path):
    text = HEADER.replace("##contig=<ID=zeta,length=900>",
                          "##contig=<ID=zeta,length=4000000000>") + \
        "".join("zeta\t%d\t.\tA\tG\t.\t.\t.\tAD\t5,1\n" % pos
                for pos in (10, 2147483647, 2147483648, 3999999999))
    plain = tmp_path / "in.vcf"
    plain.write_text(text)
    path = tmp_path / "in.vcf.gz"
    with open(path, "wb") as f:
        subprocess.run(["bgzip", "-c", str(plain)], stdout=f, check=True)
    subprocess.run(["bcftools", "index", "-c", str(path)], check=True)
    done = run("contigs.py", path, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert pieces(tmp_path / "out") == [("0", "zeta", "4")]
    selected = subprocess.run(
        ["bcftools", "view", "-H", "-R", str(tmp_path / "out" / "0.region"),
         str(path)], capture_output=True, check=True)
    assert [line.split(b"\t")[1] for line in
            selected.stdout.splitlines()] == \
        [b"10", b"2147483647", b"2147483648", b"3999999999"]


def test_contigs_of_a_file_without_records(tmp_path):
    path = indexed(tmp_path, vcf_text([]), "bcf")
    done = run("contigs.py", path, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert pieces(tmp_path / "out") == []


def without_index(d):
    os.remove(str(d / "in.vcf.gz.tbi"))
    return d / "in.vcf.gz"


def bad_index(d):
    (d / "in.vcf.gz.tbi").write_bytes(b"not an index")
    return d / "in.vcf.gz"


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "in.vcf",
     "in.vcf is not bgzipped: compress it with bgzip (VCF) or write it with "
     "bcftools view -Ob (BCF), then index it with bcftools index."),
    (lambda d: d / "missing.vcf.gz",
     "cannot read %(d)s/missing.vcf.gz: [Errno 2] No such file or directory"),
    (without_index,
     "in.vcf.gz has no index (%(d)s/in.vcf.gz.tbi or %(d)s/in.vcf.gz.csi): "
     "make one with bcftools index."),
    (bad_index, "cannot read the index %(d)s/in.vcf.gz.tbi"),
])
def test_contigs_refuses(tmp_path, make, message):
    indexed(tmp_path, vcf_text(["alpha"]), "tbi")
    done = run("contigs.py", make(tmp_path), tmp_path / "out")
    assert done.returncode == 1
    text = done.stderr.decode()
    assert text.startswith("contigs.py: error: ")
    assert message % {"d": tmp_path} in text
    assert not (tmp_path / "out").exists()


TABLE = b"name\tt0\tt1\n" + b"".join(
    b"r%d\t%d,10\t0,10\n" % (i, i % 3) for i in range(1, 11))


@pytest.mark.parametrize("lines,sizes", [
    (3, [3, 3, 3, 1]),
    (5, [5, 5]),       # an exact multiple: no empty piece after
    (10, [10]),
    (100, [10]),
])
def test_split_table_into_pieces(tmp_path, lines, sizes):
    table = tmp_path / "table.tsv"
    table.write_bytes(TABLE)
    listing = run("split_table.py", "list", lines, table)
    assert listing.returncode == 0, listing.stderr
    (tmp_path / "pieces.tsv").write_bytes(listing.stdout)
    rows = listing.stdout.decode().splitlines()
    assert rows[0] == "piece\tfirst\trecords\toffset\tsize"
    rows = [row.split("\t") for row in rows[1:]]
    assert [int(r[2]) for r in rows] == sizes
    assert [int(r[1]) for r in rows] == \
        [1 + sum(sizes[:i]) for i in range(len(sizes))]
    joined = b""
    for row in rows:
        piece = run("split_table.py", "piece", table,
                    tmp_path / "pieces.tsv", row[0])
        assert piece.returncode == 0, piece.stderr
        assert piece.stdout.startswith(b"name\tt0\tt1\n")
        assert piece.stdout.count(b"\n") == int(row[2]) + 1
        joined += piece.stdout[len(b"name\tt0\tt1\n"):]
    assert joined == TABLE[len(b"name\tt0\tt1\n"):]


def test_split_table_without_records(tmp_path):
    table = tmp_path / "table.tsv"
    table.write_bytes(b"name\tt0\n")
    listing = run("split_table.py", "list", 4, table)
    assert listing.stdout == b"piece\tfirst\trecords\toffset\tsize\n" \
        b"0\t1\t0\t8\t0\n"
    (tmp_path / "pieces.tsv").write_bytes(listing.stdout)
    piece = run("split_table.py", "piece", table, tmp_path / "pieces.tsv", 0)
    assert piece.stdout == b"name\tt0\n"


@pytest.mark.parametrize("args,table,message", [
    (["list", "0"], TABLE, "lines must be a whole number from 1, not '0'"),
    (["list", "2x"], TABLE, "lines must be a whole number from 1"),
    (["list", "4"], b"", "has no header line"),
    (["piece", "LIST", "7"], TABLE, "has no piece 7"),
    (["piece", "LIST", "1"], TABLE[:40], "ends before piece 1 does"),
])
def test_split_table_refuses(tmp_path, args, table, message):
    (tmp_path / "pieces.tsv").write_text(
        "piece\tfirst\trecords\toffset\tsize\n0\t1\t5\t12\t30\n"
        "1\t6\t5\t42\t30\n")
    (tmp_path / "table.tsv").write_bytes(table)
    argv = [args[0]] + ([args[1], tmp_path / "table.tsv"] if args[0] ==
                        "list" else [tmp_path / "table.tsv",
                                     tmp_path / "pieces.tsv", args[2]])
    done = run("split_table.py", *argv)
    assert done.returncode == 1
    assert message in done.stderr.decode()
    assert done.stderr.decode().startswith("split_table.py: error: ")


def write_pieces(tmp_path, tables):
    """Pieces N.pvalues.tsv, and a list naming them in the order given."""
    directory = tmp_path / "pieces"
    directory.mkdir()
    for number, text in tables:
        (directory / ("%s.pvalues.tsv" % number)).write_bytes(text)
    (tmp_path / "pieces.tsv").write_text(
        "piece\tcontig\trecords\n" +
        "".join("%s\tc%s\t1\n" % (n, n) for n, _ in tables))
    (tmp_path / "header.tsv").write_bytes(b"name\tt0\n")
    return directory


def merge(tmp_path, directory):
    return run("merge_tables.py", tmp_path / "out.tsv",
               tmp_path / "header.tsv", tmp_path / "pieces.tsv", directory)


def test_merge_in_the_lists_order(tmp_path):
    # The list's order, 2 before 10 whatever the names sort as; pieces
    # without records add nothing; the header once.
    tables = [(n, b"name\tt0\n" + (b"r%d|0.5\t1,2\n" % n if n % 3 else b""))
              for n in (0, 1, 2, 3, 10, 11, 4)]
    merged = merge(tmp_path, write_pieces(tmp_path, tables))
    assert merged.returncode == 0, merged.stderr
    assert (tmp_path / "out.tsv").read_bytes() == \
        b"name\tt0\nr1|0.5\t1,2\nr2|0.5\t1,2\nr10|0.5\t1,2\nr11|0.5\t1,2\n" \
        b"r4|0.5\t1,2\n"


@pytest.mark.parametrize("bad,message", [
    (b"name\tt1\nr|1\t1,2\n", "2.pvalues.tsv has another header than the "
     "file's: 'name\\tt1\\n', not 'name\\tt0\\n'"),
    (b"name\tt0\r\nr|1\t1,2\n", "has another header"),
    (b"", "2.pvalues.tsv has no header line"),
    (b"name\tt0", "2.pvalues.tsv has no header line"),
])
def test_merge_refuses_a_piece_without_the_files_header(tmp_path, bad,
                                                        message):
    tables = [(1, b"name\tt0\nr|1\t1,2\n"), (2, bad), (3, b"name\tt0\n")]
    merged = merge(tmp_path, write_pieces(tmp_path, tables))
    assert merged.returncode == 1
    assert message in merged.stderr.decode()
    assert sorted(os.listdir(tmp_path)) == ["header.tsv", "pieces",
                                            "pieces.tsv"]


def test_merge_of_a_missing_piece(tmp_path):
    directory = write_pieces(tmp_path, [(0, b"name\tt0\n")])
    (tmp_path / "pieces.tsv").write_text("piece\n0\n1\n")
    merged = merge(tmp_path, directory)
    assert merged.returncode == 2
    assert "1.pvalues.tsv" in merged.stderr.decode()
    assert not (tmp_path / "out.tsv").exists()


LIST = "piece\tcontig\trecords\n0\tchr1\t4\n1\tHLA-A*01:01\t.\n"


@pytest.mark.parametrize("piece,log,status,message", [
    ("0", "trajectory_import: 4 sites, 5 records, 0 sites without an "
     "allele, 0 sample values without counts\n", 0, ""),
    ("0", "[W::tbx_parse1] Coordinate <= 0 detected.\ntrajectory_import: 3 "
     "sites, 3 records, 0 sites without an allele, 0 sample values without "
     "counts\n", 1, "piece 0, contig chr1: the index counts 4 records, "
     "bcftools took out 3;"),
    ("0", "trajectory_import: 1 site, 1 record, 0 sites without an allele, "
     "0 sample values without counts\n", 1, "the index counts 4 records, "
     "bcftools took out 1;"),
    # An index without counts: nothing to compare.
    ("1", "trajectory_import: 9 sites, 9 records\n", 0, ""),
    ("0", "trajectory_import: error: line 3: bad.\n", 1,
     "has no summary line of trajectory_import"),
    ("2", "trajectory_import: 4 sites, 4 records\n", 1, "has no piece 2"),
])
def test_check_piece(tmp_path, piece, log, status, message):
    (tmp_path / "pieces.tsv").write_text(LIST)
    (tmp_path / "import.log").write_text(log)
    done = run("check_piece.py", tmp_path / "pieces.tsv", piece,
               tmp_path / "import.log")
    assert done.returncode == status
    assert message in done.stderr.decode()
    if status == 0:
        assert done.stderr == b""
