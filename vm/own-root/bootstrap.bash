# shellcheck shell=bash
# vm/own-root/bootstrap.bash -- sourced by vm/guest: the guest's own root made on a
# host without Debian's package tools, by Debian's own tools in a guest.
#
# The host fetches Debian's kernel and the tools that a Debian host would
# make the root with, checked against Debian's archive keys (gpgv), and
# packs them into the initramfs of a guest (vm/own-root/bootstrap.py). That guest
# has a network card (qemu's user-mode network: what this host reaches),
# for as long as the root is made and no longer. Its init
# (vm/own-root/bootstrap-init) runs vm/guest --make-here there, which makes the root
# as vm/own-root/make.bash makes it on a Debian host, but that dpkg sets the
# packages up in the root itself; the made root comes back as a root file
# (vm/own-root/file.bash) on a port of its own, and goes into the cache only
# where every file holds the SHA-256 that the guest read of it. An
# interrupted or failed run leaves nothing.
#
# The archive is LAB_GUEST_MIRROR, or the one asked for at a terminal; the
# security suite LAB_GUEST_SECURITY, or Debian's security archive. The
# guest needs memory for the root in a tmpfs: 4 GB at least, up to 6 GB.
#
# Takes from vm/guest, vm/own-root/make.bash and vm/own-root/apt.bash: here, cache,
# kernel (the root's folder, to make), release, say, die, making,
# making_log, making_failed, making_folder, choose_accel, port (vm/cold/qemu.bash),
# archive_keyring; root_file_head, root_file_body, file_root, why_not and
# keep_root (vm/own-root/file.bash). Gives make_root_in_guest.
: "${here:?}" "${cache:?}" "${release:?}" "${kernel?}"

# The tools' guest needs this much memory, in MB, and takes up to the most
# (the root, its packages and its squashfs are in memory while it is made).
making_memory_least=4000 making_memory_most=6000

# make_root_in_guest PACKAGE...: the root of these packages, made in a guest
make_root_in_guest() {
  local started=$SECONDS keyring mirror security memory settings boot
  command -v gpgv >/dev/null || die "gpgv is not installed: it checks what Debian's archive sends (./lab setup)"
  keyring=$(archive_keyring) ||
    die "Debian's archive keys are not here (LAB_GUEST_KEYRING names the file: debian-archive-keyring.gpg from Debian's package of that name)"
  mirror=$(archive_address)
  security=${LAB_GUEST_SECURITY:-http://security.debian.org/debian-security}
  memory=$(awk -v most="$making_memory_most" '/^MemAvailable:/ {
    m = int($2 / 1024) - 1000; print m < most ? m : most }' /proc/meminfo)
  ((memory >= making_memory_least)) ||
    die "the guest that makes the root needs $((making_memory_least + 1000)) MB of free memory, and this host has $((memory + 1000)) MB"
  making_folder
  say "making the guest's own root from Debian's amd64 packages of $release, with Debian's own tools in a guest (this host has none; once: about 10 minutes under emulation, $((memory / 1000)) GB of memory while made, 600 MB kept)"
  settings=$making/settings
  local proxy=${http_proxy:-} list="$*"
  proxy=${proxy/\/\/localhost/\/\/10.0.2.2} proxy=${proxy/\/\/127.0.0.1/\/\/10.0.2.2} # (the host, seen from the guest)
  printf 'export %s\n' "LAB_GUEST_MIRROR=${mirror@Q}" "LAB_GUEST_SECURITY=${security@Q}" \
    "LAB_GUEST_RELEASE=${release@Q}" "LAB_GUEST_PACKAGES=${list@Q}" "http_proxy=${proxy@Q}" \
    LAB_GUEST_KEYRING=/lab/keyring LAB_GUEST_CACHE=/making/cache LAB_GUEST_ROOT=own >"$settings"
  local files=(init="$here/own-root/bootstrap-init" lab/settings="$settings" lab/keyring="$keyring") f
  # vm/guest and the rooms it sources, in their folders
  for f in "$here"/guest "$here"/*/*.bash "$here"/cold/init; do files+=("lab/vm/${f#"$here"/}=$f"); done
  boot=$making/boot
  # shellcheck disable=SC2154 # (vm/warm/warm.bash)
  "$client_python" -I "$here/own-root/bootstrap.py" "$boot" "$keyring" "$release" "$mirror" "$security" "${files[@]}" ||
    { rm -rf "$making"; exit 1; }
  run_making_guest "$memory"
  say "taking the made root into the cache"
  # it came as a root file: whole where every file holds the SHA-256 that
  # the guest read of it
  # shellcheck disable=SC2154 # (vm/own-root/file.bash)
  if ! root_file_head "$making/out.tar" "$making" || [[ $file_root != "${kernel##*/}" ]] ||
    ! root_file_body "$making/out.tar" "$making"; then
    printf '%s\n' "what the guest sent is not whole: $why_not" >"$making/why"
    making_log=$making/why
    making_failed "taking the made root"
  fi
  keep_root "$making/$file_root" "$kernel" "$making/lab-root"
  rm -rf "$making"
  making=""
  trap - INT TERM HUP QUIT
  local took=$((SECONDS - started))
  say "the guest's root is made: $(du -sm "$kernel" | cut -f 1) MB, in $((took / 60)) min $((took % 60)) s"
}

# archive_address: the Debian archive that the root comes from:
# LAB_GUEST_MIRROR, or at a terminal the answer to one line
archive_address() {
  local answer=${LAB_GUEST_MIRROR:-}
  if [[ -z $answer && -t 0 && -t 2 ]]; then
    printf 'lab: which Debian archive should the guest'"'"'s root come from? [http://deb.debian.org/debian] ' >&2
    read -r answer || true
    answer=${answer:-http://deb.debian.org/debian}
  fi
  [[ -n $answer ]] ||
    die "the guest's root was not made: no Debian archive is named (LAB_GUEST_MIRROR names one, e.g. http://deb.debian.org/debian)"
  [[ $answer =~ ^https?://[^[:space:]]+$ ]] || die "LAB_GUEST_MIRROR is an http:// or https:// address, not '$answer'"
  printf '%s\n' "${answer%/}"
}

# run_making_guest MEMORY: the guest that makes the root, booted from what
# bootstrap.py made in $boot, with MEMORY MB, two processors; its lines as
# they come, until it has written the root (out.tar) and said so. Under
# emulation with two processors, the kernel may stop, rarely, at a patch of
# its own code that the other processor ran past (vm/guest's read_settings):
# then once more.
run_making_guest() {
  local accel cpu=max args try
  choose_accel
  [[ $accel == tcg ]] || cpu=host
  args=(-nodefaults -no-user-config -display none -no-reboot -machine pc -accel "$accel"
    -cpu "$cpu" -smp 2 -m "$1" -bios /usr/share/qemu/qboot.rom
    -kernel "$boot/vmlinuz" -initrd "$boot/initrd"
    -append "console=ttyS1 quiet cryptomgr.notests acpi=noirq mitigations=off panic=-1"
    -serial null -serial "file:$making/console" -device "virtio-serial-pci,ioeventfd=off")
  port out "file,path=$making/out.tar"
  args+=(-netdev "user,id=net,ipv6=off" -device "virtio-net-pci,netdev=net")
  for try in 1 2; do
    : >"$making/console"
    qemu-system-x86_64 "${args[@]}" </dev/null >>"$making_log" 2>&1 &
    child=$!
    # its own lines, and the last one, which says how it ended
    tail -n +1 -s 0.2 --pid="$child" -f "$making/console" |
      sed -u -n 's/\r$//; /^lab: /p; /^\(Need to get\|Fetched\) /p' >&2
    wait "$child" || making_failed "the guest that makes the root"
    child=""
    grep -a -q '^lab-made: 0' "$making/console" && return
    # it said why, in the last line passed on
    grep -a -q '^lab-made: ' "$making/console" && exit 1
    if ((try == 2)) || ! grep -a -q 'Oops: int3' "$making/console"; then break; fi
    say "the guest's kernel stopped at a patch of its own code (a rare fault of emulation): once more"
  done
  # it ended before it could say
  { grep -a -m 1 -i -E 'panic|fail|error|unable|unknown' "$making/console" ||
    tail -n 1 "$making/console"; } | tr -d '\r' >"$making/why"
  making_log=$making/why
  making_failed "the guest that makes the root"
}
