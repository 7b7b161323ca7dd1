#!/usr/bin/env bash
# Fetches what the Windows program is built from but Debian's mingw-w64 lacks,
# into DEST (a folder under build/), through the ordinary package clients:
#   DEST/webview2/  the WebView2 SDK (NuGet package Microsoft.Web.WebView2)
#   DEST/brotli/    the brotli library's sources (Debian source package), for
#                   the page decoder built with the cross compiler
# Nothing fetched is committed. Prints one line naming what is missing and
# exits 1 when a client is not there or the fetch fails.
set -euo pipefail
dest=${1:?usage: fetch-windows-sdk.sh DEST}
webview2_version=1.0.2903.40
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# --- WebView2 SDK ---------------------------------------------------------------
webview2="$dest/webview2/microsoft.web.webview2/$webview2_version"
if [[ ! -f "$webview2/build/native/include/WebView2.h" ]]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "fetch-windows-sdk: dotnet not found; the Windows program needs it to restore the WebView2 SDK from NuGet" >&2
    exit 1
  fi
  project="$dest/webview2-restore"
  mkdir -p "$project"
  # A project that only references the package: restore brings it in.
  cat > "$project/restore.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$webview2_version" /></ItemGroup>
</Project>
PROJ
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
      dotnet restore "$project/restore.csproj" --packages "$dest/webview2" >"$project/restore.log" 2>&1; then
    echo "fetch-windows-sdk: restoring Microsoft.Web.WebView2 $webview2_version from NuGet failed (see $project/restore.log)" >&2
    exit 1
  fi
fi

# --- brotli sources ---------------------------------------------------------------
if [[ ! -f "$dest/brotli/c/dec/decode.c" ]]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "fetch-windows-sdk: apt-get not found; the Windows program needs it to fetch the brotli sources" >&2
    exit 1
  fi
  # A private source list and state, so the system's apt setup is untouched.
  apt_dir="$dest/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o APT::Sandbox::User=root)
  if ! (apt-get "${apt_opts[@]}" update && cd "$apt_dir/download" &&
        apt-get "${apt_opts[@]}" source --download-only brotli) >"$apt_dir/fetch.log" 2>&1; then
    echo "fetch-windows-sdk: fetching Debian's brotli source package failed (see $apt_dir/fetch.log)" >&2
    exit 1
  fi
  orig=$(ls "$apt_dir"/download/brotli_*.orig.tar.* | head -n 1)
  rm -rf "$dest/brotli.tmp" && mkdir -p "$dest/brotli.tmp"
  tar -xf "$orig" -C "$dest/brotli.tmp" --strip-components=1
  rm -rf "$dest/brotli" && mv "$dest/brotli.tmp" "$dest/brotli"
fi
echo "$dest"
