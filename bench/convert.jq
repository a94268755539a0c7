# The access data conversion in jq, for comparison: $users and $sudoers are
# the two server answers (slurped), the output is the access data document.
def profile:
  . as $u
  | [($u.user.groups // [])[] | (.posix_groups // [])[] | .name] as $names
  | ([($u.user.emails // [])[] | select(.primary == true) | .email] | first) as $email
  | {name: $u.username,
     posixAccounts: [
       ({primary: true, username: $u.username, uid: $u.uid, gid: $u.gid,
         homeDirectory: (if ($u.home_dir // "") == "" then "/home/\($u.username)" else $u.home_dir end),
         shell: (if ($u.shell // "") == "" then "/bin/bash" else $u.shell end),
         operatingSystemType: ""}
        + (if $email then {email: $email} else {} end)
        + (if ($names | length) > 0 then {groups: $names} else {} end))
     ]};
def managed_groups:
  reduce (.[] | (.user.groups // [])[] | (.posix_groups // [])[] | select(.managed == true)) as $g
    ({}; if has($g.gid | tostring) then . else .[$g.gid | tostring] = $g.name end);
($users[0].posix_users // []) as $u
| ($sudoers[0].posix_users // []) as $s
| (($u + $s) | managed_groups) as $gm
| {loginProfiles: [$u[] | profile],
   sudoers: [$s[] | profile],
   groups: (if ($gm | length) == 0 then null
            else [$gm | to_entries[] | {name: .value, gid: (.key | tonumber)}] | sort_by(.gid) end)}
