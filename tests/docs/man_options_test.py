#!/usr/bin/env python3
"""Every man page names its program's options as the program's -h does, and
nothing else: each option of the usage listing is in the man page's SYNOPSIS
(trel-ssh-metadata) and OPTIONS, each option the man page describes is in
the listing. For trel-ssh-ctl, the global options and each command's.

Usage: man_options_test.py SOURCE_DIR TREL_SSH_METADATA TREL_SSH_CTL
"""
import os
import re
import subprocess
import sys
import tempfile

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z0-9-]*)")


def roff_text(line):
    """A roff line as read: font escapes gone, \\- a dash."""
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace("\\-", "-").replace("\\&", "")


def sections(page):
    """{".SH title": [lines]} of a man page."""
    out, title = {}, None
    for line in page.splitlines():
        if line.startswith(".SH "):
            title = line[4:].strip().strip('"')
            out[title] = []
        elif title is not None:
            out[title].append(line)
    return out


def tagged(lines):
    """The tag line of each .TP entry, as read."""
    return [roff_text(lines[i + 1]) for i, l in enumerate(lines[:-1]) if l.startswith(".TP")]


def names(text):
    return {m.lstrip("-") for m in OPTION.findall(text)}


def run(argv, env=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=env)
    return r.stdout + r.stderr


def listing_options(text, heading):
    """The options of a cli help listing's section `heading` ("OPTIONS:")."""
    out, inside = set(), False
    for line in text.splitlines():
        if line.strip() == heading:
            inside = True
            continue
        if inside and line and not line.startswith(" "):
            break
        if inside and line.strip().startswith("-"):
            out |= names(re.split(r"\s{2,}", line.strip())[0])
    return out


failures = []


def expect_same(what, listed, documented):
    if listed - documented:
        failures.append(f"{what}: in -h, not in the man page: {sorted(listed - documented)}")
    if documented - listed:
        failures.append(f"{what}: in the man page, not in -h: {sorted(documented - listed)}")


def check_metadata(source, binary):
    page = sections(open(f"{source}/packaging/man/trel-ssh-metadata.8.in").read())
    usage = run([binary, "-h"])
    listed = {m.group(1) for m in re.finditer(r"^  -([a-z][a-z0-9-]*)", usage, re.M)}
    if not listed:
        failures.append("trel-ssh-metadata -h lists no option:\n" + usage)
    synopsis = names(" ".join(roff_text(l) for l in page["SYNOPSIS"]))
    options = set()
    for tag in tagged(page["OPTIONS"]):
        options |= names(tag)
    expect_same("trel-ssh-metadata SYNOPSIS", listed, synopsis)
    # -h and -help are the parser's own, described in the page alone.
    expect_same("trel-ssh-metadata OPTIONS", listed, options - {"h", "help"})


def check_ctl(source, binary):
    page = sections(open(f"{source}/packaging/man/trel-ssh-ctl.8.in").read())
    top = run([binary, "--help"])
    global_documented = set()
    for tag in tagged(page["GLOBAL OPTIONS"]):
        global_documented |= names(tag)
    expect_same("trel-ssh-ctl GLOBAL OPTIONS", listing_options(top, "GLOBAL OPTIONS:"),
                global_documented)

    # Each command of the page: its tag line and the tags of its indented
    # (.RS ... .RE) entries.
    documented, current, depth = {}, None, 0
    lines = page["COMMANDS"]
    for i, line in enumerate(lines):
        if line.startswith(".RS"):
            depth += 1
        elif line.startswith(".RE"):
            depth -= 1
        elif line.startswith(".TP") and i + 1 < len(lines):
            tag = roff_text(lines[i + 1])
            if depth == 0:
                words = re.sub(r"^\.B[IR]?\s+", "", tag).replace('"', " ").replace(",", " ").split()
                current = words[0]
                documented[current] = names(tag)
            elif current is not None:
                documented[current] |= names(tag)

    commands = []
    inside = False
    for line in top.splitlines():
        if line.strip() == "COMMANDS:":
            inside = True
            continue
        if inside and line and not line.startswith(" "):
            break
        if inside and line.strip():
            commands.append(re.split(r"\s{2,}|,", line.strip())[0])
    if not commands:
        failures.append("trel-ssh-ctl --help lists no command:\n" + top)
    # A command's help comes after the global set-up, which wants a host
    # ID: given, with an empty configuration home.
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TRELPATH=home, HOME=home)
        host = ["--host-id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"]
        for command in commands:
            if command not in documented:
                failures.append(f"trel-ssh-ctl {command}: not in the man page's COMMANDS")
                continue
            text = run([binary] + host + [command, "--help"], env)
            if "OPTIONS:" not in text:
                failures.append(f"trel-ssh-ctl {command} --help lists no options:\n{text}")
            listed = listing_options(text, "OPTIONS:") - {"help", "h"}
            expect_same(f"trel-ssh-ctl {command}", listed, documented[command])
    for command in documented:
        if command not in commands:
            failures.append(f"trel-ssh-ctl {command}: in the man page, not in --help")


def main():
    source, metadata, ctl = sys.argv[1:4]
    check_metadata(source, metadata)
    check_ctl(source, ctl)
    for f in failures:
        print("FAIL: " + f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
