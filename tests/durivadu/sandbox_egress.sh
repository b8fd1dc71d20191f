#!/usr/bin/env bash
# Runs the egress test of the command sandbox (SandboxNetworkTest.AnIsolatedCommandReachesPublicAddressesOnly)
# inside a network of its own making, so that every address it tries, private ones included, lives in
# namespaces this script made and nothing it sends can leave the machine:
#   "machine"  the test's namespace: 192.0.2.1 on a veth, default route to the peer; the test program runs
#              here as an unprivileged user, as the packaged service runs the agent;
#   "peer"     the other end, 192.0.2.2, with no route out; it holds one address of each kind the policy
#              tells apart and a listener on all of them.
# Needs root to make the namespaces; anyone else skips (exit 77). Usage: sandbox_egress.sh TEST_PROGRAM
set -euo pipefail
program=$1
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "needs root and ip(8) to make its own network namespaces: skipped"
  exit 77
fi
machine=dev-agent-egress-machine-$$
peer=dev-agent-egress-peer-$$
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  ip netns del "$machine" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$machine"
ip netns add "$peer"
ip -n "$machine" link add eg0 type veth peer name eg1 netns "$peer"
ip -n "$machine" link set lo up
ip -n "$machine" addr add 192.0.2.1/24 dev eg0
ip -n "$machine" link set eg0 up
ip -n "$machine" route add default via 192.0.2.2
ip -n "$peer" link set lo up
ip -n "$peer" addr add 192.0.2.2/24 dev eg1
ip -n "$peer" link set eg1 up
declare -A addresses=([public]=198.51.100.7 [ten]=10.99.0.7 [private172]=172.16.0.7 [private192]=192.168.0.7
                      [shared]=100.64.0.7 [linklocal]=169.254.0.7)
peers=
for name in "${!addresses[@]}"; do
  ip -n "$peer" addr add "${addresses[$name]}/32" dev lo
  peers+="$name=${addresses[$name]} "
done
port=8765
ip netns exec "$peer" perl -MIO::Socket::INET -e '
  my $l = IO::Socket::INET->new(LocalAddr => "0.0.0.0", LocalPort => $ARGV[0], Listen => 64, ReuseAddr => 1)
    or die "listen: $!";
  while (my $c = $l->accept) { close $c }' "$port" &
listener=$!
# The listener is up once the peer's socket table shows it.
for _ in $(seq 100); do
  ip netns exec "$peer" grep -q ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && break
  sleep 0.05
done
ip netns exec "$machine" /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
  --bounding-set=-all /usr/bin/env HOME=/nonexistent EGRESS_OWN=192.0.2.1 EGRESS_PEERS="$peers" EGRESS_PORT="$port" \
  "$program" --gtest_filter=SandboxNetworkTest.AnIsolatedCommandReachesPublicAddressesOnly
