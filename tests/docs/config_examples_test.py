#!/usr/bin/env python3
"""Runs the configuration examples of the documentation through
`trel-ssh-ctl check --offline`, so that they cannot drift from what the
programs accept.

The examples: every ```json block of docs/operations.md that is a
defaults.json (it has "ca-url") or an identity.json (it has "type" and
"crt"), and the two files the package ships in packaging/examples/. Each
defaults.json example is checked with the shipped identity.json, and each
identity.json example with the shipped defaults.json, in a configuration
home laid out as the example says: /etc/trel/... stands for a directory of
the test's own, and the certificates and key of a `trel-regserver init` are
installed at the paths the example names, with the modes "Enrolling a host"
gives. Every file check must pass; the server is not asked.

Usage: config_examples_test.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```json\n(.*?)^```", re.MULTILINE | re.DOTALL)
HOST_HOME = "/etc/trel"


def doc_examples(path):
    """The (name, object) of each JSON block of a Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        out.append((f"{os.path.basename(path)}:{line}", json.loads(m.group(1))))
    return out


def is_defaults(doc):
    return isinstance(doc, dict) and "ca-url" in doc


def is_identity(doc):
    return isinstance(doc, dict) and "type" in doc and "crt" in doc


def mapped(value, root):
    """A path of the example, moved under `root`."""
    if isinstance(value, str) and value.startswith(HOST_HOME + "/"):
        return root + value
    return value


def install(src, dst, mode):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def check(ctl, material, defaults, identity, work):
    """Lays out the home and runs check; returns (ok, output)."""
    root = tempfile.mkdtemp(dir=work)
    home = root + HOST_HOME
    for sub, mode in (("config", 0o755), ("certs", 0o755), ("identity", 0o755),
                      ("secrets", 0o700)):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, sub), mode)
    d = {k: mapped(v, root) for k, v in defaults.items()}
    i = {k: mapped(v, root) for k, v in identity.items()}
    install(os.path.join(material, "ca.crt"), d["root"], 0o644)
    install(os.path.join(material, "identity.crt"), i["crt"], 0o600)
    install(os.path.join(material, "identity.key"), i["key"], 0o600)
    for name, doc in (("defaults.json", d), ("identity.json", i)):
        path = os.path.join(home, "config", name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        os.chmod(path, 0o644)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "TRELPATH": home}
    r = subprocess.run([ctl, "check", "--offline"], env=env, capture_output=True, text=True,
                       timeout=60)
    out = r.stdout + r.stderr
    return r.returncode == 0 and out.endswith("\n0 failed, 1 skipped of 11\n"), out


def main():
    source, build = sys.argv[1], sys.argv[2]
    ctl = os.path.join(build, "src/programs/trel-ssh-ctl/trel-ssh-ctl")
    regserver = os.path.join(build, "tools/regserver/trel-regserver")
    examples = os.path.join(source, "packaging/examples")
    with open(os.path.join(examples, "defaults.json"), encoding="utf-8") as f:
        shipped_defaults = json.load(f)
    with open(os.path.join(examples, "identity.json"), encoding="utf-8") as f:
        shipped_identity = json.load(f)

    found = doc_examples(os.path.join(source, "docs/operations.md"))
    cases = [("packaging/examples", shipped_defaults, shipped_identity)]
    cases += [(name, doc, shipped_identity) for name, doc in found if is_defaults(doc)]
    cases += [(name, shipped_defaults, doc) for name, doc in found if is_identity(doc)]
    if len(cases) < 3:
        print(f"expected a defaults.json and an identity.json example in the docs, found "
              f"{len(cases) - 1}")
        return 1

    failures = 0
    with tempfile.TemporaryDirectory(prefix="trel-config-examples-") as work:
        material = os.path.join(work, "server")
        r = subprocess.run([regserver, "init", material], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            print("trel-regserver init failed:\n" + r.stdout + r.stderr)
            return 1
        for name, defaults, identity in cases:
            ok, out = check(ctl, material, defaults, identity, work)
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
            if not ok:
                failures += 1
                print(out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
