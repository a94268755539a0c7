#!/usr/bin/env bash
# Logging in for real: trel-regserver serves alice, bob and the sudoer carol;
# the daemon syncs them into the access data file and the lookup index; a
# Debian sshd with a user CA, UsePAM and the package's PAM profile lets them
# in through the name service module, and sudo gives carol (only) root.
# sshd asks `trel-ssh-ctl principals` (AuthorizedPrincipalsCommand) whom a
# certificate of the service may log in as: the service's certificates for
# root and for a local user, which log in without it, are refused with it.
# Taking carol's sudo away at the server ends it in her open session at the
# next sync, with sudo's stock /etc/sudo.conf (the daemon's sudoers drop-in
# names sudoers by UID); taking alice away ends her logins.
#
# Everything runs inside new network, mount and PID namespaces: the machine's
# own /etc, /var, /run and /home are never written (overlays and tmpfs mounts
# that exist only in the namespace stand in for them), and every process the
# test starts dies with the namespace's first process at the latest.
#
#   ssh_login.sh CTL DAEMON REGSERVER NSS_MODULE SOURCE_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (no namespaces or no sshd).
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}

if [ "${1:-}" != "--inside" ]; then
  [ $# -eq 5 ] || {
    echo "usage: $0 CTL DAEMON REGSERVER NSS_MODULE SOURCE_DIR" >&2
    exit 2
  }
  [ -x /usr/sbin/sshd ] || skip "/usr/sbin/sshd is missing (Debian package openssh-server)"
  [ "$(id -u)" -eq 0 ] || skip "making mount and network namespaces needs root"
  if ! why="$(unshare --net --mount --pid --fork --mount-proc true 2>&1)"; then
    skip "cannot make namespaces: $why"
  fi
  tmp="$(mktemp -d /tmp/trel-e2e.XXXXXX)"
  chmod 0755 "$tmp"
  status=0
  # --kill-child: should this shell die, the namespace's first process gets
  # SIGKILL, and with it every process inside.
  unshare --net --mount --pid --fork --mount-proc --kill-child \
    bash "$0" --inside "$tmp" "$@" || status=$?
  if [ "$status" -eq 0 ]; then rm -rf "$tmp"; else echo "kept $tmp for a look"; fi
  exit "$status"
fi

tmp="$2"
ctl="$(readlink -f "$3")"
daemon="$(readlink -f "$4")"
regserver="$(readlink -f "$5")"
module="$(readlink -f "$6")"
src="$(readlink -f "$7")"
server="$tmp/server"
export HOME="$tmp/root-home"
mkdir -p "$HOME"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

step() { printf '\n==> %s\n' "$*"; }
dump() {
  for f in "$tmp/daemon.log" "$tmp/sshd.log" "$tmp/regserver.out" "$server/requests.log"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  return 0
}
fail() {
  echo "FAIL: $*" >&2
  dump >&2
  exit 1
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local secs="$1" what="$2"
  shift 2
  for _ in $(seq 1 $((secs * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "timed out after ${secs}s waiting for $what"
}

step "namespaces: loopback up, overlays on /etc, /var and the library directory, tmpfs on /run and /home"
ip link set lo up
overlay() { # overlay DIR: writes under DIR land in $tmp/overlay/DIR only
  local dir="$1" base="$tmp/overlay${1}"
  mkdir -p "$base/upper" "$base/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$base/upper,workdir=$base/work" "$dir" ||
    fail "cannot mount an overlay on $dir"
}
overlay /etc
overlay /var
for dir in /run /home; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir" || fail "cannot mount a tmpfs on $dir"
done
# The directory glibc loads libc from is one it searches for NSS modules,
# setuid programs such as sudo included.
libdir="$(dirname "$(readlink -f "$(ldd /bin/true | awk '/libc\.so\.6/ {print $3}')")")"
overlay "$libdir"
cp "$module" "$libdir/libnss_trel.so.2"
sed -i -E 's/^(passwd|group):.*/\1: files trel/' /etc/nsswitch.conf
# A local account with a regular UID, for the server user who claims it.
echo "localdev:x:7300:7300:local developer:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "localdev:x:7300:" >>/etc/group
# A local user who can log in, whom the service's certificates must not reach.
# No shadow entry, as the served accounts: "*" in passwd, which pam_unix accepts.
echo "dave:*:7400:7400:local dave:/home/dave:/bin/sh" >>/etc/passwd
echo "dave:x:7400:" >>/etc/group
grep -E '^(passwd|group):' /etc/nsswitch.conf

step "trel-regserver with alice, bob and the sudoer carol (and two users the host must not serve)"
init_out="$("$regserver" init "$server")"
host_id="$(sed -n 's/^host ID: //p' <<<"$init_out")"
"$regserver" serve --state "$server" --listen 127.0.0.1:0 --port-file "$tmp/regserver.port" \
  >"$tmp/regserver.out" 2>&1 &
pids+=($!)
wait_for 30 "trel-regserver's port" test -s "$tmp/regserver.port"
# The host's configuration home, where the daemon and the PAM session hook
# look (pam_exec gives its program PAM's environment, not sshd's).
ln -s "$server/home" /etc/trel
lists="$server/hosts/$host_id"
mkdir -p "$lists"
write_users() { # write_users [USER...]: the users list with those of alice, bob, root, eve
  local entries=() u
  for u in "$@"; do
    case "$u" in
      alice) entries+=('{"user": {"display_name": "Alice Example", "active": true,
          "groups": [{"posix_groups": [{"name": "developers", "gid": 7501, "managed": true},
                                       {"name": "users", "gid": 100, "managed": false}]}]},
        "username": "alice", "uid": 7201, "gid": 7201}') ;;
      bob) entries+=('{"user": {"display_name": "Bob Example", "active": true},
        "username": "bob", "uid": 7202, "gid": 7501}') ;;
      carol) entries+=('{"user": {"display_name": "Carol Admin", "active": true,
          "groups": [{"posix_groups": [{"name": "ops", "gid": 7502, "managed": true}]}]},
        "username": "carol", "uid": 7203, "gid": 7203}') ;;
      root) entries+=('{"username": "root", "uid": 7204, "gid": 7204}') ;;
      eve) entries+=('{"username": "eve", "uid": 7300, "gid": 7205}') ;;
    esac
  done
  local IFS=,
  echo "{\"posix_users\": [${entries[*]}]}" >"$lists/users.json.tmp"
  mv "$lists/users.json.tmp" "$lists/users.json"
}
write_sudoers() {
  local IFS=,
  local entries=()
  [ "${1:-}" = carol ] && entries+=('{"user": {"display_name": "Carol Admin", "active": true,
      "groups": [{"posix_groups": [{"name": "ops", "gid": 7502, "managed": true}]}]},
    "username": "carol", "uid": 7203, "gid": 7203}')
  echo "{\"posix_users\": [${entries[*]}]}" >"$lists/sudoers.json.tmp"
  mv "$lists/sudoers.json.tmp" "$lists/sudoers.json"
}
write_users alice bob carol root eve
write_sudoers carol
"$ctl" register --hostname e2e-host

step "the daemon's first sync, every file at its default path"
mkdir -p /var/lib/trel-ssh /run/trel-ssh-metadata
# Never the machine's own node_exporter directory, which the namespace shares.
"$daemon" --sync-period 1h --metrics-file '' 2>"$tmp/daemon.log" &
daemon_pid=$!
pids+=("$daemon_pid")
state=/run/trel-ssh-metadata/state.json
# resync: SIGHUP, after which synced waits for a state file other than now.
resync() {
  cp "$state" "$tmp/state.before"
  kill -HUP "$daemon_pid"
}
synced() { # synced USERS SUDOERS: a new sync succeeded with these counts
  [ -s "$state" ] && ! cmp -s "$state" "$tmp/state.before" &&
    jq -e --argjson u "$1" --argjson s "$2" \
      '.last_error == null and .last_success != null and .users == $u and .sudoers == $s' \
      "$state" >/dev/null
}
wait_for 30 "the first sync" synced 5 1
test -s /etc/trel-ssh-acl.json || fail "no access data file at /etc/trel-ssh-acl.json"
test -s /var/lib/trel-ssh/nss.db || fail "no lookup index at /var/lib/trel-ssh/nss.db"
getent passwd alice bob carol || fail "getent does not find the synced users"

step "server users named like a local account are not served, and the log says so"
grep -F 'lookup index leaves out' "$tmp/daemon.log" || fail "the daemon's log names nothing left out"
grep -qF '"root" (name of a local user)' "$tmp/daemon.log" || fail "server user root not reported"
grep -qF '"eve" (uid of a local user)' "$tmp/daemon.log" || fail "server user eve not reported"
[ "$(getent passwd root | cut -d: -f3)" = 0 ] || fail "root is not the local root"
[ "$(getent passwd 7300 | cut -d: -f1)" = localdev ] || fail "UID 7300 is not the local localdev"
if getent passwd eve; then fail "eve, who has a local user's UID, is served"; fi

step "sshd with a user CA, UsePAM and the package's PAM profile"
keys="$tmp/keys"
mkdir -p "$keys"
ssh-keygen -q -t ed25519 -N '' -C e2e-host -f "$keys/host"
ssh-keygen -q -t ed25519 -N '' -C e2e-user-ca -f "$keys/ca"
# Certificates of the service's CA for the served users, and for root and
# the local dave, as a compromised or mistaken server could have them made.
for u in alice bob carol root dave; do
  ssh-keygen -q -t ed25519 -N '' -C "$u" -f "$keys/$u"
  ssh-keygen -q -s "$keys/ca" -I "$u@e2e" -n "$u" -V -5m:+1h "$keys/$u.pub"
done
# The profile's lines go where pam-auth-update puts them: after the stock
# lines of the common stack of their type.
for section in Account Session; do
  lines="$(awk -v s="$section:" '
    /^[^ \t]/ { on = ($0 == s); next }
    on && NF { sub(/^[ \t]+/, ""); print }' "$src/packaging/pam-configs/trel-ssh")"
  [ -n "$lines" ] || continue
  type="$(tr '[:upper:]' '[:lower:]' <<<"$section")"
  lines="${lines//@CMAKE_INSTALL_FULL_BINDIR@\/trel-ssh-ctl/$ctl}"
  file="/etc/pam.d/common-$type"
  printf '# trel-ssh\n%s\n' "$lines" | sed "/^[^#]/s/^/$type\t/" >>"$file"
  echo "$file:"
  grep -v '^#' "$file" | grep -v '^$'
done
install -m 0440 "$src/packaging/sudoers-trel-ssh" /etc/sudoers.d/trel-ssh
visudo -c || fail "sudoers do not parse"
# sudo as Debian ships it: the session's own group list decides group rules.
if grep -Eq '^[[:space:]]*Set[[:space:]]+group_source' /etc/sudo.conf 2>/dev/null; then
  fail "/etc/sudo.conf sets group_source: the test needs sudo's default"
fi
grep -qxF '#7203 ALL=(ALL:ALL) NOPASSWD: ALL' /etc/sudoers.d/trel-ssh-sudoers ||
  fail "the daemon's sudoers drop-in lacks carol's rule: $(cat /etc/sudoers.d/trel-ssh-sudoers 2>&1)"
[ "$(stat -c '%a %U' /etc/sudoers.d/trel-ssh-sudoers)" = "440 root" ] || fail "the drop-in's mode"
# sshd runs the principals command as an unprivileged user, and wants it and
# every directory above it owned by root and writable by nobody else.
overlay /usr/local/bin
install -m 0755 "$ctl" /usr/local/bin/trel-ssh-ctl
cat >"$tmp/sshd_config.base" <<EOF
ListenAddress 127.0.0.1
HostKey $keys/host
TrustedUserCAKeys $keys/ca.pub
AuthorizedKeysFile none
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM yes
LogLevel VERBOSE
EOF
mkdir -m 0755 /run/sshd
ssh_as() { # ssh_as USER COMMAND...
  local u="$1"
  shift
  ssh -F /dev/null -p "$sshd_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes \
    -o IdentityFile="$keys/$u" -o CertificateFile="$keys/$u-cert.pub" "$u@127.0.0.1" "$@"
}

step "without the principals command, the service's CA logs in as root and as a local user"
sshd_port=2223
{ cat "$tmp/sshd_config.base"; echo "Port $sshd_port"; echo "PidFile $tmp/sshd-bare.pid"; } \
  >"$tmp/sshd_config.bare"
/usr/sbin/sshd -D -e -f "$tmp/sshd_config.bare" 2>"$tmp/sshd-bare.log" &
bare_sshd=$!
pids+=("$bare_sshd")
wait_for 30 "sshd listening" grep -q "Server listening on 127.0.0.1 port $sshd_port" "$tmp/sshd-bare.log"
[ "$(ssh_as root id -u)" = 0 ] || fail "the bare sshd did not let root's certificate in"
[ "$(ssh_as dave id -un)" = dave ] || fail "the bare sshd did not let dave's certificate in"
kill "$bare_sshd"
wait "$bare_sshd" 2>/dev/null || true

step "sshd with a user CA, the principals command, UsePAM and the package's PAM profile"
sshd_port=2222
{
  cat "$tmp/sshd_config.base"
  echo "Port $sshd_port"
  echo "PidFile $tmp/sshd.pid"
  # The package's example drop-in, with this test's paths.
  sed -e "s|/usr/bin/trel-ssh-ctl|/usr/local/bin/trel-ssh-ctl|" \
    -e "s|/etc/ssh/trel_user_ca.pub|$keys/ca.pub|" "$src/packaging/examples/sshd-trel-ssh.conf"
} >"$tmp/sshd_config"
grep -qx 'AuthorizedPrincipalsCommand /usr/local/bin/trel-ssh-ctl principals %u' "$tmp/sshd_config" ||
  fail "the example drop-in names no principals command"
/usr/sbin/sshd -t -f "$tmp/sshd_config" || fail "sshd rejects its configuration"
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
pids+=($!)
wait_for 30 "sshd listening" grep -q "Server listening on 127.0.0.1 port $sshd_port" "$tmp/sshd.log"

step "the principals command, as sshd runs it: a served user's name, nothing for anyone else"
for u in alice bob carol root dave localdev eve nosuchuser; do
  out="$(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i /usr/local/bin/trel-ssh-ctl principals "$u")" ||
    fail "trel-ssh-ctl principals $u failed"
  echo "$u: ${out:-(nothing)}"
  case "$u" in
    alice | bob | carol) [ "$out" = "$u" ] || fail "principals $u: $out" ;;
    *) [ -z "$out" ] || fail "principals $u printed $out" ;;
  esac
done

step "the service's certificates for root and for the local dave are refused"
for u in root dave; do
  rc=0
  out="$(ssh_as "$u" id 2>&1)" || rc=$?
  [ "$rc" -eq 255 ] || fail "$u's certificate was not refused (ssh exit status $rc): $out"
done

step "alice and bob log in: the IDs and groups of the access data file, a home made 0700"
acl=/etc/trel-ssh-acl.json
# What id prints for USER, from the access data file: the UID, the primary
# GID (named after the managed group that has it, or else the user's private
# group) and then every group ID in order, the primary one and the user's
# groups that the file lists as managed.
want_id() {
  jq -r --arg u "$1" '
    ([(.loginProfiles + .sudoers)[].posixAccounts[] | select(.username == $u)][0]) as $a
    | .groups as $all
    | [$all[] | select(.name as $n | ($a.groups // []) | index($n))] as $g
    | ([$all[] | select(.gid == $a.gid) | .name][0] // $a.username) as $p
    | "uid=\($a.uid)(\($u)) gid=\($a.gid)(\($p)) groups="
      + ([{gid: $a.gid, name: $p}] + $g | unique_by(.gid) | map("\(.gid)(\(.name))") | join(","))' "$acl"
}
# id lists the primary group first; the others sorted, as the file has them.
sorted_id() {
  sed -E 's/ groups=([^,]*),?(.*)/ groups=\1\n\2/' | {
    read -r head
    tr ',' '\n' | sort -t'(' -k1,1n | paste -sd, | sed "s/^/$head,/; s/,\$//"
  }
}
for u in alice bob; do
  out="$(ssh_as "$u" id)" || fail "$u's login failed"
  want="$(want_id "$u")"
  echo "$u: $out (access data file: $want)"
  [ "$(sorted_id <<<"$out")" = "$(sorted_id <<<"$want")" ] || fail "$u's id is not the access data file's"
  home="$(jq -r --arg u "$u" '.loginProfiles[].posixAccounts[] | select(.username == $u) | .homeDirectory' "$acl")"
  [ "$(stat -c '%a %U %G' "$home" 2>&1)" = "700 $u $(id -gn "$u")" ] ||
    fail "$u's home $home: $(stat -c '%a %U %G' "$home" 2>&1)"
  for f in /etc/skel/.[!.]*; do
    [ -e "$home/${f##*/}" ] || fail "$u's home lacks ${f##*/} of /etc/skel"
  done
done

step "alice's session opening and closing reach trel-regserver"
session_logged() { # session_logged METHOD USER
  grep -E "^[^ ]+ [^ ]+ $1 [^ ]*/ssh/sessions\?([^ ]*&)?user=$2(&[^ ]*)? 204 " "$server/requests.log"
}
wait_for 10 "alice's session opening at trel-regserver" session_logged PUT alice
wait_for 10 "alice's session closing at trel-regserver" session_logged DELETE alice

step "carol's sudo works, alice's does not"
sudo_group="$(getent group trel-sudo)" || fail "the sudo group trel-sudo is not served"
echo "$sudo_group"
[ "${sudo_group##*:}" = carol ] || fail "the sudo group's members are not the sudoers"
sudo_gid="$(cut -d: -f3 <<<"$sudo_group")"
ssh_as carol sudo -n true || fail "carol's sudo -n true failed"
if err="$(ssh_as alice sudo -n true 2>&1)"; then fail "alice's sudo -n true succeeded"; fi
echo "alice: $err"
grep -q 'password is required' <<<"$err" || fail "alice's sudo failed for another reason: $err"

step "carol keeps a session open; her sudo is removed at the server; the daemon syncs on SIGHUP"
mkfifo "$tmp/carol.in"
# shellcheck disable=SC2016 # expanded by carol's shell on the server
ssh_as carol 'sudo -n true && echo before=ok; echo "groups=$(id -G)"
    read -r _; sudo -n true 2>&1; echo after=$?; echo "groups=$(id -G)"' \
  <"$tmp/carol.in" >"$tmp/carol.out" 2>&1 &
carol_ssh=$!
pids+=("$carol_ssh")
exec 7>"$tmp/carol.in"
wait_for 20 "carol's open session" grep -q '^before=ok' "$tmp/carol.out"
write_sudoers
resync
wait_for 30 "the sync without carol's sudo" synced 5 0
[ ! -e /etc/sudoers.d/trel-ssh-sudoers ] || fail "the sudoers drop-in outlived the last sudoer"
echo go >&7
exec 7>&-
wait "$carol_ssh" || true
cat "$tmp/carol.out"
grep -q '^after=1$' "$tmp/carol.out" || fail "sudo in carol's open session still works"
# She is still a user (of the users list): sudo refused her for want of a rule.
grep -q 'a password is required' "$tmp/carol.out" || fail "carol's sudo failed for another reason"
# The kernel's group list of her session did not change: it still holds the
# sudo group, which the group database no longer gives her.
mapfile -t session_groups < <(grep '^groups=' "$tmp/carol.out")
if [ "${#session_groups[@]}" -ne 2 ] || [ "${session_groups[0]}" != "${session_groups[1]}" ]; then
  fail "carol's session groups changed: ${session_groups[*]}"
fi
grep -qw "$sudo_gid" <<<"${session_groups[0]}" || fail "carol's session lacks the sudo group"
if getent group trel-sudo | grep -w carol >/dev/null; then fail "carol is still in the sudo group"; fi
if ssh_as carol sudo -n true; then fail "carol's new session still has sudo"; fi

step "alice is removed at the server: her next login is refused"
write_users bob carol root eve
resync
wait_for 30 "the sync without alice" synced 4 0
if getent passwd alice; then fail "alice is still served"; fi
rc=0
ssh_as alice id || rc=$?
[ "$rc" -eq 255 ] || fail "alice's login was not refused (ssh exit status $rc)"
grep -q 'Invalid user alice' "$tmp/sshd.log" || fail "sshd did not refuse alice as an unknown user"
ssh_as bob id || fail "bob's login failed after the sync"

echo
echo "PASS"
