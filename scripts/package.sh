#!/usr/bin/env bash
# Builds the release packages into dist/:
#   corvessa_1.0.0_<arch>.deb        Debian package (CPack over the install layout)
#   Corvessa-1.0.0-setup.exe         Windows installer (NSIS)
#   Corvessa-1.0.0-portable.zip      the same Windows program folder, unpacked by hand
# Usage: scripts/package.sh [deb] [windows]   (both when none is named)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dist="$root/dist"
version=1.0.0
jobs=$(nproc)
((jobs > 2)) && jobs=2

wanted=("$@")
((${#wanted[@]})) || wanted=(deb windows)

package_deb() {
  scripts/install-deps.sh native shell packaging
  scripts/page-deps.sh
  local build="$root/build/package-linux"
  # Debian's own hardening flags, so the package is built the way the archive builds.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCORVESSA_BUILD_TESTS=OFF -DCORVESSA_BUILD_BENCH=OFF -DCORVESSA_ENGINE_FROM_BUILD=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake --build "$build" -j"$jobs"
  rm -f "$build"/corvessa_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  mkdir -p "$dist"
  rm -f "$dist"/corvessa_*.deb
  cp "$build"/corvessa_"$version"_*.deb "$dist"/
  echo "wrote $(ls "$dist"/corvessa_*.deb)"
}

package_windows() {
  if ! command -v dotnet >/dev/null; then
    # The Windows program needs the WebView2 SDK, which only dotnet fetches here.
    echo "Windows installer skipped: dotnet (the .NET SDK) is missing, so corvessa.exe cannot be built"
    return
  fi
  scripts/install-deps.sh packaging
  scripts/build-windows.sh
  local app="$root/build/windows/dist"
  [[ -f "$app/corvessa.exe" ]] || { echo "no corvessa.exe in $app" >&2; exit 1; }
  mkdir -p "$dist"
  packaging/windows/make-installer.sh "$app" "$dist" "$version"
}

for what in "${wanted[@]}"; do
  case "$what" in
    deb) package_deb ;;
    windows) package_windows ;;
    *) echo "unknown package: $what (deb, windows)" >&2; exit 2 ;;
  esac
done
