#!/usr/bin/env python3
"""The access data conversion in Python, for comparison.

usage: convert.py USERS.json SUDOERS.json OUT.json
"""
import json
import sys


def profiles(users, groups):
    out = []
    for u in users:
        names = []
        for g in (u.get("user") or {}).get("groups") or []:
            for pg in g.get("posix_groups") or []:
                names.append(pg.get("name", ""))
                gid = pg.get("gid", 0)
                if gid not in groups and pg.get("managed"):
                    groups[gid] = pg.get("name", "")
        email = next((e.get("email", "") for e in (u.get("user") or {}).get("emails") or []
                      if e.get("primary")), "")
        name = u.get("username", "")
        acct = {"primary": True, "username": name, "uid": u.get("uid", 0), "gid": u.get("gid", 0),
                "homeDirectory": u.get("home_dir") or f"/home/{name}",
                "shell": u.get("shell") or "/bin/bash", "operatingSystemType": ""}
        if email:
            acct["email"] = email
        if names:
            acct["groups"] = names
        out.append({"name": name, "posixAccounts": [acct]})
    return out


def main():
    users = json.load(open(sys.argv[1])).get("posix_users") or []
    sudoers = json.load(open(sys.argv[2])).get("posix_users") or []
    groups = {}
    doc = {"loginProfiles": profiles(users, groups), "sudoers": profiles(sudoers, groups),
           "groups": [{"name": n, "gid": g & 0xFFFFFFFF} for g, n in sorted(groups.items())] or None}
    with open(sys.argv[3], "w") as f:
        json.dump(doc, f, indent=2)


if __name__ == "__main__":
    main()
