# shellcheck shell=bash
# vm/own-root/debs.bash -- sourced by vm/guest: Debian's packages of the guest's own
# root, unpacked on the host as dpkg would unpack them, without running any
# of their code, and the script that dpkg runs in the guest to set them up.
#
# Takes from vm/own-root/make.bash (make_root): nothing but its arguments; the
# first five functions also run in a shell of their own (under fakeroot),
# their definitions carried there. Gives unpacking, unpack_deb, escape,
# filtered, entered, info_files, in_guest, plain_deb and configure_script.

# unpacking ARCHIVES FETCHED ROOT INTO: each package that apt puts in
# ARCHIVES unpacked into ROOT (unpack_deb), as many at once as there are
# cores, until the file FETCHED exists and every one is done; false where
# one failed.
unpacking() {
  local archives=$1 fetched=$2 deb done="" running=0 cores idle
  local -A seen=()
  cores=$(nproc)
  exec {idle}<> <(:) # (a wait of bash's own, by read: no process of its own)
  while :; do
    [[ -e $fetched ]] && done=yes
    for deb in "$archives"/*.deb; do
      [[ -e $deb && -z ${seen[$deb]:-} ]] || continue
      seen[$deb]=1
      if ((running >= cores)); then wait -n || true; else ((running += 1)); fi
      { unpack_deb "$deb" "$3" "$4" || : >"$4/.failed"; } &
    done
    [[ -z $done ]] || break
    read -r -t 0.2 -u "$idle" || true
  done
  wait
  [[ ! -e $4/.failed ]]
}

# unpack_deb DEB ROOT INTO: into ROOT what dpkg --unpack puts there, without
# running any of the package's code: its files, each conffile as
# NAME.dpkg-new (dpkg's path filters are applied to the whole root once all
# are unpacked: filtered). INTO/DEB/ gets its control files (control/), what
# it says of itself (about: name, architecture, Multi-Arch), every path it
# holds, as tar names them (files), and its entry in dpkg's database (entered).
# (Few processes for each package: under emulation, where the guest makes
# the root, each costs tens of milliseconds.)
unpack_deb() {
  local deb=$1 root=$2 into=$3/${1##*/} path renames=() line p="" a="" m="" escaped
  mkdir "$into" && dpkg-deb --control "$deb" "$into/control" || return 1
  while IFS= read -r line; do
    case $line in
      "Package: "*) p=${line#*: } ;;
      "Architecture: "*) a=${line#*: } ;;
      "Multi-Arch: "*) m=${line#*: } ;;
    esac
  done <"$into/control/control"
  printf '%s %s %s\n' "$p" "$a" "$m" >"$into/about"
  if [[ -f $into/control/conffiles ]]; then
    while read -r path; do # [FLAG...] PATH
      path=${path##* }
      [[ -n $path ]] || continue
      escape "$path"
      renames+=(--transform "s,^\\.$escaped\$,&.dpkg-new,")
    done <"$into/control/conffiles"
  fi
  # Decompressed side by side, unpacked one at a time: a folder that two
  # packages hold gets its owner and mode from the first, as dpkg gives it.
  dpkg-deb --fsys-tarfile "$deb" >"$into/data.tar" &&
    flock "$3/.lock" tar -C "$root" --keep-directory-symlink --no-overwrite-dir --numeric-owner \
      --quoting-style=literal "${renames[@]}" -xpvf "$into/data.tar" >"$into/files" || return 1
  : >"$into/data.tar" # (its room given back; the folder goes once all are entered)
  entered "$into"
}

# escape TEXT: into escaped, TEXT with a backslash before each character
# that a regular expression of sed (or tar's --transform) reads otherwise
escape() {
  local c
  escaped=$1
  for c in "\\" . '*' '[' ']' '^' '$' ','; do escaped=${escaped//"$c"/\\$c}; done
}

# filtered ROOT FILTER...: ROOT less what dpkg's path filters (FILTER as in
# dpkg.cfg, the exclusions first) keep out: what an exclusion matches and no
# inclusion does, but for the folders and symbolic links on the way to an
# inclusion.
filtered() {
  local root=$1 filter out=() in=() by=()
  shift
  for filter; do
    case $filter in
      path-exclude=*) out+=(-o -path "$root${filter#*=}") ;;
      path-include=*)
        in+=(-o -path "$root${filter#*=}")
        filter=${filter#*=} filter=${filter%%[*?[]*}
        by+=(-o -path "$root${filter%/}*") ;;
    esac
  done
  find "$root" -depth \( "${out[@]:1}" \) ! \( "${in[@]:1}" \) \
    ! \( \( -type d -o -type l \) \( "${by[@]:1}" \) \) -delete
}

# in_guest UNPACKED: the packages (their files' names) that dpkg unpacks in
# the guest rather than the host: those with a preinst (it runs before their
# files are in place), with conffiles that carry flags, and those that hold
# a file that a package of another name holds too (dpkg settles which keeps
# it, by their Replaces). One awk reads every package's files.
in_guest() {
  awk 'BEGIN {
         for (i = 1; i < ARGC; i++) {
           d = ARGV[i]; sub(/\/files$/, "", d); deb = d; sub(/.*\//, "", deb)
           if ((getline line < (d "/control/preinst")) >= 0) own[deb] = 1
           close(d "/control/preinst")
           while ((getline line < (d "/control/conffiles")) > 0) if (line ~ /^[^\/]/) own[deb] = 1
           close(d "/control/conffiles")
         }
       }
       FNR == 1 {
         d = FILENAME; sub(/\/files$/, "", d); deb = d; sub(/.*\//, "", deb)
         getline about < (d "/about"); close(d "/about"); split(about, f, " "); name = f[1]
       }
       /\/$/ { next }
       { debs[$0] = debs[$0] "\n" deb }
       !($0 in owner) { owner[$0] = name }
       owner[$0] != name { shared[$0] = 1 }
       END {
         for (p in shared) { n = split(substr(debs[p], 2), l, "\n"); for (i = 1; i <= n; i++) own[l[i]] = 1 }
         for (deb in own) print deb
       }' "$1"/*/files | sort -u
}

# entered UNPACKED/DEB: the package of DEB as dpkg --unpack enters it in
# its database, for the host to put there where dpkg in the guest need not
# unpack it: the name its control files take in dpkg's info folder (prefix:
# NAME, or NAME:ARCH where it is Multi-Arch: same; info_files puts them
# there), the paths it holds (info/NAME.list); its entry (entry):
# "unpacked", its conffiles new. dpkg in the guest sets it up, and notes the
# triggers it names.
entered() {
  local name arch multi prefix path fields
  read -r name arch multi <"$1/about"
  prefix=$name
  [[ $multi == same ]] && prefix=$name:$arch
  printf '%s\n' "$prefix" >"$1/prefix"
  mkdir "$1/info" || return 1
  awk '$0 == "./" { print "/."; next } { sub(/^\./, ""); sub(/\/$/, ""); print }' "$1/files" \
    >"$1/info/$prefix.list" || return 1
  mapfile -t fields <"$1/control/control"
  {
    printf '%s\n' "${fields[@]}" 'Status: install ok unpacked'
    if [[ -s $1/control/conffiles ]]; then
      printf 'Conffiles:\n'
      while IFS= read -r path || [[ -n $path ]]; do
        printf ' %s newconffile\n' "$path"
      done <"$1/control/conffiles"
    fi
    printf '\n'
  } >"$1/entry"
}

# info_files INFO UNPACKED/DEB...: the control files of these packages
# (entered), less their control, into dpkg's info folder INFO, each named
# PREFIX.FILE; one tar for them all
info_files() {
  local info=$1 from deb prefix path names=() transforms=() escaped
  shift
  (($# > 0)) || return 0
  from=${1%/*}
  for deb; do
    read -r prefix <"$deb/prefix"
    for path in "$deb"/control/*; do
      [[ ${path##*/} == control ]] || names+=("${path#"$from"/}")
    done
    escape "${deb##*/}" # (a package's name needs no escape as a replacement)
    transforms+=(--transform "s,^$escaped/control/,$prefix.,")
  done
  ((${#names[@]})) || return 0
  tar -C "$from" -cf - -- "${names[@]}" | tar -C "$info" -xf - "${transforms[@]}"
}

# plain_deb DEB: DEB with its contents (data.tar) no longer compressed, so
# that dpkg in the guest need not decompress them at the emulated speed.
plain_deb() {
  local work member
  work=$(mktemp -d "$1.XXXXXX")
  (
    cd "$work" && ar x "$1" || exit 1
    for member in data.tar.xz data.tar.gz; do
      [[ -f $member ]] || continue
      case $member in *.xz) xz -dc "$member" ;; *.gz) gzip -dc "$member" ;; esac >data.tar &&
        ar rc plain.deb debian-binary control.tar.* data.tar && mv plain.deb "$1" || exit 1
    done
  )
  local status=$?
  rm -rf "$work"
  return "$status"
}

# configure_script: what the guest runs, as root, on the ext4 image: dpkg
# unpacks the packages left for it (/lab-first, the essential ones, first),
# then sets up the essential packages (/lab-essential), which the others'
# maintainer scripts count on, then every other package: their maintainer
# scripts and triggers. The downloads and the lists go; what the root
# becomes then is the caller's (vm/own-root/make.bash).
configure_script() {
  cat <<'END'
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root
export DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true
cd /var/cache/apt/archives
mapfile -t first </lab-first
mapfile -t rest < <(ls -- *.deb | grep -v -x -F -f /lab-first)
debs=("${first[@]}" "${rest[@]}")
# (no fsync for each file: a guest that fails leaves nothing that is kept)
((${#debs[@]} == 0)) || dpkg --force-depends --force-unsafe-io --unpack "${debs[@]}"
mapfile -t essential </lab-essential
dpkg --force-depends --configure "${essential[@]}"
dpkg --configure -a
[[ -z $(dpkg --audit) ]] || { dpkg --audit; echo "lab: dpkg --audit finds packages not set up"; exit 1; }
rm -rf /lab-first /lab-essential /lab-configure /var/cache/apt/archives/*.deb /var/lib/apt/lists/*
END
}
