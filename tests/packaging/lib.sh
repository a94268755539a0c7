# Shared helpers of the packaging checks: every failed expectation is
# reported and counted, and the script's status says whether any failed.
set -euo pipefail

failures=0
skipped=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# skip WHAT: a check that cannot run here; the script then ends with status
# 77 (ctest's SKIP_RETURN_CODE) unless something failed.
skip() {
  echo "SKIP: $*" >&2
  skipped+=("$*")
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"$'\n'"  expected: $2"$'\n'"  actual:   $3"
  fi
}

# expect_mode MODE PATH: PATH is a regular file with that octal mode.
expect_mode() {
  if [ ! -f "$2" ] || [ -L "$2" ]; then
    fail "$2 is not a regular file"
    return
  fi
  expect_eq "mode of $2" "$1" "$(stat -c %a "$2")"
}

# expect_grep PATTERN FILE: some line of FILE matches the extended regex.
expect_grep() {
  if ! grep -Eq -- "$1" "$2"; then
    fail "no line of $2 matches: $1"
  fi
}

# expect_man_page FILE: man formats the page without a warning.
expect_man_page() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
             man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) || fail "man -l $1 failed"
  expect_eq "warnings of man -l $1" "" "$warnings"
}

# Regular files and symbolic links under ROOT, as absolute paths inside it.
list_files() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\.||' | LC_ALL=C sort)
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/trel-packaging.XXXXXX")
# Scripts that start a process register a function to stop it here.
cleanup_hooks=()
trap 'for hook in "${cleanup_hooks[@]}"; do "$hook"; done; rm -rf "$tmp"' EXIT

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  if [ "${#skipped[@]}" -ne 0 ]; then
    echo "all checks that ran passed; skipped: ${skipped[*]}"
    exit 77
  fi
  echo "all checks passed"
}

# overlay_root_script H: the first lines of a script that unshare -m runs:
# $H/merged becomes / overlaid with $H/upper (every write lands there, never
# on this machine's /), with /proc, a /dev of its own holding null, zero,
# random and urandom, and a /run of its own (what a daemon of this machine
# left there is not the host's). The script then has m (the root) and o
# ($H/out, for its results).
overlay_root_script() {
  cat <<PRELUDE
set -u
m="$1/merged"
o="$1/out"
mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "\$m" || exit 90
mount --bind /proc "\$m/proc" || exit 91
mount -t tmpfs -o mode=755 tmpfs "\$m/dev" || exit 92
mount -t tmpfs -o mode=755 tmpfs "\$m/run" || exit 93
for d in null zero random urandom; do : >"\$m/dev/\$d"; mount --bind "/dev/\$d" "\$m/dev/\$d"; done
PRELUDE
}
