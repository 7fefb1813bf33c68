# shellcheck shell=bash
# vm/own-root/make.bash -- sourced by vm/guest: the making of the guest's own root,
# for hosts whose programs are not x86-64 (or LAB_GUEST_ROOT=own).
#
# Such a host's root holds no x86 program for the guest to borrow: the guest
# boots a root of its own, Debian's amd64 packages that ./lab lists (`./lab
# packages`, or LAB_GUEST_PACKAGES), i386 ones among them, with Debian's
# essential ones, as a read-only squashfs. own_root makes sure that it is
# there and whole (made again where it is not), and sets kernel (its
# folder) for vm/guest.
# $cache/root-RELEASE-HASH/ holds it with the kernel of the same release, its
# modules, busybox and the initramfs; HASH names the list, so a new list makes
# a new root of that release, and each release keeps its own.
#
# The release is Debian 13 (trixie) whatever the host runs; LAB_GUEST_RELEASE
# names another by its codename. The packages come from the Debian archive
# that the host's apt sources name, that release in place of the host's (its
# updates and security suites too), or from LAB_GUEST_MIRROR; their
# signatures are checked against Debian's keyring package.
#
# No x86 code runs on the host while it is made. apt, on a configuration of
# its own, downloads everything here, and the host unpacks each package as
# it comes in (dpkg-deb and tar, as root or under fakeroot), where dpkg
# would, and enters it in dpkg's database as dpkg --unpack does:
# "unpacked". What runs code of the packages is left to dpkg in a guest
# booted from the ext4 image of that root: it unpacks the packages with a
# preinst (and the few that only dpkg unpacks right), then dpkg --configure
# -a runs the maintainer scripts and triggers. The guest writes the result
# as a tar stream to a second disk; the host packs that into the squashfs.
# The guest has no network: all it needs is on its disks. It is made under
# the cache's lock (prepare), and an interrupted or failed run leaves
# nothing half-made.
#
# A host without apt and dpkg hands the whole making to a guest that has
# them (vm/own-root/bootstrap.bash). There the same steps run "here" (making_here,
# vm/guest --make-here): apt downloads, the packages are unpacked and
# entered as above, dpkg --configure -a runs in a chroot of the root, and
# tar2sqfs packs it.
#
# Takes from vm/guest and vm/cold/kernel.bash: cache, here, top, say, die, making,
# unpack_kernel, make_initrd, initrd_in, initrd_packer; from vm/own-root/debs.bash, how each package
# is unpacked (unpacking, filtered, entered, in_guest, plain_deb) and set up
# (configure_script); from vm/own-root/file.bash, root_kept, keep_root and
# why_not (a root is kept whole, with its sums). Gives own_root, which sets kernel
# to the folder that holds the root (root.squashfs), its kernel, modules and
# initramfs, and busybox; release, the root's Debian release; and root_name
# and own_root_name, the names of roots' folders; host_needs.
: "${cache:?}" "${here:?}" "${top:?}"

root_recipe=3 # count up when the root is made otherwise
release=${LAB_GUEST_RELEASE:-trixie}

own_root() {
  local list=()
  [[ $release =~ ^[a-z]+$ ]] ||
    die "LAB_GUEST_RELEASE is the codename of a Debian release (trixie, bookworm, ...), not '$release'"
  mapfile -t list < <(root_packages)
  ((${#list[@]})) || die "./lab packages failed"
  kernel=$cache/$(root_name "$release" "${list[@]}")
  root_kept "$kernel" && return 0
  # shellcheck disable=SC2154 # (vm/own-root/file.bash)
  [[ ! -e $kernel ]] || say "the guest's own root in $kernel is not whole ($why_not): it is made again"
  rm -rf -- "$kernel"
  make_root "${list[@]}"
}

# root_name RELEASE PACKAGE...: the name of the folder of a root of RELEASE
# made of these packages, the same wherever it is made
root_name() {
  printf 'root-%s-%s\n' "$1" "$(printf '%s\n' "recipe $root_recipe" "${@:2}" | sha256sum | cut -c 1-16)"
}

# own_root_name RELEASE: the name of this checkout's root of RELEASE
own_root_name() {
  local list=()
  mapfile -t list < <(root_packages)
  root_name "$1" "${list[@]}"
}

# host_needs: what the own root needs of this host beyond ./lab setup's
# list, a command a line: the packer of the initramfs (made again whenever
# vm/cold/init changes), and gpgv where the root is still to be made (it checks
# what Debian's archive sends)
host_needs() {
  local packer=()
  read -r -a packer < <(initrd_packer)
  echo "${packer[0]}"
  [[ -f $cache/$(own_root_name "$release")/root.squashfs ]] || echo gpgv
}

# root_packages: the root's packages, a line each: lab's list, busybox for
# the initramfs, and usr-is-merged (which keeps apt from choosing usrmerge)
root_packages() {
  local list=() lab
  if [[ -n ${LAB_GUEST_PACKAGES+set} ]]; then
    read -r -a list <<<"$LAB_GUEST_PACKAGES"
  else
    lab=$("$top/lab" packages) || return 0
    mapfile -t list <<<"$lab"
  fi
  printf '%s\n' "${list[@]}" busybox-static usr-is-merged | sort -u
}

making_log="" child="" making_here="" root_apt=()

free_mb() { df -Pm "$cache" | awk 'NR == 2 { print $4 }'; }

# making_failed WHAT: end, with the cause: a full disk, or what the log says
making_failed() {
  local free why=""
  free=$(free_mb)
  if ((free < 100)); then
    die "the guest's root was not made: $1 failed, the disk is full ($free MB free in $cache)"
  fi
  if [[ -n $making_log ]]; then
    why=$(grep -a -m 1 -E '^(E: |W: Failed|dpkg: error|tar: |mke2fs: |lab: )' "$making_log") || true
  fi
  [[ -n $why ]] || why=$(tail -n 1 "$making_log" 2>/dev/null)
  # (in the guest that makes it, the log's end on its console as well)
  [[ -z $making_here ]] || tail -n 40 "$making_log" >&2
  die "the guest's root was not made: $1 failed${why:+ ($why)}"
}

# shellcheck disable=SC2317 # called from the traps
making_stopped() { # SIGNAL CODE
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  wait
  say "stopped by $1: the guest's root was not made (the next ./lab setup starts over)"
  exit "$2"
}

# making_folder: the making's folder in the cache (making, its log
# making_log); from here, a signal stops the making in one line
making_folder() {
  trap 'making_stopped SIGINT 130' INT
  trap 'making_stopped SIGTERM 143' TERM
  trap 'making_stopped SIGHUP 129' HUP
  trap 'making_stopped SIGQUIT 131' QUIT
  making=$(mktemp -d "$cache/.making-own.XXXXXX")
  making_log=$making/log
}

# The root runs commands and is not read: no manuals, documents or
# translations, but each package's copyright file. dpkg's path filters say
# it, for dpkg in the guest (dpkg.cfg) and for the host (filtered).
root_filters=(path-exclude=/usr/share/doc/\* path-exclude=/usr/share/man/\*
  path-exclude=/usr/share/info/\* path-exclude=/usr/share/locale/\*
  path-include=/usr/share/doc/\*/copyright)

# make_root PACKAGE...: the root of these packages, made here with the
# host's apt, or where the host has no Debian package tools, in a guest that
# has them (vm/own-root/bootstrap.bash). Its steps share the locals declared here.
make_root() {
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    make_root_in_guest "$@"
    return
  fi
  local started=$SECONDS final=$kernel root made unpacked archives as_root=() owned=() base=()
  local total guest=()
  making_begins
  [[ -n $making_here ]] || say "making the guest's own root from Debian's amd64 packages of $release (once; 5 to 10 minutes and 6 GB while made, 600 MB kept)"
  fetch_packages "$@"
  root_kernel
  enter_packages
  if [[ -n $making_here ]]; then configure_here; else configure_in_guest; fi
  say "packing the root into a squashfs"
  # zstd's level 6: ten times as fast as its default, for a tenth more room
  if [[ -n $making_here ]]; then
    # (tar2sqfs stops at the archive's end: the rest, tar's padding, is read
    # and dropped, so that tar ends as it should, not of SIGPIPE)
    tar -C "$root" --numeric-owner -b 2048 -cf - . 2>>"$making_log" |
      { tar2sqfs -q -c zstd -X level=6 -j "$(nproc)" "$made/root.squashfs" 2>>"$making_log"
        set -- "$?"; cat >/dev/null; return "$1"; }
  else
    tar2sqfs -q -c zstd -X level=6 -j "$(nproc)" "$made/root.squashfs" <"$making/tar.img" 2>>"$making_log"
  fi || making_failed "packing the root"
  rm -rf "$root" "$making/tar.img"
  root_made
}

# making_begins: what the making needs is here; its folder (making), and the
# traps that remove it
making_begins() {
  local free p need=6000
  [[ -z $making_here ]] || need=3000 # (no disk image: the root itself, and its squashfs)
  for p in ar:binutils mke2fs:e2fsprogs tar2sqfs:squashfs-tools-ng; do
    [[ -n $making_here && ${p%:*} != tar2sqfs ]] && continue
    command -v "${p%:*}" >/dev/null || die "${p#*:} is not installed: run ./lab setup"
  done
  free=$(free_mb)
  ((free >= need)) ||
    die "the guest's root needs $((need / 1000)) GB free in $cache while it is made, and $free MB are free"
  making_folder
  root=$making/root made=$making/made unpacked=$making/unpacked
  archives=$root/var/cache/apt/archives
  mkdir -p "$made" "$unpacked"
  # The files keep their owners where the host's user is not root: fakeroot
  # notes them as tar sets them, and mke2fs reads them back.
  if (($(id -u) != 0)); then
    command -v fakeroot >/dev/null || die "fakeroot is not installed: run ./lab setup"
    as_root=(fakeroot -s "$making/owners" --) owned=(fakeroot -i "$making/owners" --)
  fi
  root_apt_for "$root"
}

# fetch_packages PACKAGE...: the packages' lists, then the packages, each
# unpacked into the root as apt brings it in (base: the essential ones,
# total: how many)
fetch_packages() {
  say "asking Debian's archive for the package lists of $release"
  apt-get "${root_apt[@]}" --error-on=any update >"$making_log" 2>&1 || making_failed "apt-get update"
  local essential='?and(?essential,?architecture(amd64))' d
  mapfile -t base < <(apt-get "${root_apt[@]}" -s install "$essential" usr-is-merged 2>>"$making_log" |
    sed -n 's/^Inst \([^ ]*\) .*/\1/p')
  ((${#base[@]})) || making_failed "asking for Debian's essential packages"
  for d in bin sbin lib lib32 lib64 libx32; do
    mkdir -p "$root/usr/$d"
    ln -s "usr/$d" "$root/$d"
  done
  mkdir -p "$root/etc/dpkg/dpkg.cfg.d"
  printf '%s\n' "${root_filters[@]}" >"$root/etc/dpkg/dpkg.cfg.d/lab-excludes"
  # Each package is unpacked here as apt brings it in, while it brings the
  # next; the functions travel in the command (fakeroot's shell would drop
  # them from the environment).
  # shellcheck disable=SC2016 # for that shell to expand
  "${as_root[@]}" bash -c "$(declare -f unpacking unpack_deb escape entered filtered)"'
    set -o pipefail; unpacking "$@" && filtered "$3" "${@:5}"' - \
    "$archives" "$making/fetched" "$root" "$unpacked" "${root_filters[@]}" 2>>"$making_log" &
  child=$!
  # apt's own lines on what it fetches, less its lists of packages
  apt-get "${root_apt[@]}" -y --download-only install "$essential" "$@" 2>>"$making_log" |
    { grep --line-buffered -E '^(Need to get|Fetched) ' >&2 || true; }
  ((PIPESTATUS[0] == 0)) || making_failed "downloading the packages"
  : >"$making/fetched"
  say "unpacking the packages, as dpkg --unpack would, running none of their code"
  wait "$child" || making_failed "unpacking the packages"
  child=""
  total=$(find "$archives" -maxdepth 1 -name '*.deb' | wc -l)
}

# root_kernel: the kernel of the root's release, its modules, busybox and
# the initramfs, in made
root_kernel() {
  local version
  version=$(apt-cache "${root_apt[@]}" depends linux-image-amd64 2>>"$making_log" |
    sed -n 's/^ *Depends: linux-image-\([^ ]*-amd64\)$/\1/p' | head -n 1)
  [[ -n $version ]] || making_failed "finding the kernel package"
  (cd "$making" && apt-get "${root_apt[@]}" download "linux-image-$version" >>"$making_log" 2>&1) ||
    making_failed "downloading the kernel"
  unpack_kernel "$making"/linux-image-*.deb "$made"
  dpkg-deb --fsys-tarfile "$archives"/busybox-static_*_amd64.deb |
    tar -x -O --wildcards '*bin/busybox' >"$made/busybox" || making_failed "unpacking busybox"
  chmod +x "$made/busybox"
  make_initrd "$making" "$made" "$made/busybox"
}

# enter_packages: dpkg unpacks the packages that need it (in_guest), the
# essential ones first as apt orders them, the others after (guest: their
# files' names); the others go into dpkg's database as the host prepared
# them (entered). Then the script that sets them all up, /lab-configure.
enter_packages() {
  local first=() essentials=() entries=() infos=() debs=() gone=() deb name arch multi p
  mapfile -t guest < <(in_guest "$unpacked")
  local -A by_guest=()
  for deb in "${guest[@]}"; do by_guest[$deb]=1; done
  for name in "${base[@]}"; do
    for deb in "$archives/${name}"_*_amd64.deb "$archives/${name}"_*_all.deb; do
      [[ -e $deb ]] || continue
      [[ -z ${by_guest[${deb##*/}]:-} ]] || first+=("${deb##*/}")
      read -r name arch multi <"$unpacked/${deb##*/}/about" # as dpkg names it
      if [[ $multi == same ]]; then essentials+=("$name:$arch"); else essentials+=("$name"); fi
    done
  done
  : >"$root/lab-first"
  ((${#first[@]} == 0)) || printf '%s\n' "${first[@]}" >"$root/lab-first"
  printf '%s\n' "${essentials[@]}" >"$root/lab-essential"
  for deb in "$unpacked"/*; do
    [[ -n ${by_guest[${deb##*/}]:-} ]] && continue
    debs+=("$deb") entries+=("$deb/entry") infos+=("$deb"/info/*) gone+=("$archives/${deb##*/}")
  done
  rm -f -- "${gone[@]}"
  printf '1\n' >"$root/var/lib/dpkg/info/format"
  { cat /dev/null "${entries[@]}" >"$root/var/lib/dpkg/status" &&
    { ((${#infos[@]} == 0)) || mv -t "$root/var/lib/dpkg/info" "${infos[@]}"; } &&
    info_files "$root/var/lib/dpkg/info" "${debs[@]}"; } || making_failed "filling dpkg's database"
  # what dpkg in the guest unpacks, no longer compressed: the host is faster
  # at it (not where the making runs in a guest itself)
  local pids=()
  [[ -n $making_here ]] || for deb in "${guest[@]}"; do
    plain_deb "$archives/$deb" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || making_failed "decompressing the packages"; done
  configure_script >"$root/lab-configure"
  rm -rf "$archives/partial" # apt's, here: the apt package has one of its own
}

# configure_in_guest: the root set up by dpkg in a guest booted from its ext4
# image, which writes it as a tar stream onto a second disk (tar.img)
configure_in_guest() {
  echo 'tar -C / --one-file-system --numeric-owner --exclude=./lost+found -b 2048 -cf /dev/vdb .' \
    >>"$root/lab-configure"
  # no journal: a guest that fails leaves an image that is thrown away
  "${owned[@]}" mke2fs -q -t ext4 -O ^has_journal -d "$root" -E root_owner=0:0 "$making/root.img" 12G \
    >>"$making_log" 2>&1 || making_failed "making the disk image"
  # (only now: under fakeroot, a file made in the room of one removed
  # before would take on its owner and kind)
  rm -rf "$root" "$unpacked"
  truncate -s 8G "$making/tar.img"
  say "setting up the $total packages inside a guest, ${#guest[@]} of them unpacked there (most of the time goes here)"
  setsid "$here/guest" --making "$making" bash /lab-configure </dev/null >"$making/dpkg" 2>>"$making_log" &
  follow_dpkg $! || making_failed "setting up the packages in the guest"
  rm -f "$making/root.img"
}

# configure_here: the root set up by dpkg in the root itself (a chroot),
# where the making runs in a guest of its own
configure_here() {
  local d
  rm -rf "$unpacked"
  for d in proc sys dev; do mkdir -p "$root/$d"; done
  if ! { mount -t proc proc "$root/proc" && mount -t sysfs sysfs "$root/sys" &&
    mount --bind /dev "$root/dev"; }; then
    making_failed "mounting /proc, /sys and /dev in the root"
  fi
  say "setting up the $total packages, ${#guest[@]} of them unpacked by dpkg (most of the time goes here)"
  chroot "$root" /usr/bin/env -i bash /lab-configure </dev/null >"$making/dpkg" 2>>"$making_log" &
  local status=0
  follow_dpkg $! || status=$?
  # (unmounted first, whatever happened: the making's folder goes whole)
  umount "$root/dev" "$root/sys" "$root/proc" || status=1
  ((status == 0)) || making_failed "setting up the packages"
}

# follow_dpkg PID: a line at each tenth of dpkg's work, until PID (what
# runs /lab-configure) has ended; false where it failed (dpkg's errors go to
# the log)
follow_dpkg() {
  local shown=0 got set_up status=0 steps=$((${#guest[@]} + total))
  child=$1
  while kill -0 "$child" 2>/dev/null; do
    sleep 1
    got=$(grep -c '^Unpacking ' "$making/dpkg") || true
    set_up=$(grep -c '^Setting up ' "$making/dpkg") || true
    if (((got + set_up) * 10 / steps > shown)); then
      shown=$(((got + set_up) * 10 / steps))
      say "unpacked $got of ${#guest[@]} and set up $set_up of $total packages"
    fi
  done
  wait "$child" || status=$?
  child=""
  ((status == 0)) && return
  grep -a -E '^(dpkg: error|E: |lab: )' "$making/dpkg" >>"$making_log"
  tail -n 20 "$making/dpkg" >>"$making_log"
  return 1
}

# root_made: the made root in its place, whole (keep_root); this release's
# roots of other lists go, and those named as before releases
root_made() {
  local old took=$((SECONDS - started))
  kernel=$final
  keep_root "$made" "$kernel"
  rm -rf "$making"
  making=""
  for old in "$cache"/root-*; do
    case ${old#"$cache"/root-} in
      "$release"-* | ????????????????) [[ $old == "$kernel" ]] || rm -rf -- "$old" ;;
    esac
  done
  trap - INT TERM HUP QUIT
  # (the host's line says so, where the making runs in a guest)
  [[ -n $making_here ]] ||
    say "the guest's root is made: $total packages, $(du -sm "$kernel" | cut -f 1) MB, in $((took / 60)) min $((took % 60)) s"
}
