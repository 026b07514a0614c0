# Sourced by the scripts: installs the Debian packages a step needs, quietly and
# only when something is missing.
kv_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

KV_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libasio-dev nlohmann-json3-dev libfmt-dev
                   libgtest-dev libgmock-dev googletest brotli libbrotli-dev
                   libboost-dev
                   libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
                   # the window's tests: a private X server and session bus, a CJK font
                   xvfb xauth dbus-daemon fonts-noto-cjk
                   # the fuzz targets: clang 16 is the first of Debian's clangs that
                   # compiles libstdc++ 12's variant and expected; its libFuzzer runtime
                   clang-16 libclang-rt-16-dev)
# The Windows program itself: the cross compiler, the linker it uses, the header-only libraries
# and the page's compressor. npm fetches the Brotli decoder's sources for the Windows build; a
# Node.js from elsewhere may already bring its own npm, which Debian's npm package would
# conflict with.
KV_WINDOWS_BUILD_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix lld libasio-dev
                           nlohmann-json3-dev libfmt-dev libboost-dev brotli
                           $(command -v npm >/dev/null 2>&1 || echo npm))
# Its tests, under Wine; the windowed ones on Xvfb.
KV_WINDOWS_PACKAGES=("${KV_WINDOWS_BUILD_PACKAGES[@]}" wine wine64 xvfb)
