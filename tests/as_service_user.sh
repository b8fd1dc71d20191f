#!/bin/sh
# Runs a test program as the packaged service runs the agent: as an unprivileged user. Root passes checks that
# such a user fails (it may join any namespace, open any device, exceed any process count), so a sandbox test
# run as root proves nothing about the service. Started as root (CI), it drops to `nobody` with no
# capabilities; started as anyone else, it runs the program as it is.
set -eu
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
    /usr/bin/env HOME=/nonexistent "$@"
