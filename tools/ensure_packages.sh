# Sourced by the run and test scripts: installs the Debian packages that are
# missing, non-interactively. Usage: ensure_packages pkg...
ensure_packages() {
  missing=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_waiting_for_lock $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt_waiting_for_lock $sudo apt-get install -y -qq --no-install-recommends $missing \
    >/dev/null
}

# Runs an apt-get command; while another package manager holds its lock (as
# on a machine's first boot, when the system updates itself), waits and
# tries again, for at most APT_LOCK_WAIT seconds (default 600), rather than
# failing at once. Any other failure is reported as it is.
apt_waiting_for_lock() {
  wait_until=$(( $(date +%s) + ${APT_LOCK_WAIT:-600} ))
  said=""
  while :; do
    errors=$(mktemp)
    # apt waits by itself for the dpkg lock; the lists lock it does not.
    if "$@" -o DPkg::Lock::Timeout=60 2>"$errors"; then
      rm -f "$errors"
      return 0
    else
      status=$?
    fi
    if grep -q -i -E 'could not get lock|unable to acquire|unable to lock' "$errors" \
      && [ "$(date +%s)" -lt "$wait_until" ]; then
      [ -n "$said" ] || echo "Another package manager is busy; waiting for it to finish..." >&2
      said=yes
      rm -f "$errors"
      sleep 5
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
  done
}

BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libx11-dev \
  libgcrypt20-dev zlib1g-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libxtst-dev \
  libxext-dev libxrandr-dev libturbojpeg0-dev libjpeg62-turbo-dev libxcb1-dev libdbusmenu-glib-dev \
  libwayland-dev libwayland-bin wayland-protocols libpng-dev"

# What the end-to-end tests run besides the program: a real terminal, a window
# manager and a panel (openbox, tint2), an X client of ours that uses XFixes,
# and a private session bus with a StatusNotifierWatcher and host written
# with PyGObject.
DESKTOP_TEST_PACKAGES="xterm libxfixes-dev dbus-daemon python3-gi gir1.2-glib-2.0 gir1.2-gdkpixbuf-2.0 openbox tint2"

# The Wayland tests: real compositors (sway headless with XWayland, mutter
# headless), the real portal frontend with the wlroots backend (which needs
# PipeWire running), and the usual command-line clients that set selections
# and type into native windows; xhost lets the tests' user into XWayland, and
# grim shows when a test's desktop has been drawn. KDE Plasma 5.27's KWin,
# with its shortcut daemon, and its portal back-end (on Qt's Wayland plugin).
WAYLAND_TEST_PACKAGES="sway xwayland x11-xserver-utils mutter xdg-desktop-portal xdg-desktop-portal-wlr pipewire \
  wl-clipboard wtype grim kwin-wayland xdg-desktop-portal-kde qtwayland5"

# The Debian package (cpack -G DEB; dpkg-shlibdeps computes its dependencies)
# and its test, which checks the menu entry and the AppStream metainfo.
PACKAGE_PACKAGES="dpkg-dev desktop-file-utils appstream"

# The fuzz targets (tools/fuzz.sh): libFuzzer comes with clang's runtime
# libraries; clang 16 is the first Debian clang that reads GCC 12's <expected>.
FUZZ_PACKAGES="clang-16 libclang-rt-16-dev"

# The soak, idle and leak scripts under bench/.
BENCH_PACKAGES="strace valgrind"

# The Windows cross-build and its tests under Wine (tools/test_windows.sh).
# The embedding tool is built for this machine, hence the host g++ and
# Brotli; nlohmann-json is header-only and serves both; GoogleTest is
# built from its sources for the target. The unit test configuration still
# looks for node and minisign, although the tests that use them stay native.
# libjpeg-turbo is cross-built from Debian's source package of the version
# the host's -dev packages have (apt-get source needs dpkg-dev, the SIMD
# code nasm); the host's build of the encoder is the byte-for-byte reference.
# The MSI package is built by wixl (Debian makes it from the msitools
# source; msitools' msiinfo reads a package's tables), and every package is
# signed by osslsigncode.
WINDOWS_PACKAGES="cmake ninja-build g++ pkg-config libbrotli-dev nlohmann-json3-dev \
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev googletest wine64 \
  nodejs minisign libstb-dev nsis icoutils binutils-mingw-w64-x86-64 xvfb xdotool python3 openssl \
  nasm dpkg-dev libjpeg62-turbo-dev libturbojpeg0-dev msitools wixl osslsigncode"
