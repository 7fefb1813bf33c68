# shellcheck shell=bash
# vm/own-root/file.bash -- sourced by vm/guest: the guest's own root kept whole,
# in the cache and as one file: for a class, made once (./lab root export
# FILE) and taken by every machine (./lab setup --root FILE) with no network
# from then on; and from the guest that makes it (vm/own-root/bootstrap.bash) to the
# host.
#
# In the cache, the root's folder holds "sums": the SHA-256, the size and
# the name of each of its files. They are written where the root is made or
# taken, and every file is on the disk before the folder takes its name: a
# machine stopped at once (its unwritten pages lost) keeps the root whole or
# not at all. A root whose files have not the sizes that it lists is not
# booted (own_root makes it again; its initramfs, made again where it is
# missing, aside); one whose files have not their sums is not exported.
#
# The file is a tar: first "lab-root", which says what it holds (the line
# "lab guest root 1", the release, the root's folder name) and the SHA-256
# of each of its files; then those files as the cache keeps them (the
# squashfs, the kernel and its modules, busybox, the initramfs). A file is
# taken only where it is whole (every sum holds, nothing more, nothing but
# plain files and folders) and its root is the one that this checkout boots
# (the same name: the same packages and recipe). ./lab root export reads
# the file that it wrote back in the same way before it calls it written.
# Either way a file is written beside its place first, put on the disk,
# and moved there whole: an interrupted or refused run leaves nothing.
#
# Takes from vm/guest, vm/cold/kernel.bash and vm/own-root/make.bash: cache, release,
# say, die, own_root_name and kernel (the root's folder, which prepare has
# made). Gives export_root, import_root, write_root_file, root_file_head,
# root_file_body and file_root, keep_root, root_kept, kept_file, why_not.
: "${cache:?}" "${release:?}" "${kernel?}"

root_file_mark="lab guest root 1"
why_not="" file_release="" file_root=""

# export_root FILE: this checkout's own root (prepare has made it) as FILE,
# read back whole before it takes that name
export_root() {
  local file=$1 work
  [[ -n $file ]] || die "usage: ./lab root export FILE"
  work=$(mktemp -d "$cache/.giving-root.XXXXXX")
  # shellcheck disable=SC2064 # the names, as they are now
  trap "rm -rf -- '$work' '$file.part'" EXIT
  say "writing the guest's own root ($release, $(du -sh "$kernel" | cut -f 1)) to $file"
  if ! { write_root_file "$work" "$file.part" && sync -- "$file.part"; } 2>"$work/why"; then
    die "$file was not written: $(head -n 1 "$work/why")"
  fi
  if ! root_file_proved "$file.part" "$work"; then
    rm -f -- "$file.part"
    if ! (cd "$kernel" && sed -E 's/^([0-9a-f]{64}) [0-9]+ /\1  /' sums | sha256sum --quiet -c - >/dev/null 2>&1); then
      rm -rf -- "$kernel"
      die "$file was not written: the guest's own root in the cache is damaged (its files have not their sums): it is removed; ./lab setup makes it again, or --root FILE takes it"
    fi
    die "$file was not written: read back, it is not whole ($why_not)"
  fi
  mv -f -- "$file.part" "$file"
  sync -- "$(dirname -- "$file")" 2>/dev/null || true # (the name, on the disk too)
  rm -rf -- "$work"
  trap - EXIT
  say "$file: $(du -h "$file" | cut -f 1), SHA-256 $(sha256sum <"$file" | cut -c 1-64)"
}

# write_root_file WORK OUT: the root kept in $kernel as a root file, written
# to OUT (a file, or the port of the guest that made it), as its sums list
# it; WORK holds what that needs
write_root_file() {
  local name=${kernel##*/} from
  from=$(cd "$cache" && pwd -P)
  { printf '%s\n' "$root_file_mark" "release=$release" "name=$name" "sums:"
    sed -E 's/^([0-9a-f]{64}) [0-9]+ /\1  /' "$kernel/sums"; } >"$1/lab-root"
  sed -E "s|^[0-9a-f]{64} [0-9]+ |$name/|" "$kernel/sums" >"$1/files"
  tar -c -f "$2" --owner=0 --group=0 --numeric-owner -C "$1" lab-root \
    -C "$from" --verbatim-files-from -T "$1/files"
}

# import_root FILE: FILE's root into the cache (locked), where it is whole and
# the one that this checkout boots; otherwise one line, and nothing kept
import_root() {
  local file=$1 work
  [[ -f $file && -r $file ]] || die "$file: there is no such file to read"
  work=$(mktemp -d "$cache/.taking-root.XXXXXX")
  # shellcheck disable=SC2064 # the name, as it is now
  trap "rm -rf -- '$work'" EXIT
  root_file_head "$file" "$work" || refused "$file" "$why_not"
  say "taking the guest's own root ($file_release) from $file"
  root_file_body "$file" "$work" || refused "$file" "$why_not"
  keep_root "$work/$file_root" "$cache/$file_root" "$work/lab-root"
  rm -rf -- "$work"
  trap - EXIT
  say "the guest's own root is kept in $cache/$file_root"
  [[ $file_release == "$release" ]] || say "it is Debian's $file_release: LAB_GUEST_RELEASE=$file_release boots it"
}

# refused FILE WHY...: the one line of a file not taken (the trap removes
# what was unpacked)
refused() { die "$1 was not taken: ${*:2}; nothing was kept"; }

# root_file_head FILE WORK: what FILE says of itself (its lab-root, put in
# WORK): file_release and file_root, where it is a root file of this suite
# and holds the root that this checkout boots; otherwise false
root_file_head() {
  local want
  why_not="it is no root file of this suite"
  tar -x -f "$1" -C "$2" --occurrence=1 --no-same-owner lab-root 2>/dev/null || return 1
  [[ $(head -n 1 "$2/lab-root") == "$root_file_mark" ]] || return 1
  file_release=$(sed -n 's/^release=//p' "$2/lab-root")
  file_root=$(sed -n 's/^name=//p' "$2/lab-root")
  why_not="what it says of itself is damaged"
  [[ $file_release =~ ^[a-z]+$ && $file_root =~ ^root-[a-z]+-[0-9a-f]{16}$ ]] || return 1
  want=$(own_root_name "$file_release")
  why_not="it holds another root ($file_root) than this checkout boots ($want): its packages differ; take one exported from this version of the suite"
  [[ $file_root == "$want" ]]
}

# root_file_body FILE WORK: the root of FILE (root_file_head has read it)
# unpacked into WORK/file_root, where it is whole; otherwise false
root_file_body() {
  if ! why_not=$(tar -x -f "$1" -C "$2" --no-same-owner "$file_root" 2>&1); then
    why_not=$(head -n 1 <<<"$why_not") why_not=${why_not#*tar: }
    return 1
  fi
  root_whole "$2" "$file_root" || { why_not="it is damaged or incomplete ($why_not)"; return 1; }
}

# root_whole WORK NAME: true where the folder WORK/NAME holds exactly the
# files that WORK/lab-root sums, each as summed
root_whole() {
  why_not="a link or device among its files"
  [[ -z $(find "$1/$2" ! -type f ! -type d) ]] || return 1
  sums_agree "$(listed_sums "$1/lab-root")" \
    "$(cd "$1/$2" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r sha256sum)"
}

# root_file_proved FILE WORK: true where FILE, read back, is whole as
# import_root would find it: a root file of this checkout's root, only plain
# files (and folders), exactly those that its lab-root sums, each as summed
root_file_proved() {
  local read=$2/read listing got
  mkdir "$read"
  if ! listing=$(tar -t -v -f "$1" 2>"$read/why"); then
    why_not=$(head -n 1 "$read/why") why_not=${why_not#*tar: }
    return 1
  fi
  why_not="a link or device among its files"
  cut -c 1 <<<"$listing" | grep -q -v '^[-d]$' && return 1
  root_file_head "$1" "$read" || return 1
  # each file's SHA-256, as tar reads it (lab-root aside)
  # shellcheck disable=SC2016 # for tar's shell to expand
  if ! tar -x -f "$1" --to-command='printf "%s  %s\n" "$(sha256sum | cut -c 1-64)" "$TAR_FILENAME"' \
    >"$read/got" 2>"$read/why"; then
    why_not=$(head -n 1 "$read/why") why_not=${why_not#*tar: }
    return 1
  fi
  got=$(sed "s|^\([0-9a-f]\{64\}\)  $file_root/|\1  |" "$read/got" | grep -v -x '[0-9a-f]\{64\}  lab-root') || true
  sums_agree "$(listed_sums "$read/lab-root")" "$got"
}

# listed_sums LAB_ROOT: the lines "SHA-256  NAME" that a lab-root lists
listed_sums() { sed -n '/^sums:$/,$p' "$1" | tail -n +2; }

# sums_agree WANT GOT: true where the lines "SHA-256  NAME" GOT are those of
# WANT, and root.squashfs among them (why_not says what is wrong)
sums_agree() {
  why_not="its files are not those that it lists"
  [[ $(cut -c 67- <<<"$1" | sort) == "$(cut -c 67- <<<"$2" | sort)" ]] || return 1
  why_not="no root.squashfs"
  cut -c 67- <<<"$1" | grep -q -x 'root\.squashfs' || return 1
  why_not="a file's SHA-256 is not the one listed"
  [[ $(sort <<<"$1") == "$(sort <<<"$2")" ]]
}

# keep_root FOLDER PLACE [LAB_ROOT]: the root made or taken in FOLDER kept as
# PLACE: its sums written (those that LAB_ROOT lists, where FOLDER has been
# found whole against them; otherwise read now), every file on the disk,
# then moved there
keep_root() {
  if ! { write_sums "$1" "${3:-}" && chmod -R go-w "$1" && find "$1" -exec sync -- {} + &&
    rm -rf -- "$2" && mv -- "$1" "$2" && sync -- "$(dirname -- "$2")"; }; then
    die "the guest's own root could not be kept in $cache ($(df -Pm "$cache" | awk 'NR == 2 { print $4 }') MB free there)"
  fi
}

# write_sums FOLDER [LAB_ROOT]: FOLDER/sums, on the disk
write_sums() {
  local sums sum file
  if [[ -n ${2:-} ]]; then sums=$(listed_sums "$2")
  else sums=$(cd "$1" && find . -type f ! -path ./sums -printf '%P\0' | sort -z | xargs -0 -r sha256sum); fi
  # (the names as sha256sum writes them: plain ones, as a root's are)
  while read -r sum file; do
    printf '%s %s %s\n' "$sum" "$(stat -L -c %s -- "$1/$file")" "$file"
  done <<<"$sums" >"$1/sums.part" && sync -- "$1/sums.part" && mv -- "$1/sums.part" "$1/sums"
}

# root_kept FOLDER: true where FOLDER holds a root kept whole: its sums, and
# each file that they list at its size (why_not says what is wrong). A root
# kept before its sums were gets them now, where its squashfs is as long as
# its own superblock says (a cut one is shorter).
root_kept() {
  local got used
  why_not="it is not there"
  [[ -f $1/root.squashfs ]] || return 1
  if [[ ! -f $1/sums ]]; then
    used=$(od -An -tu8 -j 40 -N 8 "$1/root.squashfs" | tr -d ' ')
    why_not="its root.squashfs is cut short"
    [[ $(head -c 4 "$1/root.squashfs") == hsqs ]] && ((${used:-0} <= $(stat -c %s "$1/root.squashfs"))) ||
      return 1
    write_sums "$1" && sync -- "$1"
  fi
  # (its initramfs aside: prepare makes it again where it is missing)
  local want size file
  want=$(grep -v -E '^[0-9a-f]{64} [0-9]+ initrd-[0-9a-f]+$' "$1/sums" | cut -d ' ' -f 2-)
  got=$(cut -d ' ' -f 2- <<<"$want" | (cd "$1" && xargs -r -d '\n' stat -L -c '%s %n' -- 2>/dev/null)) || true
  [[ $got == "$want" ]] && return 0
  why_not="its sums are damaged"
  while read -r size file; do
    got=$(stat -L -c %s -- "$1/$file" 2>/dev/null) || got=none
    [[ $got == "$size" ]] || why_not="$file has $got of its $size bytes"
  done <<<"$want"
  return 1
}

# kept_file FOLDER FILE: FILE, made since in the kept root's FOLDER (its
# initramfs), listed in its sums
kept_file() {
  local line
  line="$(sha256sum <"$1/$2" | cut -c 1-64) $(stat -L -c %s "$1/$2") $2"
  { grep -v " $2\$" "$1/sums" || true; printf '%s\n' "$line"; } >"$1/sums.part"
  sync -- "$1/$2" "$1/sums.part" && mv -- "$1/sums.part" "$1/sums" && sync -- "$1"
}
