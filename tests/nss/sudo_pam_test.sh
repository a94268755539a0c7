#!/usr/bin/env bash
# sudo and PAM as the host runs them, with accounts served by the module.
#
# In a mount namespace made here, with a tmpfs of its own: nsswitch.conf
# names "trel" for passwd and group; the built libnss_trel.so.2 is laid over
# the multiarch library directory (sudo is setuid: glibc ignores
# LD_LIBRARY_PATH and the module ignores TREL_NSS_FILE, so both must be
# where a host has them); the index sits at /var/lib/trel-ssh/nss.db; the
# shipped sudoers file and the daemon's drop-in naming the sudoers by UID
# are the only files of /etc/sudoers.d; /etc/sudo.conf is empty, as sudo
# ships it (no group_source); /home is empty. This machine's own files are
# never written.
#
# sudo_pam_test.sh MAKE_INDEX MODULE SUDOERS_RULE PAM_PROFILE
set -uo pipefail

make_index=$1 module=$2 rule=$3 profile=$4

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: the checks need root for a mount namespace"
  exit 77
fi
for tool in sudo visudo pamtester setpriv; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/install-deps --test installs it)"
    exit 1
  fi
done
libdir=$(dirname "$(readlink -f "$(ldconfig -p | awk '/libnss_files\.so\.2 .*x86-64|libnss_files\.so\.2 /{print $NF; exit}')")")
if [ ! -d "$libdir" ]; then
  echo "FAIL: no directory of libnss_files.so.2 found"
  exit 1
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"  # the served users' session writes under it
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}

# alice is a user, carol a user and a sudoer, dan a sudoer only; after the
# revocation carol is a user alone.
"$make_index" "$tmp/with-carol.db" "$tmp/with-carol.sudoers" <<'IN' || exit 1
user alice 2001 2001 /home/alice
user carol 2003 2003 /home/carol
user carol 2003 2003 /home/carol sudoer
user dan 2004 2004 /home/dan sudoer
IN
"$make_index" "$tmp/without-carol.db" "$tmp/without-carol.sudoers" <<'IN' || exit 1
user alice 2001 2001 /home/alice
user carol 2003 2003 /home/carol
user dan 2004 2004 /home/dan sudoer
IN

visudo -c -f "$rule" >"$tmp/visudo.out" 2>&1 || fail "visudo -c -f $rule: $(cat "$tmp/visudo.out")"

# The PAM services of the checks: the machine's own (sshd, sudo: Debian's
# stock pam_unix account stacks), one with pam_unix alone, and one with the
# shipped profile's home directory line.
mkdir -p "$tmp/pam.d"
cp -a /etc/pam.d/. "$tmp/pam.d/"
printf '%s\n' "account required pam_unix.so" >"$tmp/pam.d/trel-unix"
{
  printf '%s\n' "auth required pam_permit.so" "account required pam_permit.so" \
                "session required pam_permit.so"
  sed -n '/^Session:/,/^[^[:space:]]/s/^[[:space:]]\{1,\}/session /p' "$profile" | grep pam_mkhomedir
} >"$tmp/pam.d/trel-home"
grep -q pam_mkhomedir "$tmp/pam.d/trel-home" || fail "no pam_mkhomedir line in $profile"

cat >"$tmp/inside.sh" <<INSIDE
set -u
t="$tmp/ns"
mkdir -p "\$t" && mount -t tmpfs -o mode=755 tmpfs "\$t" || exit 90
mkdir -p "\$t/etc" "\$t/sudoers.d" "\$t/lib/upper" "\$t/lib/work" "\$t/varlib/upper/trel-ssh" \
  "\$t/varlib/work" "\$t/home" "\$t/run"
chmod 1777 "\$t/run"
printf 'passwd: files trel\ngroup: files trel\nshadow: files\nhosts: files\n' >"\$t/etc/nsswitch.conf"
: >"\$t/etc/sudo-default.conf"
install -m 0440 "$rule" "\$t/sudoers.d/trel-ssh"
install -m 0440 "$tmp/with-carol.sudoers" "\$t/sudoers.d/trel-ssh-sudoers"
install -m 0644 "$module" "\$t/lib/upper/libnss_trel.so.2"
cp "$tmp/with-carol.db" "\$t/varlib/upper/trel-ssh/nss.db"
mount --bind "\$t/etc/nsswitch.conf" /etc/nsswitch.conf || exit 91
mount --bind "\$t/etc/sudo-default.conf" /etc/sudo.conf || exit 92
mount --bind "\$t/sudoers.d" /etc/sudoers.d || exit 93
mount --bind "$tmp/pam.d" /etc/pam.d || exit 94
mount -t overlay overlay -o "lowerdir=$libdir,upperdir=\$t/lib/upper,workdir=\$t/lib/work" "$libdir" || exit 95
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=\$t/varlib/upper,workdir=\$t/varlib/work" /var/lib || exit 96
mount -t tmpfs -o mode=755 tmpfs /run || exit 97
mount --bind "\$t/home" /home || exit 98
r="$tmp/out"
mkdir -p "\$r"
run() { # NAME COMMAND...: output and status under \$r
  local name=\$1; shift
  "\$@" >"\$r/\$name.out" 2>&1
  echo \$? >"\$r/\$name.rc"
}
run getent-carol getent passwd carol
run groups-carol id -Gn carol
run list sudo -l -U carol
run list-alice sudo -l -U alice

# carol's session: its groups set by initgroups as a login sets them, then
# sudo now, and again once the index and the drop-in no longer list her as
# a sudoer.
session="\$t/run/session"
setpriv --reuid=2003 --regid=2003 --init-groups env -i PATH=/usr/bin:/bin bash -c '
  id -G >"\$1.groups"
  sudo -n true >"\$1.first.out" 2>&1; echo \$? >"\$1.first"
  wait_for() { for _ in \$(seq 200); do [ -e "\$1" ] && return; sleep 0.05; done; }
  wait_for "\$1.go1"
  sudo -n true >"\$1.second.out" 2>&1; echo \$? >"\$1.second"
' session "\$session" &
pid=\$!
for _ in \$(seq 200); do [ -e "\$session.first" ] && break; sleep 0.05; done
# The daemon's way: a new file renamed over the old one.
cp "$tmp/without-carol.db" /var/lib/trel-ssh/nss.db.new
mv /var/lib/trel-ssh/nss.db.new /var/lib/trel-ssh/nss.db
install -m 0440 "$tmp/without-carol.sudoers" /etc/sudoers.d/.trel-ssh-sudoers.new
mv /etc/sudoers.d/.trel-ssh-sudoers.new /etc/sudoers.d/trel-ssh-sudoers
: >"\$session.go1"
wait \$pid
cp "\$session".* "\$r/" 2>/dev/null
run alice-sudo setpriv --reuid=2001 --regid=2001 --init-groups env -i PATH=/usr/bin:/bin sudo -n true
run carol-new-session setpriv --reuid=2003 --regid=2003 --init-groups env -i PATH=/usr/bin:/bin sudo -n true

# PAM: the account stacks with Debian's stock pam_unix, and the home
# directory made at the session's start.
for svc in trel-unix sshd sudo; do
  run "acct-\$svc-alice" pamtester "\$svc" alice acct_mgmt
  run "acct-\$svc-nobody" pamtester "\$svc" nosuchuser-trel acct_mgmt
done
run home pamtester trel-home alice open_session close_session
stat -c '%a %u %g' /home/alice >"\$r/home.stat" 2>&1
ls -A /home/alice >"\$r/home.ls" 2>&1
INSIDE

unshare -m --propagation private bash "$tmp/inside.sh" >"$tmp/inside.log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAIL: setting up the namespace failed ($rc): $(cat "$tmp/inside.log")"
  exit 1
fi
o="$tmp/out"
show() { cat "$o/$1.out" 2>/dev/null; }

expect_eq "getent passwd carol" "carol:*:2003:2003:carol:/home/carol:/bin/sh" "$(show getent-carol)"
expect_eq "carol's groups" "carol trel-sudo" "$(show groups-carol)"
grep -q "(ALL : ALL) NOPASSWD: ALL" "$o/list.out" || fail "sudo -l -U carol: $(show list)"
grep -q "is not allowed to run sudo" "$o/list-alice.out" || fail "sudo -l -U alice: $(show list-alice)"

expect_eq "the session's groups" "2003 59999" "$(cat "$o/session.groups" 2>/dev/null)"
expect_eq "carol's sudo in her session" 0 "$(cat "$o/session.first" 2>/dev/null)"
# With sudo's default group source the session's own group list still
# holds trel-sudo; the rule names her UID, and it is gone.
expect_eq "carol's sudo in the same session once revoked" 1 "$(cat "$o/session.second" 2>/dev/null)"
expect_eq "carol's sudo in a new session once revoked" 1 "$(cat "$o/carol-new-session.rc")"
expect_eq "alice's sudo" 1 "$(cat "$o/alice-sudo.rc")"

for svc in trel-unix sshd sudo; do
  expect_eq "pamtester $svc alice acct_mgmt" 0 "$(cat "$o/acct-$svc-alice.rc")"
  grep -q "account management done" "$o/acct-$svc-alice.out" || fail "pamtester $svc alice: $(show "acct-$svc-alice")"
  expect_eq "pamtester $svc for an unknown user" 1 "$(cat "$o/acct-$svc-nobody.rc")"
done
expect_eq "pamtester open_session" 0 "$(cat "$o/home.rc")"
expect_eq "home directory mode and owner" "700 2001 2001" "$(cat "$o/home.stat")"
expect_eq "home directory contents (skel)" "$(ls -A /etc/skel)" "$(cat "$o/home.ls")"

if [ "$failures" -ne 0 ]; then
  echo "--- namespace log:"; cat "$tmp/inside.log"
  for f in "$o"/*.out; do echo "--- $f:"; cat "$f"; done
  exit 1
fi
echo "PASS"
