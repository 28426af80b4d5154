"""One exit habit for the two companion programs: the same situation gives
the same status in trajectory_import and trajectory_report, and their
messages say which program wrote them.

0: success (warnings allowed). 1: the command line or the input cannot be
used. 2: reading or writing failed for a reason outside the input's content.
"""
import os
import subprocess

import pytest

from conftest import REPORT, setting

IMPORTER = os.path.join(setting("TP_BUILD_DIR"), "trajectory_import")

GOOD_TABLE = b"name\tt0\tt1\nA|0.75\t1,2\t1,3\nB|0.01\t0,5\t5,5\n"
GOOD_VCF = (b"##fileformat=VCFv4.2\n"
            b'##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Depths">\n'
            b"##contig=<ID=2L>\n"
            b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tg0\tg1\n"
            b"2L\t100\t.\tA\tG\t.\t.\t.\tAD\t9,1\t5,5\n")
# A table with a p-value that is not one; a VCF sample with more allelic
# depths than its site has alleles.
BAD_TABLE = b"name\tt0\nA|0.75\t1,2\nB|abc\t1,2\n"
BAD_VCF = GOOD_VCF + b"2L\t200\t.\tC\tT\t.\t.\t.\tAD\t9,1,3\t5,5\n"

# (situation, the report's arguments, the importer's arguments, which
# inputs exist, where standard output goes, the status both must give).
# "full" sends standard output to /dev/full.
CASES = [
    ("missing input file", ["absent.tsv"], ["absent.vcf"], "", 1),
    ("input is a directory", ["a_directory"], ["a_directory"], "", 1),
    ("bad option", ["--bogus", "good.tsv"], ["--bogus", "good.vcf"], "", 1),
    ("option without its value", ["good.tsv", "--top"],
     ["good.vcf", "--samples"], "", 1),
    ("--help", ["--help"], ["--help"], "", 0),
    ("--version", ["--version"], ["--version"], "", 0),
    ("--help to a full disk", ["--help"], ["--help"], "full", 2),
    ("good input", ["good.tsv"], ["good.vcf"], "", 0),
    ("good input to a full disk", ["good.tsv"], ["good.vcf"], "full", 2),
    ("malformed input", ["bad.tsv"], ["bad.vcf"], "", 1),
]


def run(program, args, cwd, output):
    with open("/dev/full" if output == "full" else os.devnull, "wb") as out:
        return subprocess.run([program] + args, cwd=cwd, stdout=out,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=300)


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "good.tsv").write_bytes(GOOD_TABLE)
    (tmp_path / "bad.tsv").write_bytes(BAD_TABLE)
    (tmp_path / "good.vcf").write_bytes(GOOD_VCF)
    (tmp_path / "bad.vcf").write_bytes(BAD_VCF)
    (tmp_path / "a_directory").mkdir()
    return tmp_path


@pytest.mark.parametrize("situation, report_args, import_args, output, "
                         "status", CASES, ids=[c[0] for c in CASES])
def test_same_situation_same_status(inputs, situation, report_args,
                                    import_args, output, status):
    ours = run(REPORT, ["--out", "report"] + report_args
               if report_args[0] not in ("--help", "--version")
               else report_args, inputs, output)
    theirs = run(IMPORTER, import_args, inputs, output)
    assert (ours.returncode, theirs.returncode) == (status, status), \
        (ours.stderr, theirs.stderr)
    # Whatever either says, it says which program said it.
    for program, result in (("trajectory_report", ours),
                            ("trajectory_import", theirs)):
        for line in result.stderr.splitlines():
            assert line.startswith(program.encode() + b": "), result.stderr
    if status == 0:
        assert b"error" not in theirs.stderr + ours.stderr
        return
    # A failure says which program stopped, as an error.
    for program, result in (("trajectory_report", ours),
                            ("trajectory_import", theirs)):
        assert (program.encode() + b": error: ") in result.stderr, \
            result.stderr
    # What failed to be used or written is left as it was: no report.
    assert not (inputs / "report").exists()
