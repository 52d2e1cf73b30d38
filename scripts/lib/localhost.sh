# Sourced by scripts/setup, from the repository's top: whether "localhost"
# resolves to an IPv4 address the way the build's programs look it up, through
# the C library of their own architecture and its name-service modules.
#
#   localhost_archs         the architectures whose programs run here: the
#                           host's own (64-bit Wine), and i386 (32-bit Wine)
#                           where 32-bit code runs
#   localhost_resolves ARCH succeeds when it resolves for ARCH's programs;
#                           else sets localhost_why to why not
. scripts/lib/host.sh

localhost_archs() {
  local native
  native=$(dpkg --print-architecture)
  echo "$native"
  if [[ -z $kestle_i686_blocked && $native != i386 ]]; then
    echo i386
  fi
}

# getent of the i386 C library, run by the i386 loader: it loads the i386
# modules that 32-bit Wine's look-ups load. libc-bin has one architecture per
# host, so its i386 build is unpacked, not installed, into the build folder,
# of the version of the installed i386 C library.
i386_getent() {
  local dir=build/setup/i386-getent version
  version=$(dpkg-query -W -f='${Version}' libc6:i386 2>/dev/null) || {
    localhost_why="the i386 C library (libc6:i386) is not installed"
    return 1
  }
  if [[ ! -x $dir/usr/bin/getent || $(cat "$dir/version" 2>/dev/null) != "$version" ]]; then
    rm -rf "$dir"
    mkdir -p "$dir" || return 1
    if ! (cd "$dir" && apt-get download "libc-bin:i386=$version" >download.log 2>&1 &&
      dpkg-deb -x libc-bin_*_i386.deb .); then
      localhost_why="cannot fetch libc-bin:i386 $version to look it up as 32-bit programs do: $(tail -n 1 "$dir/download.log")"
      return 1
    fi
    rm -f "$dir"/libc-bin_*_i386.deb
    echo "$version" >"$dir/version"
  fi
  "$dir/usr/bin/getent" "$@"
}

# Where the i386 getent cannot be fetched (the mirror no longer serves the
# installed C library's version): what the i386 look-up would use, read from
# the files. Its own "files" module reads /etc/hosts; "myhostname" answers
# only where its i386 build is installed.
i386_by_files() {
  grep -Eq '^[[:space:]]*127\.[0-9.]+[[:space:]]+([^#]*[[:space:]])?localhost([[:space:]]|$)' /etc/hosts 2>/dev/null &&
    return 0
  dpkg-query -W -f='${Status}' libnss-myhostname:i386 2>/dev/null | grep -q 'install ok installed' &&
    grep -Eq '^hosts:.*[[:space:]]myhostname([[:space:]]|$)' /etc/nsswitch.conf 2>/dev/null
}

localhost_resolves() {
  local arch=$1 status
  localhost_why=""
  if [[ $arch == i386 && $(dpkg --print-architecture) != i386 ]]; then
    i386_getent ahostsv4 localhost >/dev/null
    status=$?
    if ((status != 0)) && [[ $localhost_why == "cannot fetch"* ]]; then
      echo "scripts/setup: $localhost_why; judging from /etc/hosts and /etc/nsswitch.conf instead" >&2
      i386_by_files ||
        { localhost_why="neither /etc/hosts nor an installed i386 myhostname module gives it an IPv4 address"; false; }
    else
      (exit $status)
    fi
  else
    getent ahostsv4 localhost >/dev/null
  fi
  status=$?
  if ((status != 0)) && [[ -z $localhost_why ]]; then
    localhost_why="the $arch C library finds no IPv4 address for it (getent status $status)"
  fi
  return $status
}
