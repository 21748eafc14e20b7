#!/usr/bin/env bash
# Installs everything korrin needs to build and test on Debian 12 (bookworm): compilers,
# libraries, the Vulkan headers and loader, glslc and the SPIR-V tools for the shaders, and the
# test oracles' packages. It also adds the bookworm-backports apt source and updates
# mesa-vulkan-drivers from it: the GPU tests run on lavapipe, which has ray queries only there.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config git libembree-dev libvulkan-dev glslc spirv-tools
  nlohmann-json3-dev liblodepng-dev libmeshoptimizer-dev libgtest-dev zlib1g-dev)
backport_pkgs=(mesa-vulkan-drivers)
test_pkgs=(openexr libopenexr-dev libpng-dev libassimp-dev assimp-testmodels nodejs npm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# lavapipe with ray queries only exists in the backported Mesa.
mesa_from_backports() {
  dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q 'bpo'
}
# node and npm may already come from elsewhere (nodesource); accept any working pair.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) kept+=("$p") ;; esac
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if [ ${#missing[@]} -eq 0 ] && mesa_from_backports; then
  exit 0
fi

# Add bookworm-backports beside the machine's own Debian source, reusing its mirror URI.
backports_list=/etc/apt/sources.list.d/korrin-backports.list
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ && u != "" {print u; exit}' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: cannot find the machine's Debian bookworm apt source" >&2
    exit 1
  fi
  echo "deb $uri bookworm-backports main" | "${sudo_cmd[@]}" tee "$backports_list" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -t bookworm-backports \
  "${backport_pkgs[@]}" >/dev/null
