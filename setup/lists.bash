# shellcheck shell=bash
# setup/lists.bash -- what the suite needs from Debian, decided here once:
# the host's packages, and where i386 programs run in the guest, what the
# host needs for that. ./lab setup installs them (setup/commands.bash,
# setup/packages.bash); the guest's own root holds the first list too
# (vm/own-root/make.bash asks ./lab packages).
#
# Gives lab packages, guest_packages, own_root_packages, serve_packages and
# cmd_packages.

# What the suite needs from Debian, i386 packages marked as such.
packages=(
  cmake make g++ g++-multilib binutils               # both architectures
  gdb valgrind libc6-dbg:i386 strace tmux             # examining the samples
  python3-pytest shellcheck clang-tidy                # the test suite
  git procps xauth bsdutils                           # ... what its tests call; script
  libgtk2.0-dev:i386 pkgconf:i386 fonts-dejavu-core   # the GTK+ 2 samples
  xvfb xdotool python3-xlib openbox wmctrl imagemagick  # X without a desktop
)
# Only where i386 programs run in the guest of vm/guest: what the host needs
# for it, and for the guest's own root also what makes it (and the tests of
# the guest, which run on the host). Inside that root: the packages above.
# shellcheck disable=SC2034 # (setup/commands.bash installs them)
guest_packages=(qemu-system-x86 busybox-static socat xauth xz-utils zstd kmod)
# shellcheck disable=SC2034
own_root_packages=(squashfs-tools-ng e2fsprogs binutils debian-archive-keyring fakeroot
                   python3-pytest xvfb xdotool python3-xlib)
# What ./lab serve needs beyond the suite (serve/), on an x86-64 host that
# has it: the sandbox, the server and its worksheets' renderer, an X server
# shown through VNC and noVNC; and the browser that its tests drive. The page's
# own scripts come from the npm registry (serve/web/package-lock.json).
# shellcheck disable=SC2034 # (setup/serve.bash installs them)
serve_packages=(bubblewrap python3-aiohttp python3-markdown tigervnc-standalone-server novnc
                chromium chromium-driver python3-selenium)

# shellcheck disable=SC2329 # lab calls each cmd_ function by name
cmd_packages() { printf '%s\n' "${packages[@]}"; }
