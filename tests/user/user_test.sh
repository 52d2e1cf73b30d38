#!/usr/bin/env bash
# The README's steps as an ordinary user takes them: scripts/setup run as
# root (sudo scripts/setup) or by that user, then scripts/test by that user.
# One case per call:
#
#   user_test.sh CASE REPO TREE WORK
#
#   setup.*   scripts/setup in a checkout of stand-ins (see setup_cases): who
#             owns the trees it leaves, whether it ended as it should
#   skips     scripts/test on a suite of stand-in tests, some of which skip
#             themselves: it passes, and says how many skipped and why
#   rootonly  the tests that need root, run by an ordinary user: each ends as
#             skipped and says why
#
# Cases that need root to take another user's identity skip without it.
set -uo pipefail
case=$1 repo=$2 tree=$3 work=$4
. "$repo/tests/support/script_case.sh"
rm -rf "$work"
mkdir -p "$work"

# Each setup case: who runs it (root or the user), the user sudo names (or -),
# who owns the checkout, who must own the trees after, and how it ends.
#   failedbuild: the i686 tree's build fails part of the way.
setup_cases=(
  "sudo        root user user user 0"
  "su          root -    user user 0"
  "rootclone   root -    root root 0"
  "byuser      user -    user user 0"
  "failedbuild root user user user 1"
)

# A checkout of scripts/setup at $work/repo, with stand-ins on PATH for what
# it calls: every package installed, "localhost" resolving, and a cmake that
# makes each tree's files as the build would (the i686 one's build fails
# where KT_FAIL_BUILD is set). The 64-bit-only path: no i386 look-up.
setup_checkout() {
  local fake=$work/repo bin=$work/bin
  mkdir -p "$fake/scripts/lib" "$bin"
  cp "$repo/scripts/setup" "$fake/scripts/"
  cp "$repo/scripts/lib/"*.sh "$fake/scripts/lib/"
  cat >"$bin/dpkg" <<'EOF'
#!/bin/sh
case "$1" in
  --print-foreign-architectures) echo i386 ;;
  --print-architecture) echo amd64 ;;
  *) echo "dpkg $*: not expected here" >&2; exit 1 ;;
esac
EOF
  printf '#!/bin/sh\nprintf "install ok installed"\n' >"$bin/dpkg-query"
  printf '#!/bin/sh\necho "apt-get $*: not expected here" >&2\nexit 1\n' >"$bin/apt-get"
  printf '#!/bin/sh\necho "127.0.0.1 STREAM localhost"\n' >"$bin/getent"
  cat >"$bin/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ]; then preset=$3; else preset=$2; fi
dir=build
[ "$preset" = x64 ] && dir=build-x64
if [ "$1" = --build ]; then
  mkdir -p "$dir/bin" && : >"$dir/bin/part.obj" || exit 1
  if [ -n "${KT_FAIL_BUILD:-}" ] && [ $dir = build ]; then
    echo "FAILED: the build of $dir" >&2
    exit 1
  fi
  : >"$dir/bin/libkestle.dll"
else
  mkdir -p "$dir/CMakeFiles" && : >"$dir/CMakeCache.txt"
fi
EOF
  chmod +x "$bin"/*
}


# Runs COMMAND as the ordinary user and checks that it skips (77), saying
# that WHAT needs root for REASON.
expect_root_skip() {
  local what=$1 reason=$2 status
  shift 2
  as_user "$@" >"$work/out" 2>&1
  status=$?
  ((status == 77)) || failed "$what ended with status $status, not 77 (skipped)"
  grep -qxF "skipped: needs root: $reason" "$work/out" ||
    failed "$what did not say \"skipped: needs root: $reason\": $(cat "$work/out")"
}
case $case in
  setup.*)
    name=${case#setup.}
    row=""
    for r in "${setup_cases[@]}"; do
      [[ ${r%% *} == "$name" ]] && row=$r
    done
    [[ -n $row ]] || { echo "user_test.sh: no case $case" >&2; exit 2; }
    read -r _ runner sudo_user checkout_owner want_owner want_status <<<"$row"
    [[ $runner == root || $checkout_owner == root ]] && needs_root "scripts/setup run as root"
    setup_checkout
    # What a run as root left in the tree before goes to the owner too.
    mkdir -p "$work/repo/build/run"
    : >"$work/repo/build/run/guest.out"
    [[ $checkout_owner == user ]] && chown -R "$user_uid:$user_gid" "$work/repo"
    [[ $runner == root ]] && chown root:root "$work/repo/build/run/guest.out"
    env=(-u SUDO_UID -u SUDO_GID -u SUDO_USER PATH="$work/bin:$PATH" KESTLE_64BIT_ONLY=1)
    [[ $name == failedbuild ]] && env+=(KT_FAIL_BUILD=1)
    [[ $sudo_user == user ]] && env+=(SUDO_UID="$user_uid" SUDO_GID="$user_gid" SUDO_USER="$user_name")
    if [[ $runner == user ]]; then
      as_user env "${env[@]}" "$work/repo/scripts/setup" >"$work/out" 2>&1
    else
      env "${env[@]}" "$work/repo/scripts/setup" >"$work/out" 2>&1
    fi
    status=$?
    if ((want_status == 0)); then
      ((status == 0)) || failed "scripts/setup ended with status $status"
    else
      ((status != 0)) || failed "scripts/setup ended with status 0 where the build failed"
    fi
    [[ $want_owner == user ]] && want=$user_uid:$user_gid || want=0:0
    for t in build build-x64; do
      [[ -e $work/repo/$t ]] || { ((want_status != 0)) || failed "scripts/setup left no $t/"; continue; }
      others=$(find "$work/repo/$t" ! \( -uid "${want%:*}" -gid "${want#*:}" \) -printf '  %p (%u:%g)\n')
      [[ -z $others ]] || failed "what scripts/setup left in $t/ is not all of uid:gid $want:
$others"
    done
    [[ -e $work/repo/build/bin/part.obj ]] || failed "the build did not run"
    ;;

  skips)
    # A suite of stand-in tests with the presets' names and trees: two skip
    # for one reason, one for another (its last line saying why, as a test
    # of GoogleTest's does), one passes.
    fake=$work/repo
    mkdir -p "$fake/scripts/lib"
    cp "$repo/scripts/test" "$fake/scripts/"
    cp "$repo/scripts/lib/host.sh" "$fake/scripts/lib/"
    cat >"$fake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(standins NONE)
enable_testing()
add_test(NAME ns.start COMMAND sh -c "echo 'skipped: needs root: network namespaces'; exit 77")
add_test(NAME ns.run COMMAND sh -c "echo starting; echo 'skipped: needs root: network namespaces'; exit 77")
add_test(NAME "sound<device>" COMMAND sh -c "echo '[ RUN      ] Sound.Plays'; echo 'the host offers a sound device & plays'; exit 77")
set_tests_properties(ns.start ns.run "sound<device>" PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME plays COMMAND true)
EOF
    cat >"$fake/CMakePresets.json" <<'EOF'
{
  "version": 6,
  "configurePresets": [
    {"name": "default", "generator": "Ninja", "binaryDir": "${sourceDir}/build"},
    {"name": "x64", "inherits": "default", "binaryDir": "${sourceDir}/build-x64"}
  ],
  "testPresets": [
    {"name": "default", "configurePreset": "default"},
    {"name": "x64", "configurePreset": "x64"}
  ]
}
EOF
    (cd "$fake" && cmake --preset x64 >"$work/configure.log" 2>&1) || {
      cat "$work/configure.log"
      failed "the stand-in suite could not be configured"
      finish
    }
    KESTLE_64BIT_ONLY=1 "$fake/scripts/test" >"$work/out" 2>&1
    status=$?
    ((status == 0)) || failed "scripts/test ended with status $status"
    want="scripts/test: x64 suite: 3 tests skipped:
  2: needs root: network namespaces (ns.start, ns.run)
  1: the host offers a sound device & plays (sound<device>)"
    grep -qzF "$want" "$work/out" || failed "scripts/test did not list the skipped tests by their reasons, as:
$want"
    last=$(tail -n 1 "$work/out")
    [[ $last == "scripts/test: i686 suite not run (KESTLE_64BIT_ONLY=1 takes the 64-bit-only path); x64 suite passed, 3 skipped (2: needs root: network namespaces; 1: the host offers a sound device & plays)" ]] ||
      failed "scripts/test's last line is \"$last\""
    ;;

  rootonly)
    # netns makes the network tests' namespaces (their fixtures start it, and
    # every test of them runs in it), run_test.nolocalhost a mount namespace.
    expect_root_skip "netns start" "network namespaces" \
      "$tree/tools/netns" start full "$tree/tests/bin/desktopholder.exe"
    expect_root_skip "netns run" "network namespaces" "$tree/tools/netns" run full "$tree/tests/bin/net_netns_test.exe"
    expect_root_skip run_test.nolocalhost "a mount namespace" \
      bash "$repo/tests/run/run_test.sh" nolocalhost "$repo" "$tree" "$work/home/nolocalhost"
    ;;

  *)
    echo "user_test.sh: no case $case" >&2
    exit 2
    ;;
esac
finish
