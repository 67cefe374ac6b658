#!/usr/bin/env bash
# The packages, made with CPack from the builds ./run package made, into build/packages:
#   vorlanix_<version>_<arch>.deb     from build/release: vorlanix-host, the module, the manual page, the README
#   vorlanix-<version>-windows.zip    from build/windows-i686: the 32-bit DLL under 32-bit/ and the README; and
#                                     the 64-bit DLL under 64-bit/ when build/windows-x86_64 has one
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out=$PWD/build/packages
mkdir -p "$out"
rm -f "$out"/vorlanix_*.deb "$out"/vorlanix-*-windows.zip "$out"/*.sha256

echo "==> Debian package"
cpack --config build/release/CPackConfig.cmake -B "$out"

echo "==> Windows archive"
projects="$PWD/build/windows-i686;Vorlanix;module;/32-bit;$PWD/build/windows-i686;Vorlanix;doc;/"
if [ -f build/windows-x86_64/module/vorlanix.dll ]; then
    projects+=";$PWD/build/windows-x86_64;Vorlanix;module;/64-bit"
else
    echo "    (no build/windows-x86_64/module/vorlanix.dll: the archive holds the 32-bit DLL only)"
fi
cpack --config build/windows-i686/CPackConfig.cmake -B "$out" -D "CPACK_INSTALL_CMAKE_PROJECTS=$projects"
