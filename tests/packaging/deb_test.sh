#!/usr/bin/env bash
# Builds the Debian package of this build tree with cpack into a temporary
# directory, unpacks it there (dpkg-deb -x / -e: the machine's package
# database is never touched) and checks what an administrator gets: files and
# modes, the conffile, the control fields, stripped binaries with their debug
# information in the dbgsym package, programs that run, maintainer scripts
# that do the right thing with and without systemd, and a clean lintian. The
# same build's second package, libnss-trel (the name service module), is
# checked by nss_checks.sh.
#
# usage: deb_test.sh CPACK BUILD_DIR VERSION UNIT_DIR
cpack_cmd=$1 build=$2 version=$3 unit_dir=$4
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/host_checks.sh"
source "$(dirname "$0")/lifecycle_checks.sh"
source "$(dirname "$0")/nss_checks.sh"
cleanup_hooks+=(stop_server)

out="$tmp/out"
if ! "$cpack_cmd" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
  finish
fi
arch=$(dpkg --print-architecture)
deb="$out/trel-ssh_${version}_${arch}.deb"
ddeb="$out/trel-ssh-dbgsym_${version}_${arch}.ddeb"
nssdeb="$out/libnss-trel_${version}_${arch}.deb"
nssddeb="$out/libnss-trel-dbgsym_${version}_${arch}.ddeb"
for f in "$deb" "$ddeb" "$nssdeb" "$nssddeb"; do
  [ -f "$f" ] || { fail "cpack made no $f"; finish; }
done

root="$tmp/root" control="$tmp/control"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

# Files and modes.
expected="/etc/logrotate.d/trel-ssh
/etc/pam.d/trel-ssh
/etc/sudoers.d/trel-ssh
$unit_dir/trel-ssh-metadata.service
$unit_dir/trel-ssh-renew.service
$unit_dir/trel-ssh-renew.timer
/usr/bin/trel-ssh-ctl
/usr/bin/trel-ssh-metadata
/usr/share/doc/trel-ssh/README.Debian
/usr/share/doc/trel-ssh/changelog.gz
/usr/share/doc/trel-ssh/copyright
/usr/share/doc/trel-ssh/examples/defaults.json
/usr/share/doc/trel-ssh/examples/identity.json
/usr/share/doc/trel-ssh/examples/trel-ssh.conf
/usr/share/man/man8/trel-ssh-ctl.8.gz
/usr/share/man/man8/trel-ssh-metadata.8.gz
/usr/share/pam-configs/trel-ssh"
expect_eq "files of the package" "$(echo "$expected" | LC_ALL=C sort)" "$(list_files "$root")"
while read -r path; do
  case "$path" in
    /usr/bin/*) expect_mode 755 "$root$path" ;;
    /etc/sudoers.d/*) expect_mode 440 "$root$path" ;;
    *) expect_mode 644 "$root$path" ;;
  esac
done <<<"$expected"
expect_eq "owners of the package's files" "root/root" \
  "$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)"

# Control archive: the PAM snippet, the sudoers rule and the journal's
# rotation are the conffiles; scripts executable.
expect_eq "conffiles" "/etc/pam.d/trel-ssh
/etc/sudoers.d/trel-ssh
/etc/logrotate.d/trel-ssh" "$(cat "$control/conffiles")"
expect_mode 644 "$control/conffiles"
for script in postinst prerm postrm; do
  expect_mode 755 "$control/$script"
done
description=$(dpkg-deb -f "$deb" Description)
expect_eq "synopsis" "Host agent of the Varnel SSH access service" "$(head -n 1 <<<"$description")"
for needle in trel-ssh-ctl trel-ssh-metadata /etc/trel/config/identity.json pam-auth-update \
              "trel-ssh-ctl status" README.Debian; do
  grep -qF -- "$needle" <<<"$description" || fail "extended description does not mention $needle"
done
expect_eq "version" "$version" "$(dpkg-deb -f "$deb" Version)"
# dpkg-shlibdeps' answer: at least the C library, whatever else the programs load.
grep -Eq '(^|, )libc6 \(' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "Depends lacks libc6: $(dpkg-deb -f "$deb" Depends)"
# pam-auth-update, which the maintainer scripts run.
grep -Eq '(^|, )libpam-runtime \(' <<<"$(dpkg-deb -f "$deb" Depends)" ||
  fail "Depends lacks libpam-runtime: $(dpkg-deb -f "$deb" Depends)"
# The name service module of the same build.
grep -Eq "(^|, )libnss-trel \\(= $version\\)(,|$)" <<<"$(dpkg-deb -f "$deb" Recommends)" ||
  fail "Recommends lacks libnss-trel (= $version): $(dpkg-deb -f "$deb" Recommends)"
expect_eq "Multi-Arch of trel-ssh" "" "$(dpkg-deb -I "$deb" control | sed -n 's/^Multi-Arch: //p')"

# Prefix-dependent texts name the packaged programs.
expect_grep '^[[:space:]]+optional[[:space:]]+pam_exec\.so quiet /usr/bin/trel-ssh-ctl session$' \
  "$root/usr/share/pam-configs/trel-ssh"
expect_grep '^ExecStart=/usr/bin/trel-ssh-ctl renew --if-needed --unless-daemon-renews$' "$root$unit_dir/trel-ssh-renew.service"
# /etc/pam.d/trel-ssh is kept for stacks that include it, without a rule: the
# profile reports the session.
if grep -Ev '^[[:space:]]*(#|$)' "$root/etc/pam.d/trel-ssh"; then
  fail "/etc/pam.d/trel-ssh holds rules"
fi
# The example configuration: valid JSON, the renewal's certificate path, no key.
for f in defaults identity; do
  jq -e . "$root/usr/share/doc/trel-ssh/examples/$f.json" >/dev/null || fail "examples/$f.json is not JSON"
done
expect_eq "example crt" /etc/trel/identity/identity.crt \
  "$(jq -r .crt "$root/usr/share/doc/trel-ssh/examples/identity.json")"
expect_grep '^ExecStart=/usr/bin/trel-ssh-metadata ' "$root$unit_dir/trel-ssh-metadata.service"
expect_grep '^Documentation=man:trel-ssh-metadata\(8\)$' "$root$unit_dir/trel-ssh-metadata.service"
# One configuration home: the unit, the description and both manual pages
# name /etc/trel.
expect_grep '^Environment=TRELPATH=/etc/trel$' "$root$unit_dir/trel-ssh-metadata.service"
for page in trel-ssh-ctl trel-ssh-metadata; do
  zgrep -q '/etc/trel' "$root/usr/share/man/man8/$page.8.gz" || fail "$page(8) does not name /etc/trel"
done
# Operable: systemd hears from the daemon, can reload it, and keeps its state
# file's directory.
for line in '^Type=notify$' '^ExecReload=/bin/kill -HUP \$MAINPID$' '^WatchdogSec=' \
            '^RuntimeDirectory=trel-ssh-metadata$' '^StateDirectory=trel-ssh$' \
            '^LogsDirectory=trel-ssh$'; do
  expect_grep "$line" "$root$unit_dir/trel-ssh-metadata.service"
done
# The access journal's rotation: the daemon's journal, weekly, 12 kept.
for line in '^/var/log/trel-ssh/access\.jsonl {$' 'weekly$' 'rotate 12$' 'create 0640 '; do
  expect_grep "$line" "$root/etc/logrotate.d/trel-ssh"
done
for page in trel-ssh-ctl trel-ssh-metadata; do
  expect_man_page "$root/usr/share/man/man8/$page.8.gz"
done
expect_eq "changelog head" "trel-ssh ($version) unstable; urgency=medium" \
  "$(zcat "$root/usr/share/doc/trel-ssh/changelog.gz" | head -n 1)"
expect_grep '^Format: https://www\.debian\.org/doc/packaging-manuals/copyright-format/1\.0/$' \
  "$root/usr/share/doc/trel-ssh/copyright"

# Stripped binaries; the dbgsym package holds their debug information under
# their build IDs.
dbg="$tmp/dbgsym"
dpkg-deb -x "$ddeb" "$dbg"
dpkg-deb -e "$ddeb" "$tmp/dbgsym-control"
expect_eq "dbgsym Depends" "trel-ssh (= $version)" "$(dpkg-deb -f "$ddeb" Depends)"
(cd "$dbg" && md5sum --check --quiet "$tmp/dbgsym-control/md5sums") || fail "dbgsym md5sums do not match its files"
for program in trel-ssh-ctl trel-ssh-metadata; do
  bin="$root/usr/bin/$program"
  if readelf -S "$bin" | grep -E '\.(debug_info|symtab)\b' >/dev/null; then
    fail "$program is not stripped"
  fi
  id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
  if [ -z "$id" ]; then
    fail "$program has no build ID"
    continue
  fi
  debug="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ ! -f "$debug" ] || ! readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null; then
    fail "no debug information for $program at ${debug#$dbg}"
  fi
done

# The module's debug information, in its own dbgsym package.
nssroot="$tmp/nssroot" nsscontrol="$tmp/nsscontrol"
dpkg-deb -x "$nssdeb" "$nssroot"
dpkg-deb -e "$nssdeb" "$nsscontrol"
nss_package_checks "$nssdeb" "$nssroot" "$nsscontrol"
expect_eq "libnss-trel dbgsym Depends" "libnss-trel (= $version)" "$(dpkg-deb -f "$nssddeb" Depends)"
expect_eq "libnss-trel dbgsym Multi-Arch" same "$(dpkg-deb -f "$nssddeb" Multi-Arch)"
nssdbg="$tmp/nssdbgsym"
dpkg-deb -x "$nssddeb" "$nssdbg"
id=$(readelf -n "$nssroot"/usr/lib/*/libnss_trel.so.2 | sed -n 's/^ *Build ID: *//p')
if [ -z "$id" ] || ! readelf -S "$nssdbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null |
     grep '\.debug_info' >/dev/null; then
  fail "no debug information for libnss_trel.so.2 (build ID '$id')"
fi
expect_eq "libnss-trel dbgsym doc link" libnss-trel "$(readlink "$nssdbg/usr/share/doc/libnss-trel-dbgsym")"

# The programs run from where the package puts them.
expect_eq "trel-ssh-ctl --version" "trel-ssh-ctl/$version" \
  "$("$root/usr/bin/trel-ssh-ctl" --version | head -n 1 | cut -d' ' -f1)"
expect_eq "trel-ssh-metadata --version" "Varnel Metadata/$version" \
  "$("$root/usr/bin/trel-ssh-metadata" --version | head -n 1 | cut -d' ' -f1-2)"

# Maintainer scripts, run against a scratch root (DPKG_ROOT) with the
# systemd helpers replaced by recorders.
stubs="$tmp/stubs"
mkdir -p "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"\$TREL_CALLS"
if [ "\$2" = was-enabled ]; then exit "\${TREL_WAS_ENABLED:-0}"; fi
if [ "\$1" = debian-installed ]; then exit 1; fi
exit 0
STUB
  chmod +x "$stubs/$tool"
done

# run_script NAME SETUP EXPECTED_CALLS EXPECTED_OUTPUT_RE SCRIPT ARGS...
# SETUP is a list of words: systemd (systemd runs), identity (the host has
# one), acl (an access data file exists), disabled (the admin disabled the
# unit).
run_script() {
  local name=$1 setup=$2 want_calls=$3 want_out=$4
  shift 4
  local fake="$tmp/fake-$name"
  mkdir -p "$fake/etc"
  local was_enabled=0
  for word in $setup; do
    case "$word" in
      systemd) mkdir -p "$fake/run/systemd/system" ;;
      identity) mkdir -p "$fake/etc/trel/config" && echo '{}' >"$fake/etc/trel/config/identity.json" ;;
      acl) echo '{}' >"$fake/etc/trel-ssh-acl.json" ;;
      disabled) was_enabled=1 ;;
      pam-include|pam-other) mkdir -p "$fake/etc/pam.d" && printf '%s\n' "$pam_line" >"$fake/etc/pam.d/sshd" ;;
    esac
  done
  : >"$fake.calls"
  local output
  if ! output=$(DPKG_ROOT="$fake" TREL_CALLS="$fake.calls" TREL_WAS_ENABLED=$was_enabled \
                PATH="$stubs:$PATH" sh "$control/$1" "${@:2}" 2>&1); then
    fail "$name: $* failed: $output"
  fi
  expect_eq "$name: calls" "$want_calls" "$(cat "$fake.calls")"
  if [ -n "$want_out" ]; then
    grep -Eq -- "$want_out" <<<"$output" || fail "$name: output does not match $want_out: $output"
  else
    expect_eq "$name: output" "" "$output"
  fi
  if [[ " $setup " == *" acl "* ]] && [ ! -f "$fake/etc/trel-ssh-acl.json" ]; then
    fail "$name: the access data file is gone"
  fi
  if [[ " $setup " == *" pam-include "* ]] && [ "$1" = postrm ]; then
    cmp -s "$fake/etc/pam.d/trel-ssh" "$root/etc/pam.d/trel-ssh" ||
      fail "$name: /etc/pam.d/trel-ssh is not the shipped file again"
  elif [ -e "$fake/etc/pam.d/trel-ssh" ]; then
    fail "$name: /etc/pam.d/trel-ssh was written"
  fi
}

u=trel-ssh-metadata.service t=trel-ssh-renew.timer
enable="deb-systemd-helper unmask $u
deb-systemd-helper --quiet was-enabled $u
deb-systemd-helper enable $u
deb-systemd-helper debian-installed $t
deb-systemd-helper update-state $t"
run_script install-no-systemd "" "$enable" "" postinst configure ""
run_script install-no-identity "systemd" "$enable
systemctl --system daemon-reload
deb-systemd-invoke try-restart $u
systemctl --quiet is-enabled $t
deb-systemd-invoke start $t" "enrol the host \\(see /usr/share/doc/trel-ssh/README\\.Debian\\)" postinst configure ""
run_script install-with-identity "systemd identity" "$enable
systemctl --system daemon-reload
deb-systemd-invoke start $u
systemctl --quiet is-enabled $t
deb-systemd-invoke start $t" "" postinst configure ""
# An upgrade, and a reinstall from the config-files state alike, restarts:
# deb-systemd-invoke then starts an enabled daemon that was stopped.
run_script upgrade "systemd identity" "$enable
systemctl --system daemon-reload
deb-systemd-invoke restart $u
systemctl --quiet is-enabled $t
deb-systemd-invoke restart $t" "" postinst configure 0.25.1
run_script upgrade-disabled "disabled" "deb-systemd-helper unmask $u
deb-systemd-helper --quiet was-enabled $u
deb-systemd-helper update-state $u
deb-systemd-helper debian-installed $t
deb-systemd-helper update-state $t" "" postinst configure 0.25.1
run_script remove "systemd" "deb-systemd-invoke stop $t $u" "" prerm remove
run_script remove-no-systemd "" "" "" prerm remove
run_script prerm-upgrade "systemd" "" "" prerm upgrade "$version"
run_script postrm-remove "systemd acl" "systemctl --system daemon-reload
deb-systemd-helper mask $u $t" "" postrm remove
run_script purge "acl" "deb-systemd-helper purge $u $t
deb-systemd-helper unmask $u $t" "/etc/trel-ssh-acl\.json is kept" postrm purge
# Purge while a PAM file still includes the conffile dpkg just removed: it is
# written back, whatever form the include takes.
n=0
for pam_line in "@include trel-ssh" "session include trel-ssh" "session substack /etc/pam.d/trel-ssh" \
                "  @include   trel-ssh  # reports"; do
  n=$((n + 1))
  run_script "purge-included-$n" "pam-include" "deb-systemd-helper purge $u $t
deb-systemd-helper unmask $u $t" "/etc/pam\.d/sshd includes trel-ssh: /etc/pam\.d/trel-ssh is kept" postrm purge
done
# Names that only begin like it are not includes of it.
pam_line="@include trel-ssh-other"
run_script purge-not-included "pam-other" "deb-systemd-helper purge $u $t
deb-systemd-helper unmask $u $t" "" postrm purge

# The package as a host runs it: the PAM line through pamtester, register
# and status without TRELPATH, the unit through systemd-analyze.
host_checks "$root" "$build/tools/regserver/trel-regserver" "$unit_dir"
lifecycle_checks "$deb" "$build/tools/regserver/trel-regserver" "$unit_dir"
nss_lifecycle_checks "$nssdeb" "$build/src/programs/trel-ssh-metadata/trel-ssh-metadata" \
  "$build/tools/regserver/trel-regserver" "$deb"

# lintian: nothing to say beyond its notice about running as root.
if command -v lintian >/dev/null; then
  for pair in "$deb $ddeb" "$nssdeb $nssddeb"; do
    # shellcheck disable=SC2086
    lint=$(lintian $pair 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
    expect_eq "lintian $pair" "" "$lint"
  done
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi

finish
