# The unpacked package as a host runs it, sourced by deb_test.sh after lib.sh.
#
# The package's root is laid over this machine's root (overlayfs, as its
# upper layer: layers below may not overlap) in a mount namespace of its own,
# with a configuration home /etc/trel made here, a datagram socket standing in
# for the system logger at /dev/log and an empty /run; the checks run chrooted
# there, so the shipped PAM line, unit and programs run from the paths they
# name while the machine itself is never touched. Needs root (the CI runs as
# root); without it the checks are skipped and the script says so.
#
# host_checks PACKAGE_ROOT REGSERVER UNIT_DIR
host_checks() {
  local pkg=$1 regserver=$2 unit_dir=$3
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    skip "the checks on a host (PAM line, unit) need root for a mount namespace"
    return
  fi
  for tool in pamtester systemd-analyze python3 jq; do
    if ! command -v "$tool" >/dev/null; then
      fail "$tool is not installed (scripts/install-deps installs it)"
      return
    fi
  done

  local h="$tmp/host"
  mkdir -p "$h/layer/etc/trel/config" "$h/layer/etc/trel/certs" "$h/layer/etc/pam.d" \
           "$h/layer/root" "$h/upper" "$h/work" "$h/merged"

  # A registration server on 127.0.0.1 (stop_server stops it; so does the
  # script's exit trap).
  start_server "$regserver" "$h" || return 0
  local host_id
  host_id=$(openssl x509 -in "$h/server/identity.crt" -noout -ext subjectAltName |
            sed -n 's/.*URI:urn:uuid:\([0-9a-f-]*\).*/\1/p')

  # The host's configuration home, as the package's description asks for it.
  cp "$h/server/ca.crt" "$h/server/identity.crt" "$h/server/identity.key" "$h/layer/etc/trel/certs/"
  jq '.root = "/etc/trel/certs/ca.crt"' "$h/server/home/config/defaults.json" \
    >"$h/layer/etc/trel/config/defaults.json"
  cat >"$h/layer/etc/trel/config/identity.json" <<'JSON'
{"type": "mTLS", "crt": "/etc/trel/certs/identity.crt", "key": "/etc/trel/certs/identity.key"}
JSON
  # A PAM service with the session lines of the shipped pam-auth-update
  # profile, after session lines of its own (alone, an optional line decides).
  {
    printf '%s\n' "auth     required pam_permit.so" "account  required pam_permit.so" \
                   "session  required pam_permit.so"
    sed -n '/^Session:/,/^[^[:space:]]/s/^[[:space:]]\{1,\}/session /p' \
      "$pkg/usr/share/pam-configs/trel-ssh"
  } >"$h/layer/etc/pam.d/trel-pamtest"
  grep -q 'trel-ssh-ctl session' "$h/layer/etc/pam.d/trel-pamtest" ||
    fail "no session line in the PAM profile: $(cat "$h/layer/etc/pam.d/trel-pamtest")"
  # Root has no ~/.trel on such a host, whatever this machine's root has.
  if [ -e /root/.trel ]; then
    mkdir -p "$h/upper/root"
    mknod "$h/upper/root/.trel" c 0 0  # an overlayfs whiteout
  fi

  # Inside the namespace: the merged root, /proc, a /dev of its own with the
  # fake system logger, then the checks. Results go to files under $h.
  {
    overlay_root_script "$h"
    cat <<INSIDE
python3 - "\$m/dev/log" "$h/syslog.txt" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536).rstrip(b"\n") + b"\n")
PY
logger_pid=\$!
for _ in \$(seq 100); do [ -e "\$m/dev/log.ready" ] && break; sleep 0.1; done
in_root() { chroot "\$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "\$@"; }

# A login through the shipped PAM line: opening and closing reported.
in_root pamtester -v trel-pamtest root open_session close_session >"$h/pam-ok.out" 2>&1
echo \$? >"$h/pam-ok.rc"
# The administrator's register, without TRELPATH.
in_root HOME=/root trel-ssh-ctl register --hostname web1 --tag env=test >"$h/register.out" 2>&1
echo \$? >"$h/register.rc"
in_root HOME=/root trel-ssh-ctl status --json >"$h/status.out" 2>&1
echo \$? >"$h/status.rc"
# The unit as systemd reads it.
in_root systemd-analyze verify "$unit_dir/trel-ssh-metadata.service" "$unit_dir/trel-ssh-renew.service" \
  "$unit_dir/trel-ssh-renew.timer" >"$h/verify.out" 2>&1
echo \$? >"$h/verify.rc"
in_root systemd-analyze security --offline=yes "$unit_dir/trel-ssh-metadata.service" \
  >"$h/security.out" 2>&1
echo \$? >"$h/security.rc"
# A login on a host whose identity is gone: the reason reaches the system log.
rm "\$m/etc/trel/config/identity.json"
in_root pamtester -v trel-pamtest root open_session >"$h/pam-broken.out" 2>&1
echo \$? >"$h/pam-broken.rc"
sleep 0.2
kill \$logger_pid
INSIDE
  } >"$h/inside.sh"
  # A top-level directory of the package that is a symbolic link here
  # (/lib on a merged-/usr system) goes where the link points, or it would
  # hide the machine's.
  local top dest
  for top in "$pkg"/* "$h/layer"/*; do
    dest="/$(basename "$top")"
    [ -L "$dest" ] && dest=$(readlink -f "$dest")
    mkdir -p "$h/upper$dest"
    cp -a "$top/." "$h/upper$dest/"
  done
  local rc=0
  unshare -m --propagation private bash "$h/inside.sh" >"$h/inside.log" 2>&1 || rc=$?
  stop_server
  if [ "$rc" -ne 0 ]; then
    fail "setting up the host failed ($rc): $(cat "$h/inside.log")"
    return
  fi

  local requests
  requests=$(cat "$h/server/requests.log" 2>/dev/null)
  expect_eq "pamtester exit status" 0 "$(cat "$h/pam-ok.rc")"
  grep -q "successfully opened a session" "$h/pam-ok.out" || fail "pamtester: $(cat "$h/pam-ok.out")"
  grep -Eq "^[^ ]+ [^ ]+ PUT /ssh/sessions\?[^ ]*host=$host_id&[^ ]*user=root [0-9]+ " <<<"$requests" ||
    fail "no session opening reached the server: $requests"
  grep -Eq "^[^ ]+ [^ ]+ DELETE /ssh/sessions\?[^ ]*user=root [0-9]+ " <<<"$requests" ||
    fail "no session closing reached the server: $requests"

  expect_eq "register exit status" 0 "$(cat "$h/register.rc")"
  expect_eq "register output" "Host web1 has been registered." "$(cat "$h/register.out")"
  grep -Eq "^[^ ]+ [^ ]+ PUT /1\.0/ssh/hosts/$host_id\?hostname=web1&tags=env%3Dtest 2[0-9][0-9] " \
    <<<"$requests" || fail "the registration did not reach the server: $requests"

  # No daemon runs in there: no state file, CRITICAL; the certificate was
  # found in /etc/trel all the same.
  expect_eq "status exit status" 2 "$(cat "$h/status.rc")"
  expect_eq "status certificate" /etc/trel/certs/identity.crt \
    "$(jq -r .certificate.path "$h/status.out" 2>&1)"

  expect_eq "systemd-analyze verify" "0 " "$(cat "$h/verify.rc") $(cat "$h/verify.out")"
  local score
  score=$(sed -n 's/.*Overall exposure level for trel-ssh-metadata.service: \([0-9.]*\).*/\1/p' \
          "$h/security.out")
  if [ -z "$score" ]; then
    fail "systemd-analyze security printed no score: $(cat "$h/security.out")"
  elif ! awk -v s="$score" 'BEGIN { exit !(s <= 1.8) }'; then
    fail "the unit's exposure rose to $score (1.8 before)"
  fi

  expect_eq "pamtester exit status without identity" 0 "$(cat "$h/pam-broken.rc")"
  grep -Eq "^<3>.* trel-ssh-ctl\[[0-9]+\]: error reading /etc/trel/config/identity\.json: .*no such file or directory$" \
    "$h/syslog.txt" || fail "the system log lacks the reason of the failed report: $(cat "$h/syslog.txt" 2>&1)"
}

# start_server REGSERVER DIR: a registration server made in DIR/server,
# serving on 127.0.0.1 (its port in DIR/port, its log in DIR/serve.log) until
# stop_server; fails the test and returns 1 when it cannot start.
start_server() {
  local regserver=$1 h=$2
  if ! "$regserver" init "$h/server" >"$h/init.log" 2>&1; then
    fail "trel-regserver init failed: $(cat "$h/init.log")"
    return 1
  fi
  "$regserver" serve --state "$h/server" --listen 127.0.0.1:0 --port-file "$h/port" \
    >"$h/serve.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do [ -s "$h/port" ] && break; sleep 0.1; done
  if [ ! -s "$h/port" ]; then
    fail "trel-regserver did not start: $(cat "$h/serve.log")"
    stop_server
    return 1
  fi
}

stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
