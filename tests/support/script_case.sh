# Sourced by the tests of the scripts (run_test.sh, user_test.sh), which set
# case and work first: a case's verdict, and an ordinary user to run a script
# as, as the README's steps have one do.
#
#   failed WHAT       counts a failure of the case, saying what
#   finish            ends the case: passed (its folder removed), or failed
#                     with what it ran printed ($work/out)
#   needs_root WHAT   ends the case as skipped (77) without root, saying why
#
# Run as root, the tests take the identity of nobody, whom every Debian root
# has, where no other user need exist; run by an ordinary user, they stay
# that user.
#
#   user_uid, user_gid, user_name  that user
#   as_user COMMAND...             runs COMMAND as that user, its home
#                                  $work/home

failures=0
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
finish() {
  if ((failures)); then
    echo "--- what the case ran printed:"
    cat "$work/out" 2>/dev/null
    exit 1
  fi
  echo "passed: $case"
  # A passed case's folder holds nothing to look at, and a case with trees of
  # its own holds gigabytes of Wine prefixes.
  rm -rf "$work"
  exit 0
}
needs_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: needs root: $1"
    exit 77
  fi
}

if [[ $(id -u) == 0 ]]; then
  user_uid=$(id -u nobody) user_gid=$(id -g nobody)
  as=(setpriv --reuid="$user_uid" --regid="$user_gid" --clear-groups --)
else
  user_uid=$(id -u) user_gid=$(id -g)
  as=()
fi
as_user() {
  mkdir -p "$work/home" && chown "$user_uid:$user_gid" "$work/home" 2>/dev/null
  HOME=$work/home "${as[@]}" "$@"
}
user_name=$(id -un "$user_uid" 2>/dev/null || echo "$user_uid")
