# Sourced by the tests of the scripts: an ordinary user to run a script as,
# as the README's steps have one do. Run as root, the tests take the identity
# of nobody, whom every Debian root has, where no other user need exist; run
# by an ordinary user, they stay that user.
#
#   user_uid, user_gid, user_name  that user
#   as_user HOME COMMAND...        runs COMMAND as that user, HOME its home
if [[ $(id -u) == 0 ]]; then
  user_uid=$(id -u nobody) user_gid=$(id -g nobody)
  as_user() {
    local home=$1
    shift
    HOME=$home setpriv --reuid="$user_uid" --regid="$user_gid" --clear-groups -- "$@"
  }
else
  user_uid=$(id -u) user_gid=$(id -g)
  as_user() {
    local home=$1
    shift
    HOME=$home "$@"
  }
fi
user_name=$(id -un "$user_uid" 2>/dev/null || echo "$user_uid")
