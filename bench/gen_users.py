#!/usr/bin/env python3
"""Writes a user-list body of N users (the server's posix_users answer).

usage: gen_users.py N OUT [--seed S]
Every user has two e-mails (the second primary), two directory groups with
POSIX groups (some shared, some unmanaged), and half of them a home and shell.
"""
import json
import random
import sys


def user(i, rnd):
    groups = []
    for g in range(2):
        gid = rnd.randrange(1000, 1000 + 200)
        groups.append({"posix_groups": [
            {"name": f"team{gid}", "gid": gid, "managed": True},
            {"name": f"local{g}", "gid": 100 + g, "managed": False},
        ]})
    u = {
        "user": {
            "display_name": f"User {i}", "given_name": "User", "family_name": str(i),
            "active": True,
            "emails": [{"email": f"u{i}@old.example", "primary": False},
                       {"email": f"u{i}@example.com", "primary": True}],
            "groups": groups,
        },
        # Clear of the IDs the lookup index never serves (systemd's, 65534,
        # 65535); the runners raise -max-id above login.defs' UID_MAX.
        "username": f"user{i}", "uid": 70000 + i, "gid": 70000 + i,
    }
    if i % 2 == 0:
        u["shell"] = "/bin/zsh"
        u["home_dir"] = f"/srv/home/user{i}"
    return u


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    seed = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--seed" else 1
    rnd = random.Random(seed)
    with open(out, "w") as f:
        json.dump({"posix_users": [user(i, rnd) for i in range(n)]}, f)


if __name__ == "__main__":
    main()
