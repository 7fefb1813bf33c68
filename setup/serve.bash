# shellcheck shell=bash
# setup/serve.bash -- sourced by setup/commands.bash: what ./lab serve needs
# beyond the suite, where this checkout has the server (a class's copy, made
# with git archive, has not) and the host is x86-64:
#
#   serve_setup
#
# installs serve_packages (lab's list) with host_install, and the page's
# scripts from the npm registry, pinned by serve/web/package-lock.json, into
# build/serve/web/node_modules (npm ci, again only when the lock changes). Where
# npm is missing, Debian's npm comes first; an npm that is there is used as it
# is. Neither stops the suite: where apt cannot give the packages or npm fails,
# one line says so and ./lab goes on (./lab serve then names what it lacks).
#
# Takes, from lab: top, build, serve_packages, say, host_install and
# cannot_give. Gives serve_setup and serve_web (the folder the page's scripts
# go into).

: "${top:?}" "${build:?}"
serve_web=$build/serve/web

serve_setup() {
  [[ -f $top/serve/web/package-lock.json && $(uname -m) == x86_64 ]] || return 0
  local wanted=("${serve_packages[@]}")
  command -v npm >/dev/null || wanted+=(npm)
  host_install "${wanted[@]}"
  if [[ -n $cannot_give ]]; then
    say "lab: ./lab serve will not work here: apt cannot install what it needs ($cannot_give)"
    return 0
  fi
  local lock stamp=$serve_web/.installed
  lock=$(cat "$top/serve/web/package.json" "$top/serve/web/package-lock.json" | sha256sum)
  [[ -d $serve_web/node_modules && -f $stamp && $(<"$stamp") == "$lock" ]] && return 0
  mkdir -p "$serve_web"
  cp "$top/serve/web/package.json" "$top/serve/web/package-lock.json" "$serve_web/"
  say "lab: the page's scripts for ./lab serve (npm ci, in ${serve_web#"$top"/})"
  if (cd "$serve_web" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >&2); then
    printf '%s\n' "$lock" >"$stamp"
  else
    say "lab: npm ci failed: ./lab serve has no page until ./lab setup installs its scripts"
  fi
}
