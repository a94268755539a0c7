#!/usr/bin/env python3
"""A fleet of daemons against one development server, measured at the server.

usage: bench/fleet/fleet.py BUILD_DIR

Environment (defaults in brackets):
  FLEET_HOSTS [1000]   daemons, each with its own configuration home, key and
                       certificate (made with openssl from the server's CA and
                       registered with `trel-ssh-ctl register`)
  FLEET_MINUTES [10]   length of each run
  FLEET_USERS [1000]   users in the list every host gets
  FLEET_PERIOD [60]    -sync-period in seconds
  FLEET_RUNS [a,b]     a: today's agents (the server sends no ETag, no splay);
                       b: conditional fetches and -sync-splay equal to the period
  FLEET_SERVER_THREADS [hosts]  the server's --threads
  FLEET_TMP            where the temporary directory goes (default: $TMPDIR)

Each run starts one trel-regserver (with --stats-file, and --no-etag in run
a) and every daemon within a few seconds, then samples the server's CPU time
from /proc every 5 s. After run b's time, one user is removed from the list
at the server and every host's access file is watched until it no longer
holds them. The tables go to standard output and BUILD_DIR/fleet-results.md;
the per-bucket series to BUILD_DIR/fleet-series.json. Every process started
here is stopped here and the temporary directory is removed.
"""
import concurrent.futures
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleetlib  # noqa: E402


def env_int(name, default):
    return int(os.environ.get(name, default))


class Host:
    def __init__(self, root, index):
        self.index = index
        self.id = str(uuid.uuid4())
        self.dir = os.path.join(root, f"h{index:04d}")
        self.home = os.path.join(self.dir, "home")
        self.key = os.path.join(self.dir, "identity.key")
        self.crt = os.path.join(self.dir, "identity.crt")
        self.acl = os.path.join(self.dir, "acl.json")
        self.proc = None

    def env(self):
        return dict(os.environ, HOME=self.dir, TRELPATH=self.home,
                    TREL_SPOOL_DIR=os.path.join(self.dir, "spool"))


def make_identity(host, ca_crt, ca_key):
    """A P-256 key and a client certificate naming the host ID, signed by the
    server's CA: what `trel-regserver init` gives its own identity."""
    os.makedirs(os.path.join(host.home, "config"))
    csr = os.path.join(host.dir, "identity.csr")
    ext = os.path.join(host.dir, "identity.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=URI:urn:uuid:{host.id}\nextendedKeyUsage=clientAuth\n"
                "keyUsage=critical,digitalSignature\nbasicConstraints=critical,CA:FALSE\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", host.key, "-subj",
                    f"/CN={host.id}", "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                    "-set_serial", str(int.from_bytes(os.urandom(15), "big")), "-days", "30",
                    "-extfile", ext, "-out", host.crt], check=True, capture_output=True)
    os.unlink(csr)
    os.unlink(ext)


def write_home(host, url, ca_crt):
    with open(os.path.join(host.home, "config", "defaults.json"), "w") as f:
        json.dump({"ca-url": url, "root": ca_crt}, f)
    with open(os.path.join(host.home, "config", "identity.json"), "w") as f:
        json.dump({"type": "mTLS", "crt": host.crt, "key": host.key}, f)


def register(host, ctl):
    subprocess.run([ctl, "register", "--hostname", f"fleet-{host.index:04d}"], env=host.env(),
                   check=True, capture_output=True, timeout=60)


def start_daemons(hosts, daemon, period, splay):
    args = ["-sync-period", f"{period}s"]
    if splay:
        args += ["-sync-splay", f"{splay}s"]
    for h in hosts:
        for f in ("acl.json", "state.json", "nss.db"):
            p = os.path.join(h.dir, f)
            if os.path.exists(p):
                os.unlink(p)
        with open(os.path.join(h.dir, "daemon.err"), "w") as err:
            h.proc = subprocess.Popen(
                [daemon, "-sync-file", h.acl, "-state-file", os.path.join(h.dir, "state.json"),
                 "-nss-file", os.path.join(h.dir, "nss.db"),
                 "-access-journal", os.path.join(h.dir, "access.jsonl"),
                 "-metrics-file", "",
                 "-sudoers-file", os.path.join(h.dir, "sudoers"),
                 "-max-id", "4294967293"] + args,
                env=h.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)


def stop_daemons(hosts):
    for h in hosts:
        if h.proc and h.proc.poll() is None:
            h.proc.send_signal(signal.SIGTERM)
    deadline = time.time() + 30
    for h in hosts:
        if h.proc:
            try:
                h.proc.wait(timeout=max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                h.proc.kill()
                h.proc.wait()


def rss_kib(pid):
    """(VmRSS, RssAnon) in KiB: the resident size and its part that is the
    process's own (shared libraries and the page cache not counted)."""
    out = [0, 0]
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out[0] = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    out[1] = int(line.split()[1])
    except OSError:
        pass
    return out


def fleet_rss_kib(hosts):
    total = [0, 0]
    for h in hosts:
        r = rss_kib(h.proc.pid)
        total[0] += r[0]
        total[1] += r[1]
    return total


def user_absent_time(hosts, user, t0, limit):
    """Watches every host's access file from t0 until none holds `user`;
    returns {host index: seconds from t0 to the write of the file without
    them} and the hosts that never got there within `limit` seconds."""
    needle = f'"{user}"'.encode()
    seen = {h.index: os.stat(h.acl).st_mtime_ns for h in hosts}
    done = {}
    pending = list(hosts)
    while pending and time.time() - t0 < limit:
        still = []
        for h in pending:
            try:
                st = os.stat(h.acl)
            except OSError:
                still.append(h)
                continue
            if st.st_mtime_ns != seen[h.index]:
                seen[h.index] = st.st_mtime_ns
                with open(h.acl, "rb") as f:
                    if needle not in f.read():
                        done[h.index] = st.st_mtime_ns / 1e9 - t0
                        continue
            still.append(h)
        pending = still
        time.sleep(0.5)
    return done, [h.index for h in pending]


def run_fleet(label, hosts, bins, state, port, lists, period, splay, etags, minutes, removal):
    """One run; returns its figures."""
    stats = os.path.join(state, f"stats-{label}.log")
    # One server thread per host: the daemons keep their connection open
    # after a sync and the server keeps a thread on it up to 5 s, so with
    # the library's default (8 threads) the server, not the fleet, would set
    # the pace (about 3 requests per second).
    server = fleetlib.Server(bins.regserver, state, port, stats, etags,
                             env_int("FLEET_SERVER_THREADS", len(hosts)))
    out = {"label": label, "splay": splay, "etags": etags}
    try:
        t_start = time.time()
        start_daemons(hosts, bins.daemon, period, splay)
        out["start_spread"] = time.time() - t_start
        cpu = [(t_start, server.cpu_seconds())]
        t_end = t_start + minutes * 60
        mem_sample = None
        while True:
            now = time.time()
            if now >= t_end:
                break
            time.sleep(min(5 - (now - t_start) % 5, t_end - now))
            cpu.append((time.time(), server.cpu_seconds()))
            if mem_sample is None and time.time() - t_start > min(90, minutes * 30):
                mem_sample = fleet_rss_kib(hosts)
        out["cpu"] = cpu
        out["daemon_rss_kib"] = mem_sample or fleet_rss_kib(hosts)
        out["server_rss_kib"] = rss_kib(server.proc.pid)[0]
        out["alive"] = sum(1 for h in hosts if h.proc.poll() is None)
        out["synced"] = sum(1 for h in hosts if os.path.exists(h.acl))
        out["window"] = (t_start, t_end)
        if removal:
            missing = [h.index for h in hosts if not os.path.exists(h.acl)]
            if missing:
                raise RuntimeError(f"{len(missing)} hosts never synced (first: {missing[0]})")
            t0 = lists.remove_user(removal)
            done, late = user_absent_time(hosts, removal, t0, period + splay + 120)
            out["removal"] = {"user": removal, "times": done, "late": late}
    finally:
        stop_daemons(hosts)
        server.stop()
    out["requests"] = fleetlib.read_stats(stats)
    return out


def main():
    # Started in the background SIGINT may be ignored: both signals end the
    # run through the clean-up below.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, _: sys.exit(128 + signum))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    n_hosts = env_int("FLEET_HOSTS", 1000)
    minutes = float(os.environ.get("FLEET_MINUTES", "10"))
    n_users = env_int("FLEET_USERS", 1000)
    period = env_int("FLEET_PERIOD", 60)
    runs = os.environ.get("FLEET_RUNS", "a,b").split(",")
    bins = fleetlib.Binaries(build)

    # Each daemon holds a few descriptors and the server one per connection
    # in a burst: take the hard limit (children inherit it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 4 * n_hosts:
        print(f"warning: open-file limit {hard} for {n_hosts} hosts", file=sys.stderr)

    tmp = tempfile.mkdtemp(prefix="trel-fleet-", dir=os.environ.get("FLEET_TMP"))
    results = []
    setup = {}
    try:
        state = os.path.join(tmp, "server")
        subprocess.run([bins.regserver, "init", state], check=True, capture_output=True)
        ca_crt, ca_key = os.path.join(state, "ca.crt"), os.path.join(state, "ca.key")
        port = fleetlib.free_port()
        url = f"https://127.0.0.1:{port}"
        lists = fleetlib.Lists(state, n_users, tmp)
        hosts = [Host(tmp, i) for i in range(n_hosts)]

        t = time.time()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda h: make_identity(h, ca_crt, ca_key), hosts))
        for h in hosts:
            write_home(h, url, ca_crt)
            lists.serve_to(h.id)
        setup["identities_s"] = time.time() - t
        server = fleetlib.Server(bins.regserver, state, port, None, True)
        try:
            t = time.time()
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                list(pool.map(lambda h: register(h, bins.ctl), hosts))
            setup["register_s"] = time.time() - t
        finally:
            server.stop()
        with open(os.path.join(state, "inventory.json")) as f:
            setup["registered"] = len(json.load(f)["hosts"])
        setup["body_bytes"] = lists.users_bytes
        setup["sudoers_bytes"] = lists.sudoers_bytes
        print(f"setup: {n_hosts} identities in {setup['identities_s']:.0f} s, "
              f"{setup['registered']} registered in {setup['register_s']:.0f} s",
              file=sys.stderr, flush=True)

        removal = f"user{n_users // 2}"
        for label in runs:
            b = label == "b"
            print(f"run {label}: {n_hosts} daemons for {minutes:g} min ...", file=sys.stderr,
                  flush=True)
            results.append(run_fleet(label, hosts, bins, state, port, lists, period,
                                     period if b else 0, b, minutes, removal if b else None))
    finally:
        for h in hosts if "hosts" in locals() else []:
            if h.proc and h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    text, series = fleetlib.report(results, setup, n_hosts, n_users, period, minutes)
    print(text)
    with open(os.path.join(build, "fleet-results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(build, "fleet-series.json"), "w") as f:
        json.dump(series, f)


if __name__ == "__main__":
    main()
