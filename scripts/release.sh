#!/usr/bin/env bash
# Builds the agent's Debian package and signs it for the self-updater.
#
#   scripts/release.sh PRIVATE_KEY_FILE [BUILD_DIR]
#
# PRIVATE_KEY_FILE is an Ed25519 private key in PEM form (openssl genpkey -algorithm ed25519). Writes
# BUILD_DIR/tindlewharf-dev-agent_{version}.deb and, beside it, {package}.sig: the base64 text of the raw
# 64-byte Ed25519 signature over the whole file, on one line. The version is the project's; the package's
# own control Version must be exactly that text, since the agent and the update installer refuse a package
# whose version is not the release tag's. The signature is checked against the key's public half before
# the script ends. Upload both files to "{update_base_url}/durivadu-linux/{version}/", then push the tag
# "v{version}".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 PRIVATE_KEY_FILE [BUILD_DIR]" >&2
    exit 2
fi
key=$(realpath "$1")
build=${2:-build-release}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DDEV_AGENT_BENCHMARKS=OFF >/dev/null
# Everything the package installs.
cmake --build "$build" --target dev-agent dev-agent-sandbox-exec dev-agent-install-update tindlewharf-db agents_data
version=$(tr -d '[:space:]' < "$build/VERSION")
(cd "$build" && cpack -G DEB >/dev/null)
package="$build/tindlewharf-dev-agent_${version}.deb"
[ -f "$package" ] || { echo "no package at $package" >&2; exit 1; }
# A version that names a path segment and orders as Debian orders it: no epoch, starts with a digit.
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || { echo "version $version cannot be a release tag" >&2; exit 1; }
[ "$(dpkg-deb --field "$package" Package)" = tindlewharf-dev-agent ] || { echo "package name is not tindlewharf-dev-agent" >&2; exit 1; }
control_version=$(dpkg-deb --field "$package" Version)
[ "$control_version" = "$version" ] || { echo "package Version $control_version is not the release version $version" >&2; exit 1; }

raw=$(mktemp)
pub=$(mktemp)
trap 'rm -f "$raw" "$pub"' EXIT
openssl pkeyutl -sign -inkey "$key" -rawin -in "$package" -out "$raw"
[ "$(stat -c %s "$raw")" -eq 64 ] || { echo "the key is not an Ed25519 key" >&2; exit 1; }
base64 -w0 "$raw" > "$package.sig"
echo >> "$package.sig"

openssl pkey -in "$key" -pubout -out "$pub"
openssl pkeyutl -verify -pubin -inkey "$pub" -rawin -in "$package" -sigfile "$raw" >/dev/null
echo "$package"
echo "$package.sig"
echo "tag to push: v$version"
echo "release key (/etc/tindlewharf-dev-agent/update-key): $(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)"
