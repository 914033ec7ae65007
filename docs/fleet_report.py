#!/usr/bin/env python3
"""What came of each host of docs/fleet.yml, and the report of them.

The playbook's last step runs this on the controller with its hosts' names and the result of
each host's step as JSON on standard input: [[NAME, RESULT], ...], RESULT holding Ansible's
"unreachable" and "rc" of the step, its "stdout" and whether it was "timedout". It writes the report file given
as its argument (none when empty), one "NAME: MODEL" or "NAME: REASON" line a host, and FILE.json
beside it, and prints JSON for the playbook: the lines escaped for the terminal, the count of
hosts without a model and the error that kept the report from being written.

The reason is read from the result's structure alone: Ansible's unreachable flag, the timedout
key that ansible-core 2.19 gives a step ended by its own bound (2.14 gives no status, as for a
sudo that wanted a password), the step's exit status,
and the host's last line, "diskmodel-fleet WHAT STATUS OUTPUT SECONDS BOUND", which the step's
script prints ("-" for an empty field, diskmodel's output in base64).
"""

import base64
import binascii
import json
import os
import sys
import tempfile

# What the host's script says of itself, and the line a host without a model gets.
REASONS = {
    "no-root": "no sudo",
    "timed-out": "timed out",
    "dpkg-interrupted": "dpkg interrupted",
    "dpkg-locked": "dpkg locked",
    "install-failed": "install failed",
    "not-installed": "not installed",
}
# timeout's status when it ended the part: 124, or 137 when the part outlived SIGTERM too. A
# part killed by the kernel (for lack of memory, 137 as well) ends before its bound.
BOUND_STATUSES = (124, 137)


def readAnswer(result):
    """The fields of the host's last "diskmodel-fleet" line: WHAT, STATUS, OUTPUT, SECONDS and
    BOUND, None for "-"; or None when there is no such line."""
    for line in reversed(str(result.get("stdout", "")).splitlines()):
        fields = line.strip().split(" ")
        if fields[0] == "diskmodel-fleet" and len(fields) == 6:
            return [None if field == "-" else field for field in fields[1:]]
    return None


def readModel(output):
    """The bytes after "Model: " on diskmodel's first model line, up to its newline, or None."""
    for line in output.split(b"\n"):
        if line.startswith(b"Model: "):
            return line[len(b"Model: "):]
    return None


def decideOutcome(result):
    """(model bytes or None, reason or None, diskmodel's exit status or None) for one host."""
    if result.get("unreachable"):
        return None, "unreachable", None
    if result.get("timedout"):
        return None, "timed out", None
    answer = readAnswer(result)
    if answer is None:
        # The script never ran: sudo refused with a status of its own, or Ansible found it
        # wanted a password (a failure without a status), or it did not answer at all.
        return None, "no answer" if result.get("rc") == 0 else "no sudo", None
    what, status, data, seconds, bound = answer
    try:
        status = None if status is None else int(status)
        ended = status in BOUND_STATUSES and seconds is not None and int(seconds) >= int(bound)
        output = base64.b64decode((data or "").encode("ascii"), validate=True)
    except (binascii.Error, ValueError, TypeError, UnicodeEncodeError):
        return None, "no answer", None
    if ended:
        return None, "timed out", None
    if what != "ran":
        return None, REASONS.get(what, "no answer"), None
    model = readModel(output)
    if model is None:
        return None, "no report (exit status %d)" % status, status
    return model, None, status


def escapeForTerminal(text):
    """The line with every character that Python does not print as it is (control, format and
    separator characters), every byte that is not UTF-8 and every backslash escaped as Python
    writes them, so that nothing it holds moves the cursor or reads as a new line."""
    out = []
    for char in text.decode("utf-8", errors="surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif char == "\\" or not char.isprintable():
            out.append(repr(char)[1:-1])
        else:
            out.append(char)
    return "".join(out)


def writeWhole(path, data):
    """Writes the file whole or not at all: a new file beside it, renamed over it."""
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".diskmodel.")
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.rename(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def makeReport(hosts):
    """The line file's bytes, the JSON report's objects and the terminal's lines."""
    lines, objects, shown = [], [], []
    for name, result in hosts:
        model, reason, status = decideOutcome(result)
        entry = {"name": name}
        if model is None:
            line = ("%s: %s" % (name, reason)).encode("utf-8", errors="surrogateescape")
            entry["reason"] = reason
        else:
            line = name.encode("utf-8", errors="surrogateescape") + b": " + model
            entry["model_base64"] = base64.b64encode(model).decode("ascii")
            try:
                entry["model"] = model.decode("utf-8")
            except UnicodeDecodeError:
                pass
        if status is not None:
            entry["exit_status"] = status
        lines.append(line)
        objects.append(entry)
        shown.append(escapeForTerminal(line))
    return b"".join(line + b"\n" for line in lines), objects, shown


def main():
    hosts = json.load(sys.stdin)
    report = sys.argv[1] if len(sys.argv) > 1 else ""
    text, objects, shown = makeReport(hosts)
    error = ""
    if report:
        try:
            writeWhole(report + ".json", (json.dumps({"hosts": objects}, indent=1) + "\n").encode("ascii"))
            writeWhole(report, text)
        except OSError as e:
            error = "%s: %s" % (e.filename or report, e.strerror)
    missing = sum(1 for entry in objects if "reason" in entry)
    json.dump({"lines": shown, "missing": missing, "error": error}, sys.stdout)


if __name__ == "__main__":
    main()
