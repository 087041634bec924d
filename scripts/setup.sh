#!/usr/bin/env bash
# Installs everything the project needs on Debian 12, idempotently:
# the build toolchain and libraries, KiCad 9 (kicad-cli, demo sheets) from the
# backports suite of the mirror this machine already uses, Debian's Chromium,
# esbuild (bundles the viewer script) and the pinned npm packages of the
# browser tests.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libcli11-dev libre2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev googletest zlib1g-dev
  clang libclang-rt-14-dev python3 openssl curl chromium esbuild
)
# Node.js and npm come with the machine; Debian's are used where they do not.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
kicad_packages=(kicad kicad-demos)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
  done
  echo "${out[@]:-}"
}

# The URI and signing key of the machine's configured bookworm mirror, as
# "URI KEY", so no host name is hard-coded here.
mirror_and_key() {
  local uri="" key=""
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # The stanza whose suites include plain "bookworm".
    read -r uri key < <(awk '
      BEGIN { RS=""; FS="\n" }
      {
        u=""; k=""; s=""
        for (i=1;i<=NF;i++) {
          if ($i ~ /^URIs:/) { u=$i; sub(/^URIs:[ \t]*/, "", u); split(u, a, /[ \t]+/); u=a[1] }
          if ($i ~ /^Signed-By:/) { k=$i; sub(/^Signed-By:[ \t]*/, "", k) }
          if ($i ~ /^Suites:/) { s=" " $i " " }
        }
        if (s ~ /[ \t]bookworm[ \t]/ && u != "") { print u, k; exit }
      }' "$f") || true
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 ~ / bookworm / { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: cannot find the configured Debian mirror for bookworm" >&2
    exit 1
  fi
  [ -n "$key" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "$uri $key"
}

debian_mirror() {
  local uri key
  read -r uri key < <(mirror_and_key)
  echo "$uri"
}

# Writes a bookworm-backports entry with the mirror's URI and signing key.
add_backports() {
  local list=/etc/apt/sources.list.d/quor-backports.sources
  [ -f "$list" ] && return 0
  local uri key
  read -r uri key < <(mirror_and_key)
  $SUDO tee "$list" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: $key
SRC
}

need=$(missing "${packages[@]}")
if [ -n "$need" ]; then
  echo "setup: installing $need" >&2
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
fi

need=$(missing "${kicad_packages[@]}")
if [ -n "$need" ] || ! command -v kicad-cli >/dev/null; then
  add_backports
  $SUDO apt-get update -qq
  echo "setup: installing KiCad 9 from bookworm-backports" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -t bookworm-backports \
    --no-install-recommends "${kicad_packages[@]}"
fi

command -v kicad-cli >/dev/null || { echo "setup: kicad-cli is missing after install" >&2; exit 1; }

# KiCad 10 (kicad, kicad-demos) comes from Debian's unstable suite, whose
# libraries cannot go into Debian 12 itself: it lives in a root file system
# of its own, made with mmdebstrap from the same mirror, where the export
# service finds it and runs its kicad-cli through bubblewrap. The mirror is a
# dated snapshot whose unstable Release file has expired; that is accepted
# for this root only. QUOR_KICAD_ROOTS (default /var/lib/quor-kicad) holds
# one root per major version.
kicad_roots=${QUOR_KICAD_ROOTS:-/var/lib/quor-kicad}
kicad10_root="$kicad_roots/10"
if [ ! -x "$kicad10_root/usr/bin/kicad-cli" ] || [ ! -f "$kicad10_root/.quor-complete" ]; then
  need=$(missing mmdebstrap bubblewrap)
  if [ -n "$need" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
  fi
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || exit 1
  echo "setup: making KiCad 10's root in $kicad10_root (takes several minutes)" >&2
  start=$(date +%s)
  $SUDO mkdir -p "$kicad_roots"
  $SUDO rm -rf "$kicad10_root.partial"
  # kicad-cli 10 needs no desktop: leave out what only the editors and the
  # documentation use.
  $SUDO mmdebstrap --quiet --variant=apt --components=main \
    --include=kicad,kicad-demos,ca-certificates \
    --aptopt='APT::Install-Recommends "false"' \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    sid "$kicad10_root.partial" "$mirror"
  $SUDO touch "$kicad10_root.partial/.quor-complete"
  $SUDO rm -rf "$kicad10_root"
  $SUDO mv "$kicad10_root.partial" "$kicad10_root"
  echo "setup: KiCad 10's root took $(( $(date +%s) - start )) s and holds $(du -sh "$kicad10_root" | cut -f1)" >&2
fi
command -v bwrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends bubblewrap
}

# The browser tests' npm packages, exactly as the lock file pins them. Never
# lets a package download a browser of its own: Debian's chromium is used.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
want=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$repo/package-lock.json")
have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("") }' \
  "$repo/node_modules/playwright-core/package.json")
if [ "$want" != "$have" ]; then
  echo "setup: installing the browser tests' npm packages" >&2
  (cd "$repo" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
command -v chromium >/dev/null || { echo "setup: chromium is missing after install" >&2; exit 1; }
