#!/usr/bin/env python3
"""Runs the command examples of README.md and docs/operations.md against the
built programs.

Every fenced block of README.md that holds `$ ` prompts is a transcript: the
commands run in order, in one bash session, in a temporary directory that is
also HOME, with the programs of the README's own `export PATH=...` line first
on PATH. Each line the README shows under a command must appear, in order,
in what the command printed (standard output and standard error together).

The README is written for a reader in /home/me, with a server on 127.0.0.1:8443
and a host ID of its own. The test maps those onto its run, and nothing else:
  - the host ID of the README's `init` output stands for the one this run's
    `init` prints, also shortened (`c5c1...`);
  - /home/me stands for the temporary directory;
  - `trel-regserver serve` listens on a free port (`--listen 127.0.0.1:0`),
    and the README's 8443 stands for it; port 9999 of the stuck-server example
    stands for another free port;
  - in a shown line, `...` stands for any text and a date and time
    (2026/12/15 11:13:42) for any date and time.
Two comment forms of the README are followed as a reader would: a command
marked `# against OPTIONS` runs against a server restarted with OPTIONS, and a
command marked `# Ctrl-C to stop; see FILE` runs until FILE is written, then
gets SIGINT. A command shown without output must exit 0. The timing line of
`time` (real ...) is not checked.

After them, each `trel-ssh-ctl ...  # "TEXT"` line of docs/operations.md's
shell blocks (the comment may start `WHEN: `) runs on the README's
configuration home against the plain server, and must exit 0 printing a line
that is TEXT, where `<...>` stands for any text.

At the end, the places the programs write by default (the state file, the
spool, the access data file) must be as they were: the examples keep their
files in their own directory.

Usage: readme_examples_test.py SOURCE_DIR BUILD_DIR
"""

import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

README_HOME = "/home/me"
README_PORT = "8443"
STUCK_PORT = "9999"
DATE_RE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d")
COMMAND_TIMEOUT = 60.0
# Where the programs write when nothing tells them otherwise: the examples
# must leave them alone.
DEFAULT_PLACES = [
    "/run/trel-ssh-metadata/state.json",
    "/var/spool/trel-ssh/sessions",
    "/etc/trel-ssh-acl.json",
]


class Failure(Exception):
    pass


def fenced_blocks(text):
    """(first line number, language, lines) of each fenced block."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, lang, body = i + 1, m.group(1), []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        blocks.append((start, lang, body))
        i += 1
    return blocks


def transcript(block_lines, first_line):
    """The steps of one transcript block: dicts of line, command, shown."""
    steps = []
    for n, line in enumerate(block_lines):
        if line.startswith("$ "):
            steps.append({"line": first_line + 1 + n, "command": line[2:], "shown": []})
        elif steps:
            steps[-1]["shown"].append(line)
        elif line.strip():
            raise Failure(f"README.md:{first_line + 1 + n}: output before any command: {line!r}")
    return steps


def split_comment(command):
    """(command, comment): the line cut at its first `#` that starts a word
    outside quotes."""
    quote = None
    for i, c in enumerate(command):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or command[i - 1].isspace()):
            return command[:i].rstrip(), command[i + 1:].strip()
    return command.rstrip(), ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


class Shell:
    """One bash session; its standard output and error come as lines."""

    def __init__(self, cwd, env):
        self.proc = subprocess.Popen(
            ["bash", "--noprofile", "--norc"],
            cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.count = 0
        # Job control: background commands get SIGINT as they would from a
        # terminal's Ctrl-C, and each has its own process group.
        self.send("set -m")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def run(self, command, timeout=COMMAND_TIMEOUT):
        """Runs `command`; returns (its output lines, exit status)."""
        self.count += 1
        marker = f"__example_done_{self.count}__"
        self.send(command)
        self.send(f'echo "{marker} $?"')
        out = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"`{command}` did not finish within {timeout:.0f}s; it printed:\n"
                              + "\n".join(out))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"the shell ended during `{command}`:\n" + "\n".join(out))
            if line.startswith(marker):
                return out, int(line.split()[1])
            out.append(line)

    def collect(self, until, timeout=COMMAND_TIMEOUT):
        """Lines printed from now on, up to and including one for which
        until(lines) holds."""
        out = []
        deadline = time.monotonic() + timeout
        while not until(out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("waited in vain; printed meanwhile:\n" + "\n".join(out))
            try:
                line = self.lines.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            if line is None:
                raise Failure("the shell ended; it printed:\n" + "\n".join(out))
            out.append(line)
        return out

    def close(self):
        try:
            self.send("kill -TERM $(jobs -p) 2>/dev/null; wait; exit 0")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


class Examples:
    def __init__(self, work):
        self.work = work
        self.readme_id = None
        self.host_id = None
        self.port = None
        self.stuck_port = free_port()
        self.server_command = None
        self.checked = 0
        self.skipped = []

    # What a line the README shows becomes here.
    def pattern(self, shown):
        text = shown.rstrip()
        if self.readme_id and self.host_id:
            text = text.replace(self.readme_id, self.host_id)
            text = text.replace(self.readme_id[:4] + "...", self.host_id[:4] + "...")
        text = text.replace(README_HOME, self.work)
        parts = []
        for piece in re.split(r"(\.\.\.|\d{4}/\d\d/\d\d \d\d:\d\d:\d\d|127\.0\.0\.1:" + README_PORT + ")", text):
            if piece == "...":
                parts.append(".*")
            elif DATE_RE.fullmatch(piece):
                parts.append(DATE_RE.pattern)
            elif piece == "127.0.0.1:" + README_PORT:
                parts.append(re.escape("127.0.0.1:") + (re.escape(self.port) if self.port else r"(\d+)"))
            else:
                parts.append(re.escape(piece))
        return re.compile("".join(parts))

    def command(self, text):
        """The README's command as this run gives it to the shell."""
        if self.readme_id and self.host_id:
            text = text.replace(self.readme_id, self.host_id)
        text = re.sub(r"\b" + STUCK_PORT + r"\b", self.stuck_port, text)
        return text

    def check_shown(self, step, out):
        """Each shown line matches an output line, in order."""
        at = 0
        for shown in step["shown"]:
            if not shown.strip():
                continue
            if re.match(r"^real\s", shown):
                self.skipped.append(f"README.md:{step['line']}: {shown.strip()!r} (a timing)")
                continue
            if DATE_RE.match(shown) and os.path.exists("/dev/log"):
                self.skipped.append(f"README.md:{step['line']}: {shown.strip()!r} (a system logger "
                                    "listens on /dev/log here, so the line goes there)")
                continue
            pat = self.pattern(shown)
            while at < len(out) and not pat.fullmatch(out[at].rstrip()):
                at += 1
            if at == len(out):
                raise Failure(f"README.md:{step['line']}: `{step['command']}` shows\n  {shown}\n"
                              f"which its output lacks (as a pattern: {pat.pattern}); it printed:\n  "
                              + "\n  ".join(out))
            m = pat.fullmatch(out[at].rstrip())
            if m.groups() and self.port is None:
                self.port = m.group(1)
            self.checked += 1
            at += 1

    def start_server(self, shell, command, step):
        """A `trel-regserver serve ... &`: started on a free port, or on the
        port of the first one; returns once it says it listens."""
        base = command.rstrip().rstrip("&").strip()
        listen = f"--listen 127.0.0.1:{self.port}" if self.port else "--listen 127.0.0.1:0"
        if self.server_command is None:
            self.server_command = base
        shell.send(f"{base} {listen} &")
        shell.send("server_pid=$!")
        out = shell.collect(lambda lines: any(l.startswith("listening on ") for l in lines))
        if step is not None:
            self.check_shown(step, out)
        elif self.port is None:
            raise Failure("the server said where it listens before the README's serve command")

    def restart_server(self, shell, options):
        """The server of the README's serve command again, with `options`."""
        shell.run('kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null; true')
        self.start_server(shell, f"{self.server_command} {options} &", None)

    def run_quoted(self, shell, where, command, text):
        """A command whose comment quotes what it prints; `<...>` in the quote
        stands for any text."""
        out, status = shell.run(command)
        pieces = re.split(r"(<[^<>]+>)", text)
        pat = re.compile("".join(".*" if p.startswith("<") else re.escape(p) for p in pieces))
        if status != 0 or not any(pat.fullmatch(l.rstrip()) for l in out):
            raise Failure(f"{where}: `{command}` is said to print\n  {text}\nbut exited {status} "
                          "printing:\n  " + "\n  ".join(out))
        self.checked += 1

    def run_step(self, shell, step):
        command, comment = split_comment(self.command(step["command"]))
        if re.match(r"^trel-regserver serve\b.*&\s*$", command):
            self.start_server(shell, command, step)
            return
        against = re.match(r"^against (--.*)$", comment)
        if against:
            self.restart_server(shell, against.group(1))
        stop = re.match(r"^Ctrl-C to stop; see (\S+)$", comment)
        if stop:
            self.run_until_written(shell, step, command, stop.group(1))
            return
        if command.rstrip().endswith("&"):
            shell.send(command)
            # A reader types the next command after it has started; the
            # test waits for the port it listens on.
            if self.stuck_port in command:
                wait_listening(self.stuck_port, step)
            return
        out, status = shell.run(command)
        if not [s for s in step["shown"] if s.strip()] and status != 0:
            raise Failure(f"README.md:{step['line']}: `{step['command']}` shows no output but "
                          f"exited {status}:\n  " + "\n  ".join(out))
        # `init` names the host ID every later example uses.
        m = re.search(r"^host ID: (\S+)$", "\n".join(step["shown"]), re.M)
        if m:
            self.readme_id = m.group(1)
            got = [re.match(r"^host ID: (\S+)$", l) for l in out]
            got = [g.group(1) for g in got if g]
            if not got:
                raise Failure(f"README.md:{step['line']}: no host ID in:\n  " + "\n  ".join(out))
            self.host_id = got[0]
        self.check_shown(step, out)

    def run_until_written(self, shell, step, command, path):
        """A long-running command: in the background until `path` holds
        something, then Ctrl-C's signal; it must then exit 0."""
        target = os.path.join(self.work, path)
        shell.send(command + " &")
        shell.send("long_pid=$!")
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while not (os.path.exists(target) and os.path.getsize(target) > 0):
            if time.monotonic() > deadline:
                shell.send('kill -TERM "$long_pid"')
                raise Failure(f"README.md:{step['line']}: `{step['command']}` did not write {path}")
            time.sleep(0.1)
        out, status = shell.run('kill -INT "$long_pid"; wait "$long_pid"')
        if status != 0:
            raise Failure(f"README.md:{step['line']}: `{step['command']}` exited {status} after "
                          "SIGINT:\n  " + "\n  ".join(out))
        self.check_shown(step, out)


def wait_listening(port, step):
    deadline = time.monotonic() + COMMAND_TIMEOUT
    while True:
        try:
            with socket.create_connection(("127.0.0.1", int(port)), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise Failure(f"README.md:{step['line']}: `{step['command']}` never listened")
            time.sleep(0.1)


def quoted_commands(path):
    """(place, command, quoted output) of each `trel-ssh-ctl ... # "TEXT"`
    line (or `# WHEN: "TEXT"`) in the shell blocks of `path`."""
    with open(path, encoding="utf-8") as f:
        blocks = fenced_blocks(f.read())
    found = []
    for start, lang, body in blocks:
        if lang != "sh":
            continue
        for n, line in enumerate(body):
            command, comment = split_comment(line)
            m = re.fullmatch(r'(?:[^"]*:\s*)?"(.*)"', comment)
            if command.startswith("trel-ssh-ctl ") and m:
                found.append((f"{os.path.relpath(path, os.path.dirname(os.path.dirname(path)))}:"
                              f"{start + 1 + n}", command, m.group(1)))
    return found


def path_line(blocks):
    for start, lang, body in blocks:
        for n, line in enumerate(body):
            if line.startswith("export PATH="):
                return start + 1 + n, line
    raise Failure("README.md shows no `export PATH=...` line")


def program_dirs(line, build_dir):
    """The directories the README's PATH line puts first, in this build."""
    m = re.match(r'^export PATH="(.*)"$', line)
    if not m:
        raise Failure(f"unexpected PATH line: {line}")
    dirs = []
    for d in m.group(1).split(":"):
        if d == "$PATH":
            continue
        if not d.startswith("$PWD/build/"):
            raise Failure(f"the PATH line names {d}, not a folder of the build directory")
        dirs.append(os.path.join(build_dir, d[len("$PWD/build/"):]))
    return dirs


def stamps(paths):
    out = {}
    for p in paths:
        try:
            st = os.stat(p)
            out[p] = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            out[p] = None
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, build_dir = (os.path.abspath(a) for a in sys.argv[1:])
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        blocks = fenced_blocks(f.read())

    line_no, line = path_line(blocks)
    dirs = program_dirs(line, build_dir)
    for program in ("trel-regserver", "trel-ssh-ctl", "trel-ssh-metadata"):
        if not any(os.access(os.path.join(d, program), os.X_OK) for d in dirs):
            raise Failure(f"README.md:{line_no}: its PATH line holds no {program} in this build "
                          f"(folders: {', '.join(dirs)})")

    transcripts = [transcript(body, start) for start, lang, body in blocks
                   if any(l.startswith("$ ") for l in body)]
    if not transcripts:
        raise Failure("README.md holds no `$ ` examples")

    quoted = quoted_commands(os.path.join(source_dir, "docs", "operations.md"))
    if not quoted:
        raise Failure("docs/operations.md shows no trel-ssh-ctl command with its output quoted")

    before = stamps(DEFAULT_PLACES)
    with tempfile.TemporaryDirectory(prefix="readme-examples-") as work:
        work = os.path.realpath(work)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TREL", "PAM_", "NOTIFY_SOCKET", "WATCHDOG_", "JOURNAL_STREAM"))}
        env["HOME"] = work
        env["PATH"] = ":".join(dirs + [env.get("PATH", "/usr/bin:/bin")])
        env["LC_ALL"] = "C"
        examples = Examples(work)
        shell = Shell(work, env)
        try:
            for steps in transcripts:
                for step in steps:
                    examples.run_step(shell, step)
            # The guide's commands that quote their output run on the
            # README's configuration home, against the plain server.
            examples.restart_server(shell, "")
            for where, command, text in quoted:
                examples.run_quoted(shell, where, command, text)
        finally:
            shell.close()
        for p, stamp in stamps(DEFAULT_PLACES).items():
            if stamp != before[p]:
                raise Failure(f"the examples changed {p}: they must keep every file in their "
                              "own directory")

    for s in examples.skipped:
        print(f"not checked: {s}")
    print(f"{sum(len(t) for t in transcripts)} commands run, {examples.checked} shown lines "
          "found in their output")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
