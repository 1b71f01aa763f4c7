# Shared by the project's scripts: where things are, and installing what a
# fresh Debian 12 machine lacks. Its arrays are for the scripts that source it.
# shellcheck shell=bash disable=SC2034

KLX74B_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KLX74B_BUILD=${KLX74B_BUILD:-$KLX74B_ROOT/build}

# What building the program and the simulator and running them in the
# sandbox need from Debian (the demo): no more, so that a fresh machine's first
# reading waits for as little as it can.
KLX74B_RUN_PACKAGES=(g++ cmake make util-linux mount)
# What building and testing need from Debian: GoogleTest, the Modbus master
# and the JSON reader the end-to-end tests check against, valgrind, what the
# benchmarks link, the terminal the demo's test types into (tmux) and what
# its failures show (ps), groff for the manual pages' check, strace for the
# one-write check and socat for a bridged line; for --mqtt, libmosquitto's
# header (the library itself is loaded at run time) and the broker and its
# clients the tests run, openssl for their certificates; for --textfile,
# promtool (in prometheus).
# scripts/test-fresh-machine runs scripts/demo and scripts/test on a machine
# with none of them, and fails on any command or test these leave out.
KLX74B_PACKAGES=("${KLX74B_RUN_PACKAGES[@]}" libgtest-dev libgmock-dev mbpoll jq valgrind
                 libbenchmark-dev libmodbus-dev tmux procps groff-base strace socat
                 libmosquitto-dev mosquitto mosquitto-clients openssl prometheus)

# The Debian architectures of the packages: the Pi's 32 and 64 bit systems
# and the PC's, where the simulator and the service tests run.
KLX74B_DEB_ARCHS=(amd64 armhf arm64)
# What making and checking the packages needs (scripts/package), besides each
# foreign architecture's cross compiler and libraries.
KLX74B_PACKAGE_PACKAGES=(build-essential debhelper cmake dpkg-dev git file lintian devscripts
                         groff-base systemd libmosquitto-dev)

# Installs the named Debian packages that are missing: with apt-get as root,
# otherwise names them and stops.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    # A package of another architecture (libc6:armhf) is found only once dpkg
    # has that architecture, and any package only once the lists are fetched.
    local how="" arch
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
      [ "$arch" = "$(dpkg --print-architecture)" ] && continue
      dpkg --print-foreign-architectures | grep -qx "$arch" || how+="dpkg --add-architecture $arch && "
    done
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root with: ${how}apt-get update && apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  # A fresh machine's package lists may be empty or stale.
  # Another install may hold dpkg's lock (scripts run side by side): wait for it.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds into $KLX74B_BUILD (extra cmake arguments pass through).
build_project() {
  cmake -S "$KLX74B_ROOT" -B "$KLX74B_BUILD" "$@" >/dev/null
  cmake --build "$KLX74B_BUILD" -j "$(jobs)"
}
