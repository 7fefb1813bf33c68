# shellcheck shell=bash
# vm/own-root/apt.bash -- sourced by vm/guest: the apt that makes the guest's own
# root (vm/own-root/make.bash), on a configuration of its own: the archive, the
# keys that its signatures are checked with, and the root's folders.
#
# The archive is the one that the host's apt sources name, the root's
# release in place of the host's (its updates and security suites too), or
# LAB_GUEST_MIRROR (its release and updates; the security suite from the
# host's sources, or from LAB_GUEST_SECURITY). The keys are Debian's keyring
# package's, or the file LAB_GUEST_KEYRING.
#
# Takes from vm/own-root/make.bash: release, root_apt, die. Gives root_apt_for,
# which sets root_apt (apt's options), and archive_keyring.
: "${release:?}"

# host_debian_sources: the host's apt sources that are Debian's archive, a
# line each: URI SUITE COMPONENT. An archive is Debian's where its Release
# file says so (Origin: Debian), and where apt has not fetched that file, by
# its path (.../debian/ or .../debian-security/).
host_debian_sources() {
  # shellcheck disable=SC2016 # apt's own placeholders
  { apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' \
      'Identifier: Packages' 2>/dev/null
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT) -' \
      'Identifier: Packages' 2>/dev/null
  } | awk '!seen[$1 " " $2 " " $3]++ && ($4 == "Debian" || ($4 == "-" && $1 ~ /\/debian(-security)?\/$/)) {
             print $1, $2, $3 }'
}

# root_sources KEYRING: the root's apt sources, in one-line form: the
# release, its updates and its security suite from the archives that the
# host's sources name (LAB_GUEST_MIRROR in place of the main one,
# LAB_GUEST_SECURITY in place of the security suite's)
root_sources() {
  local uri suite component kind found=""
  local -A seen=()
  while read -r uri suite component; do
    case $suite in
      */updates | *-security) kind=-security ;;
      *-updates) kind=-updates ;;
      *-* | */*) continue ;; # backports, proposed updates: not for the root
      *) kind="" ;;
    esac
    [[ $kind == -security || -z ${LAB_GUEST_MIRROR:-} ]] || continue
    [[ $kind != -security || -z ${LAB_GUEST_SECURITY:-} ]] || continue
    [[ $kind == -security ]] || found=yes
    [[ -z ${seen[$uri$kind $component]:-} ]] || continue
    seen[$uri$kind $component]=1
    printf 'deb [signed-by=%s] %s %s %s\n' "$1" "$uri" "$release$kind" "$component"
  done < <(host_debian_sources)
  if [[ -n ${LAB_GUEST_MIRROR:-} ]]; then
    printf 'deb [signed-by=%s] %s %s main\n' "$1" "$LAB_GUEST_MIRROR" "$release" \
      "$1" "$LAB_GUEST_MIRROR" "$release-updates"
  elif [[ -z $found ]]; then
    die "the guest's root was not made: this host's apt sources name no Debian archive (LAB_GUEST_MIRROR names one, e.g. http://deb.debian.org/debian)"
  fi
  [[ -z ${LAB_GUEST_SECURITY:-} ]] ||
    printf 'deb [signed-by=%s] %s %s main\n' "$1" "$LAB_GUEST_SECURITY" "$release-security"
}

# archive_keyring: the file of Debian's archive keys: LAB_GUEST_KEYRING, or
# the one that Debian's keyring package installs (as dpkg says, where the
# host has dpkg; elsewhere, where that package puts it)
archive_keyring() {
  local file
  if [[ -n ${LAB_GUEST_KEYRING:-} ]]; then
    [[ -f $LAB_GUEST_KEYRING ]] && printf '%s\n' "$LAB_GUEST_KEYRING"
    return
  fi
  while read -r file; do
    [[ -f $file ]] && { printf '%s\n' "$file"; return; }
  done < <({ dpkg-query -L debian-archive-keyring 2>/dev/null ||
    printf '%s\n' /usr/share/keyrings/debian-archive-keyring.{gpg,pgp}; } |
    grep -E '/keyrings/debian-archive-keyring\.(gpg|pgp)$' | sort)
  return 1
}

# apt on a configuration of its own: the root's sources (root_sources) and
# the host's proxy; the root's package lists, database and downloads; amd64,
# with i386 beside it.
root_apt_for() { # ROOT
  local keyring sources=${1%/*}/apt
  keyring=$(archive_keyring) || die "Debian's archive keys (debian-archive-keyring) are not installed: run ./lab setup"
  mkdir -p "$sources/parts" "$1"/var/lib/dpkg/{info,updates} "$1"/var/lib/apt/lists/partial \
    "$1"/var/cache/apt/archives/partial
  root_sources "$keyring" >"$sources/sources.list"
  : >"$1/var/lib/dpkg/status"
  : >"$1/var/lib/dpkg/available"
  printf '%s\n' amd64 i386 >"$1/var/lib/dpkg/arch"
  # shellcheck disable=SC2034 # (vm/own-root/make.bash reads it)
  root_apt=(-o "Dir=$1/" -o Dir::Etc=/etc/apt/ -o "Dir::State::status=$1/var/lib/dpkg/status"
    -o "Dir::Etc::SourceList=$sources/sources.list" -o "Dir::Etc::SourceParts=$sources/parts"
    -o "Dir::Etc::Preferences=$sources/preferences" -o "Dir::Etc::PreferencesParts=$sources/parts"
    -o APT::Architecture=amd64 -o "APT::Architectures=amd64,i386" -o APT::Install-Recommends=0
    -o Debug::NoLocking=1 -o quiet=1)
  (($(id -u) == 0)) && root_apt+=(-o APT::Sandbox::User=root)
  return 0
}
