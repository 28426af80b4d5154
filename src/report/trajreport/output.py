"""The report's files: written under temporary names in the report
directory and renamed into place only once all are complete, so that a run
that fails leaves the directory as it was; and qvalues.tsv."""

import errno
import os
import tempfile


QVALUES_FILE = "qvalues.tsv"


class OutputError(Exception):
    pass


class ReportWriter:
    """Writes the report files, the names given, under temporary names in
    DIR and renames them into place only once all are complete; on failure
    it removes what it wrote and the directories it created."""

    def __init__(self, out_dir, names):
        self.out_dir = out_dir
        self.names = list(names)
        self.created_dirs = []
        self.temporary = {}
        # mkstemp creates files only its owner can read; the report gets the
        # permissions any new file would.
        umask = os.umask(0)
        os.umask(umask)
        self.mode = 0o666 & ~umask

    def final_path(self, name):
        return os.path.join(self.out_dir, name)

    def prepare(self):
        missing = []
        path = os.path.abspath(self.out_dir)
        while not os.path.lexists(path):
            missing.append(path)
            parent = os.path.dirname(path)
            if parent == path:
                break
            path = parent
        for path in reversed(missing):
            try:
                os.mkdir(path)
            except OSError as e:
                raise OutputError("cannot create the directory %s: %s." %
                                  (self.out_dir, e.strerror)) from None
            self.created_dirs.append(path)
        if not os.path.isdir(self.out_dir):
            raise OutputError("cannot create the directory %s: %s." %
                              (self.out_dir, os.strerror(errno.ENOTDIR)))
        for name in self.names:
            if os.path.isdir(self.final_path(name)):
                raise OutputError("cannot write %s: %s." %
                                  (self.final_path(name),
                                   os.strerror(errno.EISDIR)))

    def open(self, name):
        if name not in self.names or name in self.temporary:
            raise ValueError("%s is not a report file still to write" % name)
        try:
            fd, path = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp",
                                        dir=self.out_dir)
        except OSError as e:
            raise self.error(name, e) from None
        self.temporary[name] = path
        try:
            os.fchmod(fd, self.mode)
        except OSError as e:
            os.close(fd)
            raise self.error(name, e) from None
        return os.fdopen(fd, "wb")

    def error(self, name, exc):
        return OutputError("cannot write %s: %s." %
                           (self.final_path(name), exc.strerror or exc))

    def commit(self):
        missing = [name for name in self.names if name not in self.temporary]
        if missing:
            raise ValueError("report files not written: %s" % ", ".join(missing))
        for name in self.names:
            try:
                os.replace(self.temporary[name], self.final_path(name))
            except OSError as e:
                raise self.error(name, e) from None
            del self.temporary[name]
        # The report is in place: nothing of it is the run's to remove.
        self.created_dirs = []

    def discard(self):
        for path in self.temporary.values():
            try:
                os.unlink(path)
            except OSError:
                pass
        self.temporary.clear()
        for path in reversed(self.created_dirs):
            try:
                os.rmdir(path)
            except OSError:
                break
        self.created_dirs = []


def write_qvalues(out, spool, q_bh, q):
    spool.seek(0)
    out.write(b"name\tp\tq_bh\tq\n")
    # A block of rows at a time: lists of a million Python floats would
    # cost more memory than the rest of the report.
    block = 8192
    for start in range(0, len(q), block):
        rows = []
        for a, b in zip(q_bh[start:start + block].tolist(),
                        q[start:start + block].tolist()):
            head = spool.readline()
            bar = head.rfind(b"|")
            rows.append(b"%s\t%s\t%g\t%g\n" % (head[:bar], head[bar + 1:-1],
                                                 a, b))
        out.write(b"".join(rows))
