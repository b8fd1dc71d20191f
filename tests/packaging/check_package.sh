#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what an installation depends on: the files, the
# systemd unit, the sudoers drop-in and maintainer scripts that never restart the service.
#   check_package.sh BUILD_DIR VERSION UPDATE_INSTALLER
# UPDATE_INSTALLER is the installed path of the update installer, the one program sudoers may allow.
# Exit status 77 (skipped) when dpkg-deb or cpack is missing.
set -euo pipefail
build=$1
version=$2
installer=$3
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || { echo "dpkg-deb or cpack missing"; exit 77; }

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A package tree of its own, so a parallel run never reads a half-written package.
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
package="$work/out/tindlewharf-dev-agent_${version}.deb"
[ -f "$package" ] || fail "no package named tindlewharf-dev-agent_${version}.deb"

info=$(dpkg-deb --info "$package")
grep -q "^ Package: tindlewharf-dev-agent$" <<<"$info" || fail "package name"
grep -q "^ Version: ${version}$" <<<"$info" || fail "package version"
depends=$(grep "^ Depends:" <<<"$info")
for dep in bubblewrap slirp4netns git sudo; do
    grep -qE "[ ,]${dep}([ ,(]|$)" <<<"$depends" || fail "does not depend on $dep: $depends"
done

contents=$(dpkg-deb --contents "$package")
has() { grep -qE "$1" <<<"$contents" || fail "missing in package: $1"; }
has ' \./(usr|usr/local)/bin/dev-agent$'
has ' \./(usr|usr/local)/bin/dev-agent-sandbox-exec$'
has ' \./(usr|usr/local)/share/dev-agent/VERSION$'
has ' \./(usr|usr/local)/share/dev-agent/agents/[^/]+\.md$'
has ' \./lib/systemd/system/tindlewharf-dev-agent\.service$'
has '^-r--r----- root/root .* \./etc/sudoers\.d/tindlewharf-dev-agent$'
# The installer runs as root: root's, not set-user-ID (sudo is what raises it), and where sudoers says.
has "^-rwxr-xr-x root/root .* \\.${installer//./\\.}\$"
has '^-rw-r----- root/root .* \./etc/tindlewharf-dev-agent/agent\.env$'

dpkg-deb -x "$package" "$work/root"
dpkg-deb -e "$package" "$work/control"
[ "$(tr -d '[:space:]' < "$(ls "$work"/root/usr/share/dev-agent/VERSION "$work"/root/usr/local/share/dev-agent/VERSION 2>/dev/null | head -1)")" = "$version" ] \
    || fail "VERSION does not hold $version"

unit="$work/root/lib/systemd/system/tindlewharf-dev-agent.service"
for line in '^User=tindlewharf-dev-agent$' '^Restart=always$' '^EnvironmentFile=/etc/tindlewharf-dev-agent/agent\.env$' \
            '^WorkingDirectory=/' '^ExecStart=/.*/bin/dev-agent$' '^PrivateTmp=yes$' \
            '^TasksMax=[0-9]+$' '^MemoryMax=[0-9]+(%|[KMGT])$' '^OOMScoreAdjust=-[0-9]+$' '^Delegate=yes$' \
            '^DeviceAllow=/dev/net/tun rw$'; do
    grep -qE "$line" "$unit" || fail "unit lacks $line"
done
# sudo needs set-user-ID and dpkg a writable /usr and /etc, all inside the service's namespace.
# A delegated cgroup subtree is useless read-only, which ProtectControlGroups makes it. A sandbox's own /proc
# needs the service's /proc uncovered, which ProtectKernelTunables, ProtectKernelLogs and ProtectProc are not.
for line in '^NoNewPrivileges=(yes|true)' '^ProtectSystem=' '^ReadOnlyPaths=.*(/workspace|/usr)' '^InaccessiblePaths=' \
            '^RestrictNamespaces=(yes|true)' '^PrivateUsers=(yes|true)' '^ProtectControlGroups=(yes|true)' \
            '^ProtectKernelTunables=(yes|true)' '^ProtectKernelLogs=(yes|true)' '^ProtectProc='; do
    if grep -qE "$line" "$unit"; then fail "unit sets $line, which breaks updates, git or the sandbox"; fi
done
# The agent is the last the OOM killer picks, but not exempt: -1000 would leave the kernel nothing to take.
oom=$(sed -n 's/^OOMScoreAdjust=//p' "$unit")
[ "$oom" -le -500 ] && [ "$oom" -gt -1000 ] || fail "OOMScoreAdjust=$oom: the agent must be the last picked, not exempt"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "$work/root$exec_start" ] || fail "ExecStart $exec_start is not in the package"

sudoers="$work/root/etc/sudoers.d/tindlewharf-dev-agent"
rules=$(grep -vE '^\s*(#|$)' "$sudoers")
[ "$(wc -l <<<"$rules")" -eq 1 ] || fail "sudoers drop-in holds more than one rule"
# One command, the installer, with "" (no arguments at all): no wildcard, no other program.
[ "$rules" = "tindlewharf-dev-agent ALL=(root) NOPASSWD: $installer \"\"" ] || fail "sudoers rule: $rules"
if command -v visudo >/dev/null; then visudo -cf "$sudoers" >/dev/null || fail "visudo rejects the drop-in"; fi

for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
    if grep -vE '^\s*#' "$work/control/$script" | grep -nE 'restart|reload-or|invoke-rc\.d|deb-systemd-invoke|kill|systemctl[^#]* start'; then
        fail "$script restarts or starts the service"
    fi
done
# The only stop is in the branch for removal, never on upgrade.
stops=$(grep -c 'systemctl stop' "$work/control/prerm" "$work/control/postinst" "$work/control/postrm" | awk -F: '{s+=$2} END {print s}')
[ "$stops" -eq 1 ] || fail "expected exactly one systemctl stop, found $stops"
awk '/^ *remove\|deconfigure\)/ {b=1} /;;/ {b=0} /systemctl stop/ && !b {bad=1} END {exit bad}' "$work/control/prerm" \
    || fail "prerm stops the service outside the removal branch"
# And the upgrade branches of prerm run no program at all, with systemd present or not.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$0 $*" >> %s/calls\n' "$work" > "$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
for arg in upgrade failed-upgrade; do
    PATH="$work/bin:$PATH" sh "$work/control/prerm" "$arg" 1.0.0
done
[ ! -s "$work/calls" ] || fail "prerm upgrade called: $(cat "$work/calls")"

grep -qx '/etc/tindlewharf-dev-agent/agent.env' "$work/control/conffiles" || fail "environment file is not a conffile"

# postinst configure, run for real in a private mount namespace whose /etc and /var are overlays on the real
# ones, so the real system never changes (only /workspace is pointed into the scratch directory): the update
# spool is the service user's, the installer's directory root's alone, and a key an older installation kept
# in the environment file moves into the root-owned key file.
mkdir -p "$work/ns"/{etc-up,etc-work,var-up,var-work}
overlays="mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/ns/etc-up,workdir=$work/ns/etc-work /etc
mount -t overlay overlay -o lowerdir=/var,upperdir=$work/ns/var-up,workdir=$work/ns/var-work /var"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private -- sh -ec "$overlays" 2>/dev/null; then
    sed "s|/workspace|$work/ns/workspace|g" "$work/control/postinst" > "$work/ns/postinst"
    out=$(PATH="$work/bin:$PATH" unshare --mount --propagation private -- sh -ec "$overlays
        cp -a '$work/root/etc/.' /etc/
        printf 'Update_Public_Key = \"QUJDRA==\"\\n' >> /etc/tindlewharf-dev-agent/agent.env
        sh '$work/ns/postinst' configure >/dev/null
        stat -c '%n %U %a' /var/spool/tindlewharf-dev-agent /var/cache/tindlewharf-dev-agent /etc/tindlewharf-dev-agent/update-key
        cat /etc/tindlewharf-dev-agent/update-key" 2>&1) || fail "postinst configure failed: $out"
    expected="/var/spool/tindlewharf-dev-agent tindlewharf-dev-agent 700
/var/cache/tindlewharf-dev-agent root 700
/etc/tindlewharf-dev-agent/update-key root 644
QUJDRA=="
    [ "$out" = "$expected" ] || fail "after postinst configure: $out"
else
    echo "postinst configure not run: needs root and overlay mounts in a mount namespace"
fi

if command -v systemd-analyze >/dev/null; then
    # Verified as installed: the ExecStart path points into the unpacked tree.
    sed "s|^ExecStart=.*|ExecStart=$work/root$exec_start|" "$unit" > "$work/tindlewharf-dev-agent.service"
    out=$(systemd-analyze verify "$work/tindlewharf-dev-agent.service" 2>&1 || true)
    if grep -i 'tindlewharf-dev-agent.service' <<<"$out" | grep -viE 'user|group|not found|No such file|bus' ; then
        fail "systemd-analyze verify: $out"
    fi
fi
echo "package checks passed: $package"
