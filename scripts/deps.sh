# Build dependencies from Debian's packages, by group. Sourced by ./run.
#
# ensure_group GROUP...: installs what is missing when run as root; otherwise names the missing packages
# and the command that installs them, and fails.

declare -A VORLANIX_PACKAGES=(
    [base]="cmake ninja-build g++ pkg-config binutils libgtest-dev libgmock-dev googletest libmpfr-dev"
    [tools]="libsndfile1-dev libtag1-dev libcli11-dev libjack-jackd2-dev jackd2 liblo-dev sox libsox-fmt-all ffmpeg flac opus-tools vorbis-tools groff-base strace libebur128-dev espeak-ng"
    [bench]="libbenchmark-dev hyperfine"
    [render]="sox ffmpeg python3 time util-linux coreutils valgrind"
    [fuzz]="clang libclang-rt-dev"
    [i686]="g++-i686-linux-gnu libc6-dev-i386-cross"
    [aarch64]="g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user"
    [windows]="g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386"
    [windows64]="g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64"
    [package]="dpkg-dev lintian unzip g++-mingw-w64-i686 binutils-mingw-w64-i686"
)

vorlanix_missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            printf '%s\n' "$package"
        fi
    done
}

VORLANIX_APT_UPDATED=0

ensure_group() {
    local wanted=() group
    for group in "$@"; do
        # shellcheck disable=SC2206
        wanted+=(${VORLANIX_PACKAGES[$group]})
    done
    local missing
    mapfile -t missing < <(vorlanix_missing_packages "${wanted[@]}")
    [ "${#missing[@]}" -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        echo "error: missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
            echo "==> enabling the i386 architecture for 32-bit Wine"
            dpkg --add-architecture i386
            VORLANIX_APT_UPDATED=0
        fi
    fi
    if [ "$VORLANIX_APT_UPDATED" -eq 0 ]; then
        echo "==> apt-get update"
        apt-get update -qq
        VORLANIX_APT_UPDATED=1
    fi
    echo "==> installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
