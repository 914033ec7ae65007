#!/usr/bin/env python3
"""Reads scripts/releases, the Debian releases and the architectures of each that CI proves, and
makes CI's plan from it and scripts/architectures.

usage: releases.py get RELEASE COLUMN        a column of the release's line (version, kind, ci, by-hand)
       releases.py default HOST_RELEASE      the first supported release that is not HOST_RELEASE
       releases.py plan [--host RELEASE ARCH] [--since REV]
                                             each leg, what it runs and on what, in the order CI
                                             runs them, and the legs left to be run by hand
       releases.py legs [--host RELEASE ARCH] [--since REV]
                                             CI's legs for .ci/run, one a line: the leg's name, the
                                             command that prepares this machine for it ("-" for
                                             none) and the leg's command, separated by tabs

A leg is a release and one of its architectures. The host's leg (this machine's release and
architecture, from /etc/os-release and dpkg unless --host gives them) is scripts/check.sh, and
runs whether or not the table names it; every other is scripts/check-in-debian-root.sh RELEASE ARCH. A leg that is new or changed since REV
(HEAD^, the commit before this one, unless given: a merge's legs are compared with the branch it
was merged into) runs first, so that its fault shows early: a leg that CI did not run there, or
whose release line or architecture line is not the same. Where git or REV is not there, the table's
order stands. A line of the tables that this reader refuses is an error (exit status 2) that says why.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import architectures  # noqa: E402

TABLE = os.path.join(HERE, "releases")
COLUMNS = ["release", "version", "kind", "architectures"]
# "supported": the README promises it; "early-warning": Debian's testing, run so that what it
# breaks is seen before it ships (apt in its roots accepts an expired Release file).
KINDS = ("supported", "early-warning")
# An architecture word with this ending is a leg that passes but is left out of CI, run by hand.
BY_HAND = ":by-hand"
HOST_LEG = "this machine: scripts/check.sh, every test (the ci, asan and fuzz builds)"


class TableError(Exception):
    pass


def parse(text, arches, name="scripts/releases"):
    """Returns the release lines of TEXT, each a dict with release, version, kind, ci and by-hand
    (the latter two lists of architectures); ARCHES are the architectures with a line in
    scripts/architectures."""
    rows = []
    for number, line in enumerate(text.splitlines(), start=1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        where = f"{name}:{number}"
        if len(words) < len(COLUMNS):
            raise TableError(f"{where}: a release line is {' '.join(COLUMNS)}...: {line.strip()}")
        release, version, kind = words[:3]
        if not version.isdigit():
            raise TableError(f"{where}: the version of {release} is no number: {version}")
        if kind not in KINDS:
            raise TableError(f"{where}: {release}'s kind {kind} is none of {', '.join(KINDS)}")
        if any(row["release"] == release for row in rows):
            raise TableError(f"{where}: {release} has a second line")
        row = {"release": release, "version": version, "kind": kind, "ci": [], "by-hand": []}
        for word in words[3:]:
            arch, by_hand = (word[:-len(BY_HAND)], True) if word.endswith(BY_HAND) else (word, False)
            if arch not in arches:
                raise TableError(f"{where}: {release} names {word}, and scripts/architectures has no line "
                                 f"for {arch} (it has {', '.join(arches)}; a left-out leg is ARCH{BY_HAND})")
            if arch in row["ci"] + row["by-hand"]:
                raise TableError(f"{where}: {release} names {arch} twice")
            row["by-hand" if by_hand else "ci"].append(arch)
        rows.append(row)
    if not rows:
        raise TableError(f"{name}: no release line")
    return rows


def read_table(path=TABLE, arch_rows=None):
    if arch_rows is None:
        arch_rows = architectures.read_table()[1]
    with open(path, encoding="utf-8") as table:
        return parse(table.read(), [row["arch"] for row in arch_rows])


def row_of(rows, release):
    return next((row for row in rows if row["release"] == release), None)


def default_release(rows, host_release):
    return next((row["release"] for row in rows if row["kind"] == "supported" and row["release"] != host_release), None)


def describe(release_row, arch_row, host):
    """What a leg runs and on what, from the architecture's line and the release's."""
    release, arch = release_row["release"], arch_row["arch"]
    if (release, arch) == host:
        return HOST_LEG
    on = f"Debian {release_row['version']}, {release_row['kind']}"
    if arch_row["runs"] == "native":
        return f"a debootstrap root of {arch} on this machine's kernel ({on}): scripts/check.sh"
    cpu = "" if arch_row["cpu"] == "-" else f" -cpu {arch_row['cpu']}"
    guests = "no emulated-disk guests" if arch_row["guests"] == "no" else "the emulated-disk guests"
    asan = "and the asan fault rows" if arch_row["asan"] == "yes" else "without asan"
    cmdline = "" if arch_row["cmdline"] == "-" else f" and {arch_row['cmdline']}"
    valgrind = "with valgrind" if arch_row["valgrind"] == "yes" else "without valgrind"
    return (f"cross-built in an amd64 root ({on}): the package's checks, the real-tools test under "
            f"qemu-user, {guests}; then {arch_row['qemu']} -M {arch_row['machine']}{cpu} with "
            f"{arch_row['memory']} MiB on linux-image-{arch_row['kernel']}{cmdline}: the dev suites {valgrind}, {asan}")


def make_plan(release_rows, arch_rows, host, old=None):
    """CI's legs in the order they run, each a dict (release, arch, name, prepare, command, what,
    new), and the legs run by hand. OLD is (release_rows, arch_rows) of the commit compared with,
    or None."""
    arch_of = {row["arch"]: row for row in arch_rows}
    legs, by_hand = [], []
    for release_row in release_rows:
        for arch in release_row["ci"] + release_row["by-hand"]:
            leg = {"release": release_row["release"], "arch": arch, "name": f"{release_row['release']} {arch}",
                   "what": describe(release_row, arch_of[arch], host)}
            if (release_row["release"], arch) == host:
                leg.update(name=leg["name"] + " (this machine)", prepare="-", command="scripts/check.sh")
            else:
                command = f"scripts/check-in-debian-root.sh {release_row['release']} {arch}"
                leg.update(prepare=command.replace(".sh ", ".sh --prepare ", 1), command=command)
            leg["new"] = old is not None and is_new(release_row, arch_of[arch], old)
            (legs if arch in release_row["ci"] else by_hand).append(leg)
    if not any(leg["command"] == "scripts/check.sh" for leg in legs):
        # The machine's own leg runs whether or not the tables name its release and architecture.
        legs.append({"release": host[0], "arch": host[1], "name": f"{host[0]} {host[1]} (this machine)",
                     "what": HOST_LEG,
                     "prepare": "-", "command": "scripts/check.sh", "new": False})
    # The host's leg first among the others, as it is the quickest to show a fault of the code.
    legs.sort(key=lambda leg: (not leg["new"], leg["command"] != "scripts/check.sh"))
    return legs, by_hand


def is_new(release_row, arch_row, old):
    old_releases, old_arches = old
    old_release = row_of(old_releases, release_row["release"])
    old_arch = next((row for row in old_arches if row["arch"] == arch_row["arch"]), None)
    return (old_release is None or arch_row["arch"] not in old_release["ci"] or old_arch != arch_row
            or {k: old_release[k] for k in ("version", "kind")} != {k: release_row[k] for k in ("version", "kind")})


def old_tables(rev):
    """The tables as they were at commit REV, or None where git, the commit or a table is not there
    or cannot be read."""
    texts = []
    for name in ("architectures", "releases"):
        try:
            shown = subprocess.run(["git", "-C", HERE, "show", f"{rev}:./{name}"], capture_output=True,
                                   text=True, check=False)
        except OSError:
            return None
        if shown.returncode != 0:
            return None
        texts.append(shown.stdout)
    try:
        old_arches = architectures.parse(texts[0])[1]
        return parse(texts[1], [row["arch"] for row in old_arches]), old_arches
    except (TableError, architectures.TableError):
        return None


def host_leg():
    with open("/etc/os-release", encoding="utf-8") as os_release:
        release = next((line.split("=", 1)[1].strip().strip('"') for line in os_release
                        if line.startswith("VERSION_CODENAME=")), "")
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    return release, arch


def print_plan(legs, by_hand):
    for leg in legs:
        print(f"{leg['name']}: {leg['command']}{'   [new or changed: first]' if leg['new'] else ''}")
        print(f"  {leg['what']}")
    for leg in by_hand:
        print(f"{leg['name']}: left out of CI, run by hand: {leg['command']}")
        print(f"  {leg['what']}")


def main(argv):
    try:
        arch_rows = architectures.read_table()[1]
        rows = read_table(arch_rows=arch_rows)
    except (TableError, architectures.TableError) as error:
        print(f"releases: {error}", file=sys.stderr)
        return 2
    if argv[:1] == ["get"] and len(argv) == 3:
        row = row_of(rows, argv[1])
        if row is None or argv[2] not in row or argv[2] == "release":
            print(f"releases: no {argv[2]} of {argv[1]}: the releases are {', '.join(r['release'] for r in rows)}, "
                  f"the columns version, kind, ci, by-hand", file=sys.stderr)
            return 2
        print(" ".join(row[argv[2]]) if isinstance(row[argv[2]], list) else row[argv[2]])
        return 0
    if argv[:1] == ["default"] and len(argv) == 2:
        release = default_release(rows, argv[1])
        if release is None:
            print(f"releases: no supported release but {argv[1]}", file=sys.stderr)
            return 2
        print(release)
        return 0
    if argv[:1] in (["plan"], ["legs"]):
        options = argv[1:]
        host, since = None, "HEAD^"
        while options[:1] in (["--host"], ["--since"]):
            if options[0] == "--host" and len(options) >= 3:
                host, options = tuple(options[1:3]), options[3:]
            elif options[0] == "--since" and len(options) >= 2:
                since, options = options[1], options[2:]
            else:
                break
        if not options:
            legs, by_hand = make_plan(rows, arch_rows, host or host_leg(), old_tables(since))
            if argv[0] == "plan":
                print_plan(legs, by_hand)
            else:
                for leg in legs:
                    print(f"{leg['name']}\t{leg['prepare']}\t{leg['command']}")
            return 0
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
