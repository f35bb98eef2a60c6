#!/usr/bin/env bash
# Runs the README's test command (bash scripts/test.sh) on a fresh Debian 12: a minbase
# bookworm made with debootstrap into a folder, the repository's committed HEAD cloned into it,
# everything pinned to two cores. Prints the wall time of each stage (apt, build, tests, fuzz).
#
#   sudo tools/fresh-debian-check.sh [options] [-- ctest arguments]
#     --dir DIR      make the chroot in DIR (default: a new folder under /var/tmp)
#     --keep         leave the chroot in place afterwards (default: removed)
#     --reuse        DIR holds a chroot from an earlier --keep run: skip debootstrap, update
#                    the clone in place and keep its build trees (for iterating, not figures)
#     --cpus LIST    the cores to pin to (default 0,1)
#     --mirror URL   Debian mirror (default: the one this machine's apt uses)
#     --ccache DIR   install ccache in the chroot and keep its cache in DIR (a second run is
#                    faster; the figures of a run with a warm cache are not a fresh build's)
#
# Needs root and debootstrap. The chroot runs in a mount namespace of its own, so /proc, /sys,
# /dev and whatever the tests mount (the network namespaces' /run/netns) go away with it, and
# the folder never holds a mount seen from outside. The machine's DNS settings, /etc/hosts
# entries for localhost and its local CA certificates (a proxy in front of the registries may
# need them) are copied in; nothing else of this machine is.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

dir="" keep=0 reuse=0 cpus=0,1 mirror="" ccache_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --reuse) reuse=1; keep=1; shift ;;
    --cpus) cpus=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --ccache) ccache_dir=$2; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian-check: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null || {
  echo "fresh-debian-check: needs debootstrap (apt-get install debootstrap)" >&2
  exit 2
}

# The mirror this machine's apt uses for bookworm (one-line or deb822 sources).
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' || true)
fi
if [ -z "$mirror" ]; then
  mirror=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian}/debian-security
[ "$security" != "$mirror/debian-security" ] || security=http://deb.debian.org/debian-security

if [ -z "$dir" ]; then dir=$(mktemp -d /var/tmp/velto-fresh-debian.XXXXXX); fi
mkdir -p "$dir"
# The chroot's / must be searchable by everyone (mktemp makes it 0700): the tests run
# PostgreSQL's initdb as its own user.
chmod 0755 "$dir"
dir=$(cd "$dir" && pwd)
log=$dir.log
echo "fresh-debian-check: chroot $dir, mirror $mirror, cores $cpus, log $log"

# Whatever still runs inside the chroot when we stop (a daemon a test left) is ended by its
# pid; then the folder goes, unless it is to be kept.
stop_chroot_processes() {
  local p root
  for p in /proc/[0-9]*; do
    root=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$root" = "$dir" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
}
cleanup() {
  stop_chroot_processes
  if [ "$keep" = 0 ]; then rm -rf --one-file-system "$dir"; fi
}
trap cleanup EXIT

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds
fmt() { printf '%d min %02d s' $(($1 / 60000000)) $((($1 / 1000000) % 60)); }

declare -A took=()
order=()

t0=$(now)
if [ "$reuse" = 1 ] && [ -f "$dir/etc/debian_version" ]; then
  echo "fresh-debian-check: reusing the chroot in $dir"
else
  echo "fresh-debian-check: debootstrap --variant=minbase bookworm"
  # In a mount namespace of its own too: what it mounts in the folder cannot outlive it.
  taskset -c "$cpus" unshare --mount --propagation private \
    debootstrap --variant=minbase bookworm "$dir" "$mirror" >>"$log" 2>&1 || {
    tail -20 "$log"
    exit 1
  }
  # What an installed Debian has and debootstrap leaves out.
  rm -f "$dir/etc/apt/sources.list"
  cat >"$dir/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$dir/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
fi
took[debootstrap]=$(($(now) - t0))
order+=(debootstrap)

# The committed HEAD, as a fresh clone would have it.
src=$dir/root/velto
if [ -d "$src/.git" ]; then
  git -C "$src" fetch -q "$repo" HEAD
  git -C "$src" reset -q --hard FETCH_HEAD
else
  git clone -q --no-hardlinks "$repo" "$src"
  git -C "$src" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"
fi
echo "fresh-debian-check: testing $(git -C "$src" log -1 --format='%h %s')"

launcher=""
if [ -n "$ccache_dir" ]; then
  mkdir -p "$ccache_dir" "$dir/root/.ccache"
  launcher=ccache
fi

# Inside: a private mount namespace, the kernel's file systems, a fresh /run, then the README's
# command as root in a clean environment. Stage lines from scripts/test.sh ("== apt" ...) mark
# where each stage begins.
inside() {
  local d=$1 cc=$2 launcher=$3
  shift 3
  # The root must be a mount point: ip netns exec makes it a slave mount in a namespace.
  mount --bind "$d" "$d"
  mount -t proc proc "$d/proc"
  mount -t sysfs sysfs "$d/sys"
  mount --rbind /dev "$d/dev"
  mount -t tmpfs -o mode=755 tmpfs "$d/run"
  mkdir -p "$d/run/lock"
  if [ -n "$cc" ]; then mount --bind "$cc" "$d/root/.ccache"; fi
  local env=(HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  if [ -n "$launcher" ]; then
    chroot "$d" env "${env[@]}" DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends ccache >/dev/null
    env+=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  exec chroot "$d" env -i "${env[@]}" bash -c 'cd /root/velto && exec bash scripts/test.sh "$@"' \
    test.sh "$@"
}

stage="" stage_t0=0
set +e
{
  taskset -c "$cpus" unshare --mount --propagation private --fork \
    bash -c "$(declare -f inside); inside \"\$@\"" inside "$dir" "$ccache_dir" "$launcher" "$@" 2>&1
  echo "== exit $?"
} | while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  case $line in
    "== exit "*)
      [ -z "$stage" ] || echo "took $stage $(($(now) - stage_t0))"
      echo "rc ${line#== exit }"
      ;;
    "== "*)
      [ -z "$stage" ] || echo "took $stage $(($(now) - stage_t0))"
      stage=${line#== } stage_t0=$(now)
      echo "fresh-debian-check: $stage" >&2
      ;;
    *"tests passed"* | *"tests failed"* | "The following tests FAILED"* | *"***Failed"* | \
      *" Failed "* | *"(Failed)"* | *"(Timeout)"* | *"Error "* | *"error:"*)
      printf '  %s\n' "$line" >&2
      ;;
  esac
done >"$dir.stages"
set -e

rc=1
while read -r kind a b; do
  case $kind in
    took) took[$a]=$b; order+=("$a") ;;
    rc) rc=$a ;;
  esac
done <"$dir.stages"
rm -f "$dir.stages"

echo
echo "fresh-debian-check: wall time per stage on cores $cpus"
for s in "${order[@]}"; do printf '  %-12s %s\n' "$s" "$(fmt "${took[$s]}")"; done
if [ "$rc" = 0 ]; then
  echo "fresh-debian-check: passed"
else
  echo "fresh-debian-check: FAILED (exit $rc); the whole output is in $log"
fi
exit "$rc"
