#!/usr/bin/env python3
"""One host: how long a user removed at the server stays visible.

usage: bench/fleet/onehost.py BUILD_DIR

One trel-regserver and one trel-ssh-metadata on 127.0.0.1, a list of
ONEHOST_USERS users (1000). For each period of ONEHOST_PERIODS (seconds,
default "300 30"; 300 is the daemon's default and is then not given on the
command line), ONEHOST_REPEAT removals (1 at 300 s, 3 below): the daemon
syncs, a random moment of its period later (seeded) one user is removed at
the server, and the time is taken until
  - `getent -s trel passwd USER` (the built module, reading the daemon's
    lookup index through TREL_NSS_FILE) no longer finds them, and
  - the access file no longer holds them (its modification time).
Then the same with SIGHUP sent right after the removal (period 1 h, 5
removals). The list is put back and the daemon resynced between removals.
The table goes to standard output and BUILD_DIR/onehost-results.md.
"""
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleetlib  # noqa: E402


class OneHost:
    def __init__(self, bins, tmp, n_users):
        self.bins = bins
        self.state = os.path.join(tmp, "server")
        init = subprocess.run([bins.regserver, "init", self.state], check=True,
                              capture_output=True, text=True).stdout
        self.host_id = next(l.split(": ")[1] for l in init.splitlines()
                            if l.startswith("host ID: "))
        self.lists = fleetlib.Lists(self.state, n_users, tmp)
        self.lists.serve_to(self.host_id)
        self.dir = os.path.join(tmp, "host")
        os.makedirs(self.dir)
        self.acl = os.path.join(self.dir, "acl.json")
        self.nss = os.path.join(self.dir, "nss.db")
        self.env = dict(os.environ, HOME=self.dir, TRELPATH=os.path.join(self.state, "home"),
                        TREL_SPOOL_DIR=os.path.join(self.dir, "spool"))
        self.server = fleetlib.Server(bins.regserver, self.state, fleetlib.free_port(), None,
                                      True)
        subprocess.run([bins.ctl, "register", "--hostname", "onehost"], env=self.env,
                       check=True, capture_output=True, timeout=60)
        self.daemon = None

    def start(self, period_args):
        for p in (self.acl, self.nss):
            if os.path.exists(p):
                os.unlink(p)
        self.daemon = subprocess.Popen(
            [self.bins.daemon, "-sync-file", self.acl, "-state-file",
             os.path.join(self.dir, "state.json"), "-nss-file", self.nss,
             "-access-journal", os.path.join(self.dir, "access.jsonl"),
             "-metrics-file", "",
             "-sudoers-file", os.path.join(self.dir, "sudoers"),
             "-max-id", "4294967293"] + period_args,
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None

    def stop(self):
        self.stop_daemon()
        self.server.stop()

    def getent_finds(self, user):
        r = subprocess.run(["getent", "-s", "trel", "passwd", user], capture_output=True,
                           env=dict(os.environ, LD_LIBRARY_PATH=self.bins.nss_dir,
                                    TREL_NSS_FILE=self.nss))
        if r.returncode not in (0, 2):
            raise RuntimeError(f"getent exited {r.returncode}: {r.stderr.decode()}")
        return r.returncode == 0

    def file_holds(self, user):
        try:
            with open(self.acl, "rb") as f:
                return f'"{user}"'.encode() in f.read()
        except FileNotFoundError:
            return None

    def wait_both(self, user, present, limit):
        """Waits until the module and the file agree that `user` is (or is
        not) there; returns (seconds to the module, the file's mtime)."""
        start = time.time()
        t_nss = t_file = None
        while time.time() - start < limit:
            if t_file is None and self.file_holds(user) == present:
                t_file = os.stat(self.acl).st_mtime
            if t_nss is None and os.path.exists(self.nss) and self.getent_finds(user) == present:
                t_nss = time.time()
            if t_nss is not None and t_file is not None:
                return t_nss, t_file
            if self.daemon.poll() is not None:
                raise RuntimeError(f"the daemon exited {self.daemon.returncode}")
            time.sleep(0.05)
        raise RuntimeError(f"{user} {'not ' if present else ''}gone within {limit} s")

    def removal(self, user, limit, hup):
        t0 = self.lists.remove_user(user)
        if hup:
            self.daemon.send_signal(signal.SIGHUP)
        t_nss, t_file = self.wait_both(user, False, limit)
        # Back to the full list for the next removal.
        self.lists.restore()
        self.daemon.send_signal(signal.SIGHUP)
        self.wait_both(user, True, 60)
        return t_nss - t0, t_file - t0


def main():
    # Started in the background SIGINT may be ignored: both signals end the
    # run through the clean-up below.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, _: sys.exit(128 + signum))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    bins = fleetlib.Binaries(build)
    n_users = int(os.environ.get("ONEHOST_USERS", "1000"))
    periods = [int(p) for p in os.environ.get("ONEHOST_PERIODS", "300 30").split()]
    repeat = os.environ.get("ONEHOST_REPEAT")
    user = f"user{n_users // 2}"
    rnd = random.Random(7)
    tmp = tempfile.mkdtemp(prefix="trel-onehost-")
    rows = []
    host = None
    try:
        host = OneHost(bins, tmp, n_users)
        for period in periods + ["hup"]:
            hup = period == "hup"
            # 300 s is the daemon's default period: not given.
            args = (["-sync-period", "1h"] if hup else
                    [] if period == 300 else ["-sync-period", f"{period}s"])
            n = 5 if hup else int(repeat) if repeat else 1 if period >= 300 else 3
            print(f"one host: {'SIGHUP' if hup else f'period {period} s'}, {n} removal(s) ...",
                  file=sys.stderr, flush=True)
            host.start(args)
            host.wait_both(user, True, 60)
            got = []
            for _ in range(n):
                if not hup:
                    # A random moment of the period, as a removal finds a host.
                    time.sleep(rnd.uniform(0, period))
                limit = 120 if hup else 2 * period + 60
                got.append(host.removal(user, limit, hup))
            host.stop_daemon()
            rows.append((period, args, got))
    finally:
        if host:
            host.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def cell(values):
        if len(values) == 1:
            return f"{values[0]:.2f} s"
        return (f"median {statistics.median(values):.2f} s, max {max(values):.2f} s "
                f"({', '.join(f'{v:.2f}' for v in values)})")

    lines = [f"One host, {n_users:,} users, {user} removed at the server.\n",
             "| trigger | daemon options | removals | `getent -s trel passwd` no longer finds "
             "them | access file no longer holds them | bound |",
             "|---|---|---|---|---|---|"]
    for period, args, got in rows:
        what = "SIGHUP right after the removal" if period == "hup" else (
            f"period {period} s" + (" (default)" if period == 300 else ""))
        bound = "-" if period == "hup" else f"<= {period} s"
        lines.append(f"| {what} | `{' '.join(args) or '(none)'}` | {len(got)} | "
                     f"{cell([g[0] for g in got])} | {cell([g[1] for g in got])} | {bound} |")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(build, "onehost-results.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
