"""Pieces shared by the fleet benchmarks: the built programs, a running
trel-regserver, the lists it serves, its measurement log and the tables."""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUCKET = 5.0  # seconds


class Binaries:
    def __init__(self, build):
        self.build = build
        self.ctl = os.path.join(build, "src/programs/trel-ssh-ctl/trel-ssh-ctl")
        self.daemon = os.path.join(build, "src/programs/trel-ssh-metadata/trel-ssh-metadata")
        self.regserver = os.path.join(build, "tools/regserver/trel-regserver")
        self.nss_dir = os.path.join(build, "src/nss")
        for p in (self.ctl, self.daemon, self.regserver):
            if not os.access(p, os.X_OK):
                raise SystemExit(f"{p} is not built")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`trel-regserver serve` on 127.0.0.1:port over an initialised state
    directory, optionally with the measurement log and without ETags."""

    def __init__(self, regserver, state, port, stats_file, etags, threads=0):
        port_file = os.path.join(state, "port")
        argv = [regserver, "serve", "--state", state, "--listen", f"127.0.0.1:{port}",
                "--port-file", port_file]
        if stats_file:
            argv += ["--stats-file", stats_file]
        if not etags:
            argv.append("--no-etag")
        if threads:
            argv += ["--threads", str(threads)]
        self.err = os.path.join(state, "serve.err")
        with open(self.err, "a") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("trel-regserver did not start: " + open(self.err).read())
            time.sleep(0.05)

    def cpu_seconds(self):
        """User plus system CPU time of the server so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the whole line.
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Lists:
    """The users and sudoers lists, one copy under state/lists that every
    host's files link to, so one rename changes the list of every host."""

    def __init__(self, state, n_users, tmp):
        self.dir = os.path.join(state, "lists")
        self.state = state
        os.makedirs(self.dir)
        self.users = os.path.join(self.dir, "users.json")
        self.sudoers = os.path.join(self.dir, "sudoers.json")
        self.full = os.path.join(self.dir, "users.full")
        gen = os.path.join(ROOT, "bench/gen_users.py")
        subprocess.run([sys.executable, gen, str(n_users), self.full], check=True)
        subprocess.run([sys.executable, gen, "5", self.sudoers], check=True)
        os.link(self.full, self.users)
        self.users_bytes = os.path.getsize(self.users)
        self.sudoers_bytes = os.path.getsize(self.sudoers)

    def serve_to(self, host_id):
        d = os.path.join(self.state, "hosts", host_id)
        os.makedirs(d)
        os.symlink(self.users, os.path.join(d, "users.json"))
        os.symlink(self.sudoers, os.path.join(d, "sudoers.json"))

    def remove_user(self, name):
        """Replaces the users list with one without `name` (one rename);
        returns the time right after."""
        with open(self.full) as f:
            body = json.load(f)
        kept = [u for u in body["posix_users"] if u["username"] != name]
        if len(kept) != len(body["posix_users"]) - 1:
            raise RuntimeError(f"no user {name} in the list")
        tmp = self.users + ".next"
        with open(tmp, "w") as f:
            json.dump({"posix_users": kept}, f)
        os.rename(tmp, self.users)
        return time.time()

    def restore(self):
        """The full list again; returns the time right after."""
        tmp = self.users + ".next"
        shutil_copy(self.full, tmp)
        os.rename(tmp, self.users)
        return time.time()


def shutil_copy(src, dst):
    with open(src, "rb") as a, open(dst, "wb") as b:
        b.write(a.read())


def read_stats(path):
    """The measurement log: [(seconds, method, path, status, body bytes)]."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                ms, method, target, status, size = line.split()
                out.append((int(ms) / 1000, method, target, int(status), int(size)))
    except FileNotFoundError:
        pass
    return out


def buckets(requests, t_start, t_end):
    n = max(1, int(round((t_end - t_start) / BUCKET)))
    count, size = [0] * n, [0] * n
    for t, _, _, _, b in requests:
        i = int((t - t_start) // BUCKET)
        if 0 <= i < n:
            count[i] += 1
            size[i] += b
    return count, size


def cpu_per_bucket(samples):
    """[(seconds since the first sample, CPU share of one core)] per interval."""
    out = []
    for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
        if t1 > t0:
            out.append((t1 - samples[0][0], (c1 - c0) / (t1 - t0)))
    return out


def peak_to_mean(count):
    mean = sum(count) / len(count)
    return (max(count) / mean if mean else 0.0), mean


def figures(run, n_hosts, period):
    t_start, t_end = run["window"]
    count, size = buckets(run["requests"], t_start, t_end)
    # Every host fetches in full when it starts, and with the splay its
    # second fetch comes up to one more period later: from the third period
    # on, the fleet is in its steady state.
    skip = int(2 * period // BUCKET)
    ptm_all, mean_all = peak_to_mean(count)
    ptm_steady, mean_steady = peak_to_mean(count[skip:]) if len(count) > skip else (0, 0)
    hours = (t_end - t_start) / 3600
    steady_hours = max(1e-9, (t_end - t_start - skip * BUCKET) / 3600)
    cpu = cpu_per_bucket(run["cpu"])
    cpu_total = run["cpu"][-1][1] - run["cpu"][0][1]
    in_window = [r for r in run["requests"] if t_start <= r[0] < t_end]
    statuses = {}
    for r in in_window:
        statuses[r[3]] = statuses.get(r[3], 0) + 1
    return {
        "count": count,
        "size": size,
        "cpu": cpu,
        "ptm_all": ptm_all,
        "ptm_steady": ptm_steady,
        "rate_mean": mean_all / BUCKET,
        "rate_peak": max(count) / BUCKET,
        "bytes_host_hour": sum(size) / n_hosts / hours,
        "bytes_host_hour_steady": sum(size[skip:]) / n_hosts / steady_hours,
        "cpu_total": cpu_total,
        "cpu_mean": cpu_total / (t_end - t_start),
        "cpu_peak": max((c for _, c in cpu), default=0),
        "statuses": statuses,
    }


def mib(b):
    return f"{b / 2**20:.1f} MiB"


def verdict(ok):
    return "**met**" if ok else "**not met**"


def report(results, setup, n_hosts, n_users, period, minutes):
    lines = []
    series = {}
    figs = {}
    for run in results:
        f = figures(run, n_hosts, period)
        figs[run["label"]] = f
        series[run["label"]] = {"bucket_s": BUCKET, "requests": f["count"], "bytes": f["size"],
                                "cpu": f["cpu"]}
    lines.append(f"{n_hosts:,} daemons, period {period} s, {minutes:g} min per run, "
                 f"{n_users:,} users in the list ({setup['body_bytes']:,} bytes; sudoers "
                 f"{setup['sudoers_bytes']:,} bytes); {setup['registered']:,} hosts registered "
                 f"with `trel-ssh-ctl register` in {setup['register_s']:.0f} s.\n")
    lines.append("| run | daemons started in | peak / mean requests per 5 s (whole run) | "
                 "same in the steady state | mean / peak requests per s | answers | "
                 "bytes per host per hour (whole run) | in the steady state | "
                 "server CPU (mean / peak 5 s, of one core) | server CPU total | "
                 "daemons' RSS, sum (own part, RssAnon) | server RSS |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    names = {"a": "a: no ETag, no splay", "b": f"b: ETag + -sync-splay {period}s"}
    for run in results:
        f = figs[run["label"]]
        answers = ", ".join(f"{n:,} x {s}" for s, n in sorted(f["statuses"].items()))
        lines.append(
            f"| {names.get(run['label'], run['label'])} | {run['start_spread']:.1f} s | "
            f"{f['ptm_all']:.2f} | {f['ptm_steady']:.2f} | {f['rate_mean']:.1f} / "
            f"{f['rate_peak']:.1f} | {answers} | {mib(f['bytes_host_hour'])} | "
            f"{mib(f['bytes_host_hour_steady'])} | {100 * f['cpu_mean']:.1f} % / "
            f"{100 * f['cpu_peak']:.0f} % | {f['cpu_total']:.0f} s | "
            f"{mib(run['daemon_rss_kib'][0] * 1024)} ({mib(run['daemon_rss_kib'][1] * 1024)}); "
            f"{run['daemon_rss_kib'][0] / n_hosts / 1024:.1f} ({run['daemon_rss_kib'][1] / n_hosts / 1024:.1f}) "
            f"MiB each | {mib(run['server_rss_kib'] * 1024)} |")
    goals = []
    if "b" in figs:
        b = figs["b"]
        steady = b["ptm_steady"] > 0  # 0: the runs were shorter than two periods
        goals.append(("peak-to-mean request rate with splay (steady state: from the third period)",
                      f"{b['ptm_steady']:.2f}" if steady else "no steady state",
                      "<= 1.5", steady and b["ptm_steady"] <= 1.5))
        goals.append(("the same over the whole run, start included", f"{b['ptm_all']:.2f}",
                      "<= 1.5", b["ptm_all"] <= 1.5))
        if "a" in figs:
            a = figs["a"]
            what = "bytes per host per hour, nothing changed, b / a (steady state)"
            if a["bytes_host_hour_steady"] > 0:
                ratio = b["bytes_host_hour_steady"] / a["bytes_host_hour_steady"]
                goals.append((what, f"{100 * ratio:.3f} %", "<= 1 %", ratio <= 0.01))
            else:
                goals.append((what, "no steady state: runs shorter than two periods",
                              "<= 1 %", False))
        rem = next(r for r in results if r["label"] == "b").get("removal")
        if rem:
            times = sorted(rem["times"].values())
            limit = 2 * period
            if times:
                slowest = times[-1] if not rem["late"] else float("inf")
                text = (f"slowest {times[-1]:.1f} s, median {statistics.median(times):.1f} s, "
                        f"fastest {times[0]:.1f} s; {len(times):,} of {n_hosts:,} hosts")
                if rem["late"]:
                    text += f", {len(rem['late'])} not within {limit + 120} s"
            else:
                slowest, text = float("inf"), "no host"
            goals.append((f"user removed at the server ({rem['user']}) gone from every host's "
                          "access file", text, f"<= {limit} s (period + splay)",
                          slowest <= limit))
    if goals:
        lines.append("\n| goal | measured | goal | met |\n|---|---|---|---|")
        for what, got, goal, ok in goals:
            lines.append(f"| {what} | {got} | {goal} | {verdict(ok)} |")
    for run in results:
        f = figs[run["label"]]
        lines.append(f"\nRun {run['label']}, requests per 5 s bucket: "
                     + " ".join(str(c) for c in f["count"]))
        if run["alive"] != n_hosts or run["synced"] != n_hosts:
            lines.append(f"(run {run['label']}: {run['alive']} daemons alive at the end, "
                         f"{run['synced']} with an access file)")
    return "\n".join(lines), series
