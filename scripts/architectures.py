#!/usr/bin/env python3
"""Reads scripts/architectures, the table of the architectures and how each is built and run.

usage: architectures.py get ARCH COLUMN...   the columns' values, one a line
       architectures.py has ARCH             succeeds when ARCH has a line
       architectures.py shell ARCH           the columns as sh assignments, fact_COLUMN=VALUE
       architectures.py list                 the architectures, one a line

The columns are named by the table's last comment line before its rows (the header). An
architecture or a column the table lacks is an error (exit status 2) naming what it has.
"""

import os
import shlex
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "architectures")


def read_table(path=TABLE):
    """Returns the columns and the rows, each row a dict keyed by column."""
    header = None
    rows = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            words = line.split()
            if not words:
                continue
            if words[0] == "#":
                # The header is the comment line that starts with the first column's name.
                if len(words) > 1 and words[1] == "arch":
                    header = words[1:]
                continue
            if header is None:
                raise SystemExit(f"{path}: a row before the header line")
            if len(words) != len(header):
                raise SystemExit(f"{path}: {len(words)} columns for {len(header)}: {line.rstrip()}")
            rows.append(dict(zip(header, words)))
    return header, rows


def row_of(rows, arch):
    for row in rows:
        if row["arch"] == arch:
            return row
    return None


def main(argv):
    header, rows = read_table()
    if argv[:1] == ["list"] and len(argv) == 1:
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
