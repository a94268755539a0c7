# The package's life on a host, sourced by deb_test.sh after lib.sh and
# host_checks.sh: dpkg itself installs, upgrades, removes, reinstalls and
# purges the real .deb, with the real pam-auth-update, deb-systemd-helper and
# deb-systemd-invoke, chrooted in a mount namespace over an overlay of this
# machine's root (its upper layer takes every write: the machine's package
# database and /etc are never touched). systemd does not run in there: a
# stand-in systemctl keeps which units run and logs what it was asked, and
# answers enable state, presets and the rest through the real systemctl
# --root=/.
#
# lifecycle_checks DEB REGSERVER UNIT_DIR
lifecycle_checks() {
  local deb=$1 regserver=$2 unit_dir=$3
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    skip "the package's life on a host (dpkg in a mount namespace) needs root"
    return
  fi
  local h="$tmp/life"
  mkdir -p "$h/upper/etc/trel/config" "$h/upper/etc/trel/identity" "$h/upper/etc/trel/certs" \
           "$h/upper/etc/pam.d" "$h/upper/trel-test" "$h/work" "$h/merged" "$h/out"

  start_server "$regserver" "$h" || return 0

  # An enrolled host, laid out as README.Debian says.
  cp "$h/server/ca.crt" "$h/upper/etc/trel/certs/root_ca.crt"
  cp "$h/server/identity.crt" "$h/upper/etc/trel/identity/identity.crt"
  cp "$h/server/identity.key" "$h/upper/etc/trel/certs/identity.key"
  jq '.root = "/etc/trel/certs/root_ca.crt"' "$h/server/home/config/defaults.json" \
    >"$h/upper/etc/trel/config/defaults.json"
  cat >"$h/upper/etc/trel/config/identity.json" <<'JSON'
{"type": "mTLS", "crt": "/etc/trel/identity/identity.crt", "key": "/etc/trel/certs/identity.key"}
JSON
  cp "$deb" "$h/upper/trel-test/trel-ssh.deb"
  # An sshd-like service: the common session stack, and the include of
  # trel-ssh that older releases asked for.
  cat >"$h/upper/etc/pam.d/trel-sshd" <<'PAM'
auth     required pam_permit.so
account  required pam_permit.so
@include common-session
@include trel-ssh
PAM
  cat >"$h/upper/trel-test/systemctl" <<'FAKE'
#!/bin/sh
# systemctl without systemd: which units run is kept in /run/trel-test.
state=/run/trel-test
mkdir -p "$state"
echo "systemctl $*" >>"$state/calls"
args=
for a in "$@"; do
  case "$a" in --system|--quiet|--no-legend|--) ;; *) args="$args $a" ;; esac
done
set -- $args
case "$1" in
  is-active) [ -e "$state/active-$2" ] ;;
  start|restart) shift; for u in "$@"; do : >"$state/active-$u"; done ;;
  stop) shift; for u in "$@"; do rm -f "$state/active-$u"; done ;;
  try-restart|daemon-reload|reload) ;;
  is-enabled) exec /usr/bin/systemctl --root=/ "$@" ;;
  *) exec /usr/bin/systemctl "$@" ;;
esac
FAKE
  chmod 755 "$h/upper/trel-test/systemctl"

  {
    overlay_root_script "$h"
    cat <<INSIDE
mkdir -p "\$m/run/systemd/system" "\$m/run/trel-test"
# This machine's policy-rc.d (a container's "never start") is not the host's;
# man-db's trigger would only cost time.
rm -f "\$m/usr/sbin/policy-rc.d" "\$m/var/lib/man-db/auto-update"
in_root() {
  chroot "\$m" env -i PATH=/trel-test:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "\$@" </dev/null
}
# step NAME COMMAND...: output, status and what systemctl was asked, per step.
step() {
  local name=\$1; shift
  : >"\$m/run/trel-test/calls"
  in_root "\$@" >"\$o/\$name.out" 2>&1
  echo \$? >"\$o/\$name.rc"
  grep -E ' (start|restart|stop|try-restart) ' "\$m/run/trel-test/calls" >"\$o/\$name.calls"
  ls "\$m/run/trel-test" | sed -n 's/^active-//p' >"\$o/\$name.active"
  grep -c 'trel-ssh-ctl session' "\$m/etc/pam.d/common-session" >"\$o/\$name.session-lines"
  grep -c 'trel-ssh-ctl session' "\$m/etc/pam.d/common-session-noninteractive" >"\$o/\$name.noninteractive-lines"
  (cd "\$m/etc/systemd/system" 2>/dev/null && find . -name 'trel-ssh*' | sort) >"\$o/\$name.links"
  if [ -e "\$m/etc/pam.d/trel-ssh" ]; then cp "\$m/etc/pam.d/trel-ssh" "\$o/\$name.pamfile"; fi
}

step install dpkg -i /trel-test/trel-ssh.deb
step login pamtester -v trel-sshd root open_session close_session
step upgrade dpkg -i /trel-test/trel-ssh.deb
# The administrator: systemctl disable --now the daemon, enable the timer.
rm -f "\$m/etc/systemd/system/multi-user.target.wants/trel-ssh-metadata.service" \
      "\$m/run/trel-test/active-trel-ssh-metadata.service"
mkdir -p "\$m/etc/systemd/system/timers.target.wants"
ln -s $unit_dir/trel-ssh-renew.timer "\$m/etc/systemd/system/timers.target.wants/"
step upgrade-disabled dpkg -i /trel-test/trel-ssh.deb
# An edit of the sudoers rule that sudo would reject is moved aside at the
# next configure; root's sudo keeps working.
ls "\$m/etc/sudoers.d" >"\$o/sudoers-installed.ls"
echo 'trel-sudo this is not sudoers' >>"\$m/etc/sudoers.d/trel-ssh"
step upgrade-bad-sudoers dpkg -i /trel-test/trel-ssh.deb
ls "\$m/etc/sudoers.d" >"\$o/sudoers-bad.ls"
step sudo-after-bad sudo -n true
# ... and enables the daemon again.
ln -s $unit_dir/trel-ssh-metadata.service "\$m/etc/systemd/system/multi-user.target.wants/"
# What the daemon's syncs leave: the index (and a killed sync's temporary
# file), the sudoers drop-in, the access journal.
grants() {
  mkdir -p "\$m/var/lib/trel-ssh" "\$m/var/log/trel-ssh"
  echo index >"\$m/var/lib/trel-ssh/nss.db"
  echo index >"\$m/var/lib/trel-ssh/.nss.db.tmp-0123456789"
  printf '#7203 ALL=(ALL:ALL) NOPASSWD: ALL\n' >"\$m/etc/sudoers.d/trel-ssh-sudoers"
  chmod 0440 "\$m/etc/sudoers.d/trel-ssh-sudoers"
  echo '{"event":"initial_access"}' >"\$m/var/log/trel-ssh/access.jsonl"
}
# left NAME: which of them are left after a step.
left() {
  for f in /var/lib/trel-ssh/nss.db /var/lib/trel-ssh/.nss.db.tmp-0123456789 /var/lib/trel-ssh \
           /etc/sudoers.d/trel-ssh-sudoers /var/log/trel-ssh/access.jsonl /var/log/trel-ssh; do
    if [ -e "\$m\$f" ]; then echo "\$f"; fi
  done >"\$o/\$1.left"
}
grants
step remove dpkg -r trel-ssh
left remove
step login-removed pamtester -v trel-sshd root open_session close_session
step reinstall dpkg -i /trel-test/trel-ssh.deb
grants
step purge dpkg -P trel-ssh
left purge
step login-purged pamtester -v trel-sshd root open_session close_session
# The file purge kept is the one the package ships: a new install takes it
# over without asking (stdin is /dev/null: a question would fail it).
step install-again dpkg -i /trel-test/trel-ssh.deb
sed -i '/trel-ssh/d' "\$m/etc/pam.d/trel-sshd"
step purge-unused dpkg -P trel-ssh
INSIDE
  } >"$h/inside.sh"
  local rc=0
  unshare -m --propagation private bash "$h/inside.sh" >"$h/inside.log" 2>&1 || rc=$?
  stop_server
  if [ "$rc" -ne 0 ]; then
    fail "setting up the host failed ($rc): $(cat "$h/inside.log")"
    return
  fi
  local o="$h/out" d=trel-ssh-metadata.service t=trel-ssh-renew.timer
  local s
  for s in install login upgrade upgrade-disabled upgrade-bad-sudoers sudo-after-bad remove \
           login-removed reinstall purge login-purged install-again purge-unused; do
    expect_eq "$s: exit status ($(cat "$o/$s.out"))" 0 "$(cat "$o/$s.rc")"
  done

  # The sudoers rule: installed, and moved aside once broken, with a warning.
  grep -qx trel-ssh "$o/sudoers-installed.ls" || fail "install: no /etc/sudoers.d/trel-ssh"
  grep -q "trel-ssh: warning: /etc/sudoers.d/trel-ssh fails visudo -cf" "$o/install.out" &&
    fail "install: the shipped sudoers rule failed its check: $(cat "$o/install.out")"
  grep -qx trel-ssh.invalid "$o/sudoers-bad.ls" && ! grep -qx trel-ssh "$o/sudoers-bad.ls" ||
    fail "upgrade-bad-sudoers: sudoers.d holds $(cat "$o/sudoers-bad.ls")"
  grep -q "trel-ssh: warning: /etc/sudoers.d/trel-ssh fails visudo -cf" "$o/upgrade-bad-sudoers.out" ||
    fail "upgrade-bad-sudoers: no warning: $(cat "$o/upgrade-bad-sudoers.out")"

  # Install: the profile in the interactive session stack only, the daemon
  # enabled and started, the timer neither.
  expect_eq "install: report lines in common-session" 1 "$(cat "$o/install.session-lines")"
  expect_eq "install: report lines in common-session-noninteractive" 0 \
    "$(cat "$o/install.noninteractive-lines")"
  expect_eq "install: enable links" "./multi-user.target.wants/$d" "$(cat "$o/install.links")"
  expect_eq "install: running" "$d" "$(cat "$o/install.active")"
  # Nothing said about the timer that stays disabled.
  grep -q "$t" "$o/install.out" && fail "install: the timer was mentioned: $(cat "$o/install.out")"

  # A login through the sshd-like stack: reported once (the old include adds
  # nothing), opening and closing.
  local requests
  requests=$(cat "$h/server/requests.log" 2>/dev/null)
  expect_eq "login: session openings reported" 1 \
    "$(grep -Ec ' PUT /ssh/sessions\?[^ ]*user=root ' <<<"$requests")"
  expect_eq "login: session closings reported" 1 \
    "$(grep -Ec ' DELETE /ssh/sessions\?[^ ]*user=root ' <<<"$requests")"

  # Upgrade restarts; a disabled daemon stays disabled and stopped, an
  # enabled timer stays enabled and is restarted.
  expect_eq "upgrade: systemctl calls" "systemctl --quiet --system restart $d" \
    "$(cat "$o/upgrade.calls")"
  grep -q "restart $d" "$o/upgrade-disabled.calls" && fail "upgrade-disabled: the daemon was restarted"
  expect_eq "upgrade-disabled: running" "$t" "$(cat "$o/upgrade-disabled.active")"
  expect_eq "upgrade-disabled: enable links" "./timers.target.wants/$t" \
    "$(cat "$o/upgrade-disabled.links")"

  # Remove: stopped, out of the PAM stack, /etc/pam.d/trel-ssh kept; the
  # old-style stack still works.
  expect_eq "remove: running" "" "$(cat "$o/remove.active")"
  expect_eq "remove: report lines in common-session" 0 "$(cat "$o/remove.session-lines")"
  [ -f "$o/remove.pamfile" ] || fail "remove: /etc/pam.d/trel-ssh is gone"
  grep -q "successfully opened a session" "$o/login-removed.out" || fail "login-removed: $(cat "$o/login-removed.out")"

  # Nothing served once the agent is gone: remove takes the index and the
  # sudoers drop-in, purge the state directory and the access journal.
  expect_eq "remove: what is left" "/var/lib/trel-ssh
/var/log/trel-ssh/access.jsonl
/var/log/trel-ssh" "$(cat "$o/remove.left")"
  expect_eq "purge: what is left" "" "$(cat "$o/purge.left")"
  grep -q "removed the access journal /var/log/trel-ssh" "$o/purge.out" ||
    fail "purge: no word of the access journal: $(cat "$o/purge.out")"

  # Reinstall from the config-files state: the enabled daemon runs again.
  expect_eq "reinstall: running" "$d
$t" "$(cat "$o/reinstall.active")"
  expect_eq "reinstall: report lines in common-session" 1 "$(cat "$o/reinstall.session-lines")"

  # Purge while a PAM file includes trel-ssh: the file is kept as shipped,
  # with a warning, and logins still work.
  grep -q "/etc/pam.d/trel-sshd includes trel-ssh: /etc/pam.d/trel-ssh is kept" "$o/purge.out" ||
    fail "purge: no warning about /etc/pam.d/trel-sshd: $(cat "$o/purge.out")"
  if ! cmp -s "$o/purge.pamfile" "$o/install.pamfile"; then
    fail "purge: /etc/pam.d/trel-ssh is not the shipped file"
  fi
  expect_eq "purge: enable links" "" "$(cat "$o/purge.links")"
  grep -q "successfully opened a session" "$o/login-purged.out" || fail "login-purged: $(cat "$o/login-purged.out")"
  grep -q "session has successfully been closed" "$o/login-purged.out" || fail "login-purged: $(cat "$o/login-purged.out")"

  # Purge with nothing including it: the file goes.
  [ -e "$o/purge-unused.pamfile" ] && fail "purge-unused: /etc/pam.d/trel-ssh is left"
  grep -q "includes trel-ssh" "$o/purge-unused.out" && fail "purge-unused: $(cat "$o/purge-unused.out")"
  return 0
}
