# The name service module's package, sourced by deb_test.sh after lib.sh and
# host_checks.sh (start_server, stop_server).
#
# nss_package_checks DEB ROOT CONTROL: what the unpacked libnss-trel holds,
# and its maintainer scripts editing nsswitch.conf lines in scratch roots
# (DPKG_ROOT), over a table of lines an administrator may have.
nss_package_checks() {
  local deb=$1 root=$2 control=$3
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  expect_eq "files of libnss-trel" "/usr/lib/$multiarch/libnss_trel.so.2
/usr/share/doc/libnss-trel/README.Debian
/usr/share/doc/libnss-trel/changelog.gz
/usr/share/doc/libnss-trel/copyright" "$(list_files "$root")"
  local path
  for path in $(list_files "$root"); do
    expect_mode 644 "$root$path"
  done
  expect_eq "libnss-trel Package" libnss-trel "$(dpkg-deb -f "$deb" Package)"
  expect_eq "libnss-trel Section" libs "$(dpkg-deb -f "$deb" Section)"
  expect_eq "libnss-trel Multi-Arch" same "$(dpkg-deb -f "$deb" Multi-Arch)"
  # The module links the C library alone: dpkg-shlibdeps names nothing else.
  expect_eq "libnss-trel Depends" "libc6" "$(dpkg-deb -f "$deb" Depends | sed 's/ (.*//')"
  expect_eq "libnss-trel synopsis" "NSS module for the accounts of the Varnel SSH access service" \
    "$(dpkg-deb -f "$deb" Description | head -n 1)"
  expect_eq "libnss-trel changelog head" "libnss-trel ($version) unstable; urgency=medium" \
    "$(zcat "$root/usr/share/doc/libnss-trel/changelog.gz" | head -n 1)"
  expect_eq "libnss-trel triggers" "activate-noawait ldconfig" "$(cat "$control/triggers")"
  for script in postinst postrm; do
    expect_mode 755 "$control/$script"
  done
  [ -e "$control/conffiles" ] && fail "libnss-trel has conffiles: $(cat "$control/conffiles")"
  local lib="$root/usr/lib/$multiarch/libnss_trel.so.2"
  expect_eq "SONAME of the module" "libnss_trel.so.2" \
    "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  if readelf -S "$lib" | grep -E '\.(debug_info|symtab)\b' >/dev/null; then
    fail "libnss_trel.so.2 is not stripped"
  fi

  # Each case: the line before, after configure (twice: the second changes
  # nothing), after remove. "|" separates them.
  local cases=(
    "passwd:         files systemd|passwd:         files systemd trel|passwd:         files systemd"
    "group:          files systemd|group:          files systemd trel|group:          files systemd"
    "passwd: files systemd sss|passwd: files systemd trel sss|passwd: files systemd sss"
    "passwd: files sss|passwd: files trel sss|passwd: files sss"
    "group:	files	systemd	sss|group:	files	systemd trel	sss|group:	files	systemd	sss"
    "passwd: compat|passwd: compat trel|passwd: compat"
    "passwd:files|passwd:files trel|passwd:files"
    "passwd: sss|passwd: sss trel|passwd: sss"
    "passwd: files [NOTFOUND=return] systemd # mine|passwd: files [NOTFOUND=return] systemd trel # mine|passwd: files [NOTFOUND=return] systemd # mine"
    "passwd: files systemd [UNAVAIL=return] sss|passwd: files systemd [UNAVAIL=return] trel sss|passwd: files systemd [UNAVAIL=return] sss"
    # Already there, where the administrator put it: kept on configure;
    # remove takes it out with its action.
    "passwd: trel files|passwd: trel files|passwd: files"
    "passwd: files sss trel [NOTFOUND=return] ldap|passwd: files sss trel [NOTFOUND=return] ldap|passwd: files sss ldap"
    # Words that only begin like the sources.
    "passwd: filesystem trelx|passwd: filesystem trelx trel|passwd: filesystem trelx"
    # Other databases and comments are not the module's.
    "shadow: files systemd|shadow: files systemd|shadow: files systemd"
    "#passwd: files|#passwd: files|#passwd: files"
    "hosts: files trel dns|hosts: files trel dns|hosts: files trel dns"
  )
  local n=0 c before after removed fake
  for c in "${cases[@]}"; do
    n=$((n + 1))
    IFS='|' read -r before after removed <<<"$c"
    fake="$tmp/nsswitch-$n"
    mkdir -p "$fake/etc"
    printf '# the admin'"'"'s file\n%s\nnetgroup: nis\n' "$before" >"$fake/etc/nsswitch.conf"
    chmod 640 "$fake/etc/nsswitch.conf"
    local step out
    for step in "postinst configure" "postinst configure $version" "postrm remove"; do
      # shellcheck disable=SC2086
      out=$(DPKG_ROOT="$fake" sh "$control/"$step 2>&1) || fail "nsswitch case $n: $step failed: $out"
      expect_eq "nsswitch case $n: $step output" "" "$out"
      case "$step" in
        postinst*) want=$after ;;
        *) want=$removed ;;
      esac
      expect_eq "nsswitch case $n ($before): after $step" \
        "# the admin's file
$want
netgroup: nis" "$(cat "$fake/etc/nsswitch.conf")"
    done
    expect_mode 640 "$fake/etc/nsswitch.conf"
    [ -e "$fake/etc/nsswitch.conf.libnss-trel-new" ] && fail "nsswitch case $n: a temporary file is left"
  done

  # Purge takes it out as remove does; with another architecture's
  # libnss-trel still installed, remove leaves the file alone.
  fake="$tmp/nsswitch-purge"
  mkdir -p "$fake/etc"
  printf 'passwd: files trel\ngroup: files trel\n' >"$fake/etc/nsswitch.conf"
  DPKG_ROOT="$fake" DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT=2 sh "$control/postrm" remove
  expect_eq "remove with another architecture left" "passwd: files trel
group: files trel" "$(cat "$fake/etc/nsswitch.conf")"
  DPKG_ROOT="$fake" DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT=1 sh "$control/postrm" purge
  expect_eq "purge" "passwd: files
group: files" "$(cat "$fake/etc/nsswitch.conf")"
  # A root without the file: configure says so and succeeds.
  fake="$tmp/nsswitch-none"
  mkdir -p "$fake/etc"
  out=$(DPKG_ROOT="$fake" sh "$control/postinst" configure 2>&1) || fail "configure without nsswitch.conf failed: $out"
  grep -q 'no .*/etc/nsswitch.conf' <<<"$out" || fail "configure without nsswitch.conf: $out"
  [ -e "$fake/etc/nsswitch.conf" ] && fail "configure without nsswitch.conf wrote one"
  return 0
}

# nss_lifecycle_checks DEB DAEMON REGSERVER AGENT_DEB: dpkg installs,
# reinstalls, removes and purges libnss-trel chrooted in a mount namespace
# over an overlay of this machine's root (as lifecycle_checks does), with an
# index the daemon wrote from a registration server's users at the default
# path; lookups go through glibc (getent, id) in there. Removing the agent
# (trel-ssh) while the module stays leaves nobody served.
nss_lifecycle_checks() {
  local deb=$1 daemon=$2 regserver=$3 agent_deb=$4
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    skip "libnss-trel on a host (dpkg in a mount namespace) needs root"
    return
  fi
  local h="$tmp/nsslife"
  mkdir -p "$h/upper/var/lib/trel-ssh" "$h/upper/etc" "$h/upper/trel-test" "$h/work" \
           "$h/merged" "$h/out" "$h/spool"

  # The daemon's first sync writes the index (every file of its own in $h).
  start_server "$regserver" "$h" || return 0
  local host_id
  host_id=$(sed -n 's/^host ID: //p' "$h/init.log")
  mkdir -p "$h/server/hosts/$host_id"
  cat >"$h/server/hosts/$host_id/users.json" <<'JSON'
{"posix_users": [
  {"user": {"display_name": "Alice Example", "active": true,
            "groups": [{"posix_groups": [{"name": "trel-devs", "gid": 56001, "managed": true}]}]},
   "username": "trel-alice", "uid": 56101, "gid": 56101, "shell": "/bin/bash", "home_dir": "/home/trel-alice"}
]}
JSON
  cat >"$h/server/hosts/$host_id/sudoers.json" <<'JSON'
{"posix_users": []}
JSON
  TRELPATH="$h/server/home" TREL_SPOOL_DIR="$h/spool" "$daemon" --sync-file "$h/acl.json" \
    --state-file "$h/state.json" --nss-file "$h/nss.db" --metrics-file '' \
    --sudoers-file "$h/sudoers" --sync-period 1h \
    2>"$h/daemon.log" &
  local daemon_pid=$!
  for _ in $(seq 300); do
    grep -qE 'access data (updated|unchanged)' "$h/daemon.log" && [ -s "$h/nss.db" ] && break
    sleep 0.1
  done
  kill -TERM "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  stop_server
  if [ ! -s "$h/nss.db" ]; then
    fail "the daemon wrote no index: $(cat "$h/daemon.log")"
    return
  fi
  cp "$h/nss.db" "$h/upper/var/lib/trel-ssh/nss.db"
  cp "$deb" "$h/upper/trel-test/libnss-trel.deb"
  cp "$agent_deb" "$h/upper/trel-test/trel-ssh.deb"
  cp "$h/nss.db" "$h/upper/trel-test/nss.db"
  # The administrator's nsswitch.conf: a passwd line of their own, the group
  # line as Debian ships it.
  sed -e 's/^passwd:.*/passwd:         files systemd sss/' -e 's/^group:.*/group:          files systemd/' \
    /etc/nsswitch.conf >"$h/upper/etc/nsswitch.conf"

  {
    overlay_root_script "$h"
    cat <<INSIDE
rm -f "\$m/usr/sbin/policy-rc.d" "\$m/var/lib/man-db/auto-update"
in_root() {
  chroot "\$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "\$@" </dev/null
}
# step NAME COMMAND...: the command's output and status, the nsswitch.conf
# lines, and what the name service answers, per step.
step() {
  local name=\$1; shift
  in_root "\$@" >"\$o/\$name.out" 2>&1
  echo \$? >"\$o/\$name.rc"
  grep -E '^(passwd|group):' "\$m/etc/nsswitch.conf" >"\$o/\$name.lines"
  in_root getent -s trel passwd >"\$o/\$name.module-passwd" 2>&1
  in_root getent -s trel group trel-devs >"\$o/\$name.module-group" 2>&1
  in_root getent passwd trel-alice >"\$o/\$name.passwd" 2>&1
  echo \$? >"\$o/\$name.passwd-rc"
  in_root id trel-alice >"\$o/\$name.id" 2>&1
}
step install dpkg -i /trel-test/libnss-trel.deb
# The agent comes and goes, the module stays: with no daemon left to revoke
# anyone, the index and the sudoers drop-in go, and nobody is served.
step agent-install dpkg -i /trel-test/trel-ssh.deb
printf '#56101 ALL=(ALL:ALL) NOPASSWD: ALL\n' >"\$m/etc/sudoers.d/trel-ssh-sudoers"
step agent-remove dpkg -r trel-ssh
in_root getent -s trel passwd trel-alice >"\$o/agent-remove.module-alice" 2>&1
echo \$? >"\$o/agent-remove.module-alice-rc"
ls "\$m/var/lib/trel-ssh" "\$m/etc/sudoers.d" >"\$o/agent-remove.ls" 2>&1
cp "\$m/trel-test/nss.db" "\$m/var/lib/trel-ssh/nss.db"
step reinstall dpkg -i /trel-test/libnss-trel.deb
step remove dpkg -r libnss-trel
step install-again dpkg -i /trel-test/libnss-trel.deb
step purge dpkg -P libnss-trel
exit 0
INSIDE
  } >"$h/inside.sh"
  local rc=0
  unshare -m --propagation private bash "$h/inside.sh" >"$h/inside.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "setting up the host for libnss-trel failed ($rc): $(cat "$h/inside.log")"
    return
  fi
  local o="$h/out" s
  local with="passwd:         files systemd trel sss
group:          files systemd trel"
  local without="passwd:         files systemd sss
group:          files systemd"
  local alice="trel-alice:*:56101:56101:Alice Example:/home/trel-alice:/bin/bash"
  for s in install agent-install agent-remove reinstall remove install-again purge; do
    expect_eq "$s: exit status ($(cat "$o/$s.out"))" 0 "$(cat "$o/$s.rc")"
  done
  expect_eq "agent-remove: getent -s trel passwd" "" "$(cat "$o/agent-remove.module-passwd")"
  expect_eq "agent-remove: getent -s trel passwd trel-alice status" 2 \
    "$(cat "$o/agent-remove.module-alice-rc")"
  expect_eq "agent-remove: getent passwd trel-alice status" 2 "$(cat "$o/agent-remove.passwd-rc")"
  grep -qx 'nss.db\|trel-ssh-sudoers' "$o/agent-remove.ls" &&
    fail "agent-remove: left behind: $(cat "$o/agent-remove.ls")"
  for s in install reinstall install-again; do
    expect_eq "$s: nsswitch.conf" "$with" "$(cat "$o/$s.lines")"
    expect_eq "$s: getent -s trel passwd" "$alice" "$(cat "$o/$s.module-passwd")"
    expect_eq "$s: getent -s trel group trel-devs" "trel-devs:*:56001:trel-alice" "$(cat "$o/$s.module-group")"
    expect_eq "$s: getent passwd trel-alice" "$alice" "$(cat "$o/$s.passwd")"
    expect_eq "$s: id trel-alice" "uid=56101(trel-alice) gid=56101(trel-alice) groups=56101(trel-alice),56001(trel-devs)" \
      "$(cat "$o/$s.id")"
  done
  for s in remove purge; do
    expect_eq "$s: nsswitch.conf" "$without" "$(cat "$o/$s.lines")"
    expect_eq "$s: getent passwd trel-alice status" 2 "$(cat "$o/$s.passwd-rc")"
  done
  return 0
}
