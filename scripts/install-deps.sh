#!/usr/bin/env bash
# Installs everything Densitra needs to build, test and run on Debian 12, and assembles the
# two dependencies Debian 12 does not ship (ONNX Runtime 1.22, Dear ImGui 1.90.1) into .deps/.
# Idempotent: a second run checks and returns in seconds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake make pkg-config git ca-certificates xz-utils
  libglfw3-dev libgl-dev libgtk-3-dev libx11-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth xdotool xdg-utils
  fonts-dejavu-core fonts-symbola
  python3 python3-numpy
  # scripts/browse-memory-run.py
  python3-pil time procps
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# One query for all packages: each dpkg-query call reads the whole package database.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Pinned fetches: name, SHA-256.
ORT_NPM=onnxruntime-node-1.22.0.tgz
ORT_NPM_SHA=8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7
ORT_DEV=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
ORT_DEV_SHA=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
IMGUI_ORIG=imgui_1.90.1+ds.orig.tar.xz
IMGUI_ORIG_SHA=ecce377df0f90b292f15dcbd83d438bddc162b2388c881132bde18c787572a1c

stamp="$deps/.assembled"
stamp_text="$ORT_NPM_SHA $ORT_DEV_SHA $IMGUI_ORIG_SHA"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
  exit 0
fi

check_sha() {
  local file=$1 want=$2 got
  got=$(sha256sum "$file" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "install-deps: $file has SHA-256 $got, expected $want" >&2
    exit 1
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$deps"

# Debian 13 sources, used only to download two files; nothing from them is installed.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
  | grep -E '^(URIs:|deb )' | grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
cat >"$work/apt/sources.list" <<LIST
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -q >/dev/null

cd "$work"
# ONNX Runtime: the 1.22 shared library from the npm package (no install scripts run).
npm pack --silent --ignore-scripts onnxruntime-node@1.22.0 >/dev/null
check_sha "$ORT_NPM" "$ORT_NPM_SHA"
tar xzf "$ORT_NPM" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
# Headers (API 21, served by the 1.22 library) from Debian 13's -dev package.
apt-get "${apt_opts[@]}" download -q libonnxruntime-dev=1.21.0+dfsg-1 >/dev/null
check_sha "$ORT_DEV" "$ORT_DEV_SHA"
dpkg-deb -x "$ORT_DEV" ortdev
# Dear ImGui 1.90.1 source from Debian 13's source package.
apt-get "${apt_opts[@]}" source -q --download-only imgui=1.90.1+ds-1 >/dev/null
check_sha "$IMGUI_ORIG" "$IMGUI_ORIG_SHA"
tar xJf "$IMGUI_ORIG"

rm -rf "$deps/onnxruntime" "$deps/imgui"
mkdir -p "$deps/onnxruntime/lib" "$deps/onnxruntime/include" "$deps/imgui/backends"
cp package/bin/napi-v6/linux/x64/libonnxruntime.so.1 "$deps/onnxruntime/lib/"
ln -sf libonnxruntime.so.1 "$deps/onnxruntime/lib/libonnxruntime.so"
cp -r ortdev/usr/include/onnxruntime/. "$deps/onnxruntime/include/"
cp imgui-1.90.1/*.h imgui-1.90.1/*.cpp imgui-1.90.1/LICENSE.txt "$deps/imgui/"
cp imgui-1.90.1/backends/imgui_impl_glfw.* imgui-1.90.1/backends/imgui_impl_opengl3* "$deps/imgui/backends/"

echo "$stamp_text" >"$stamp"
echo "install-deps: assembled ONNX Runtime and Dear ImGui in $deps"
