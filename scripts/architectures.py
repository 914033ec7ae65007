#!/usr/bin/env python3
"""Reads scripts/architectures, the table of the architectures and how each is built and run.

usage: architectures.py get ARCH COLUMN...   the columns' values, one a line
       architectures.py has ARCH             succeeds when ARCH has a line
       architectures.py shell ARCH           the columns as sh assignments, fact_COLUMN=VALUE
       architectures.py list                 the architectures, one a line

The columns are named by the table's last comment line before its rows (the header). An
architecture or a column the table lacks is an error (exit status 2) naming what it has; so is a
line that repeats an architecture, or a value that the scripts cannot act on.
"""

import os
import shlex
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "architectures")
# What each column may hold, where the scripts decide by it.
CHOICES = {"runs": ("native", "machine"), "bus": ("pci", "ccw"), "guests": ("yes", "ide", "no"),
           "valgrind": ("yes", "no"), "asan": ("yes", "no")}
NUMBERS = ("hvc", "memory")


class TableError(Exception):
    pass


def parse(text, name="scripts/architectures"):
    """Returns the columns and the rows of the table TEXT, each row a dict keyed by column."""
    header = None
    rows = []
    for number, line in enumerate(text.splitlines(), start=1):
        words = line.split()
        where = f"{name}:{number}"
        if not words:
            continue
        if words[0] == "#":
            # The header is the comment line that starts with the first column's name.
            if len(words) > 1 and words[1] == "arch":
                header = words[1:]
            continue
        if header is None:
            raise TableError(f"{where}: a row before the header line")
        if len(words) != len(header):
            raise TableError(f"{where}: {len(words)} columns for {len(header)}: {line.rstrip()}")
        row = dict(zip(header, words))
        if any(other["arch"] == row["arch"] for other in rows):
            raise TableError(f"{where}: a second line for {row['arch']}")
        for column, choices in CHOICES.items():
            if column in row and row[column] not in choices:
                raise TableError(f"{where}: {row['arch']}'s {column} is {row[column]}, none of {', '.join(choices)}")
        for column in NUMBERS:
            if column in row and not row[column].isdigit():
                raise TableError(f"{where}: {row['arch']}'s {column} is no number: {row[column]}")
        # A whole machine needs its qemu-user handler while its root is made; a native root none.
        if "binfmt" in row and (row["binfmt"] == "-") != (row["runs"] == "native"):
            raise TableError(f"{where}: {row['arch']} runs {row['runs']} with binfmt {row['binfmt']}: "
                             "a machine has a handler, a native root none")
        rows.append(row)
    if header is None:
        raise TableError(f"{name}: no header line")
    return header, rows


def read_table(path=TABLE):
    """Returns the columns and the rows, each row a dict keyed by column."""
    with open(path, encoding="utf-8") as table:
        return parse(table.read(), path)


def row_of(rows, arch):
    return next((row for row in rows if row["arch"] == arch), None)


def main(argv):
    try:
        header, rows = read_table()
    except TableError as error:
        print(f"architectures: {error}", file=sys.stderr)
        return 2
    if argv == ["list"]:
        print("\n".join(row["arch"] for row in rows))
        return 0
    if argv[:1] == ["has"] and len(argv) == 2:
        return 0 if row_of(rows, argv[1]) else 1
    if (argv[:1] == ["get"] and len(argv) >= 3) or (argv[:1] == ["shell"] and len(argv) == 2):
        row = row_of(rows, argv[1])
        if row is None:
            known = ", ".join(r["arch"] for r in rows)
            print(f"architectures: no line for {argv[1]} in scripts/architectures, which has {known}",
                  file=sys.stderr)
            return 2
        if argv[0] == "shell":
            for column in header:
                print(f"fact_{column.replace('-', '_')}={shlex.quote(row[column])}")
            return 0
        unknown = [column for column in argv[2:] if column not in header]
        if unknown:
            print(f"architectures: no column {', '.join(unknown)}: the columns are {' '.join(header)}",
                  file=sys.stderr)
            return 2
        print("\n".join(row[column] for column in argv[2:]))
        return 0
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
