#!/usr/bin/env bash
# `cmake --install` with DESTDIR, for the default prefix and another one: the
# PAM profile lands in usr/share/pam-configs, the old include in etc/pam.d and
# the units in systemd's unit directory whatever the prefix, and the profile
# and the units name the programs where this install put them.
#
# usage: install_test.sh CMAKE BUILD_DIR UNIT_DIR
cmake_cmd=$1 build=$2 unit_dir=$3
source "$(dirname "$0")/lib.sh"

case "$unit_dir" in
  /lib/systemd/system|/usr/lib/systemd/system) ;;
  *) fail "unit directory $unit_dir is not one systemd reads" ;;
esac

# The module goes to the multiarch library directory under the prefix.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

for prefix in /usr/local /opt/trel-ssh; do
  root="$tmp/root$(echo "$prefix" | tr / _)"
  if ! DESTDIR="$root" "$cmake_cmd" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "cmake --install --prefix $prefix failed"
    continue
  fi

  expected="/etc/logrotate.d/trel-ssh
/etc/pam.d/trel-ssh
/etc/sudoers.d/trel-ssh
$prefix/bin/trel-ssh-ctl
$prefix/bin/trel-ssh-metadata
$prefix/lib/$multiarch/libnss_trel.so.2
$prefix/share/doc/libnss-trel/README.Debian
$prefix/share/doc/libnss-trel/changelog.gz
$prefix/share/doc/libnss-trel/copyright
$prefix/share/doc/trel-ssh/README.Debian
$prefix/share/doc/trel-ssh/changelog.gz
$prefix/share/doc/trel-ssh/copyright
$prefix/share/doc/trel-ssh/examples/defaults.json
$prefix/share/doc/trel-ssh/examples/identity.json
$prefix/share/doc/trel-ssh/examples/trel-ssh.conf
$prefix/share/man/man8/trel-ssh-ctl.8.gz
$prefix/share/man/man8/trel-ssh-metadata.8.gz
$unit_dir/trel-ssh-metadata.service
$unit_dir/trel-ssh-renew.service
$unit_dir/trel-ssh-renew.timer
/usr/share/pam-configs/trel-ssh"
  expect_eq "files installed with prefix $prefix" \
    "$(echo "$expected" | LC_ALL=C sort)" "$(list_files "$root")"

  expect_mode 644 "$root/etc/pam.d/trel-ssh"
  expect_mode 440 "$root/etc/sudoers.d/trel-ssh"
  expect_mode 644 "$root/etc/logrotate.d/trel-ssh"
  expect_mode 644 "$root$unit_dir/trel-ssh-metadata.service"
  expect_mode 755 "$root$prefix/bin/trel-ssh-ctl"
  expect_mode 755 "$root$prefix/bin/trel-ssh-metadata"

  expect_grep "^[[:space:]]+optional[[:space:]]+pam_exec\.so quiet $prefix/bin/trel-ssh-ctl session$" \
    "$root/usr/share/pam-configs/trel-ssh"
  expect_grep "^ExecStart=$prefix/bin/trel-ssh-ctl renew --if-needed --unless-daemon-renews$" \
    "$root$unit_dir/trel-ssh-renew.service"
  expect_grep "^ExecStart=$prefix/bin/trel-ssh-metadata --sync-file /etc/trel-ssh-acl\.json$" \
    "$root$unit_dir/trel-ssh-metadata.service"
  expect_grep '^Documentation=man:trel-ssh-metadata\(8\)$' "$root$unit_dir/trel-ssh-metadata.service"

  for page in trel-ssh-ctl trel-ssh-metadata; do
    expect_man_page "$root$prefix/share/man/man8/$page.8.gz"
  done

  version=$("$root$prefix/bin/trel-ssh-ctl" --version | head -n 1) || fail "installed trel-ssh-ctl --version failed"
  case "$version" in
    trel-ssh-ctl/*) ;;
    *) fail "installed trel-ssh-ctl --version printed: $version" ;;
  esac
done

finish
