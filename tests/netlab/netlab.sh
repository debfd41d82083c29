# netlab.sh: a test network of one PC and N simulated devices, made of
# named network namespaces inside qdxr-sandbox. Source it; it refuses to
# act outside the sandbox, so nothing ever reaches the machine's network.
#
#   netlab_up N          create namespaces "pc" and "dev1".."devN", each with
#                        an interface eth0 linked by a veth pair to the bridge
#                        br0 in namespace "sw". Addresses from 192.0.2.0/24:
#                        pc 192.0.2.1, devK 192.0.2.(NETLAB_BASE+K). Every namespace
#                        has lo up and a route for 255.255.255.255 on eth0,
#                        so a limited broadcast reaches every device.
#   netlab_down          remove every namespace netlab_up made
#   netlab_addr NAME     print the address of "pc" or "devK"
#   netlab_exec NAME CMD [ARG...]
#                        run a command in that namespace
#   netlab_snmpd NAME DIR CONF-LINES
#                        start net-snmp's snmpd in namespace NAME in the
#                        foreground (background job), with its config and
#                        persistent state in DIR; CONF-LINES are appended to
#                        the config (e.g. "override OID octet_str \"x\"").
#                        Sets NETLAB_PID to its pid; waits until it listens.
#   netlab_wait_file FILE [SECONDS]
#                        wait until FILE exists (default 10 s); 1 on time-out
#
# Variables: NETLAB_DEVICES (count after netlab_up), NETLAB_NET (192.0.2),
# NETLAB_BASE (10; set it to 1 before netlab_up for up to 253 devices).

NETLAB_NET=192.0.2
NETLAB_DEVICES=0
NETLAB_BASE=${NETLAB_BASE:-10}

_netlab_check() {
  if [ "${QDXR_SANDBOX:-}" != 1 ]; then
    echo "netlab: only inside qdxr-sandbox" >&2
    return 1
  fi
}

netlab_addr() {
  case "$1" in
    pc) echo "$NETLAB_NET.1" ;;
    dev*) echo "$NETLAB_NET.$((NETLAB_BASE + ${1#dev}))" ;;
    *) echo "netlab: unknown host $1" >&2; return 1 ;;
  esac
}

netlab_exec() {
  local ns=$1; shift
  ip netns exec "$ns" "$@"
}

_netlab_host() {
  local name=$1 addr
  addr=$(netlab_addr "$name") || return 1
  ip netns add "$name"
  ip -n "$name" link set lo up
  ip link add eth0 netns "$name" type veth peer name "p-$name" netns sw
  ip -n sw link set "p-$name" master br0 up
  ip -n "$name" addr add "$addr/24" dev eth0
  ip -n "$name" link set eth0 up
  ip -n "$name" route add 255.255.255.255/32 dev eth0
}

netlab_up() {
  _netlab_check || return 1
  local n=${1:-1} i
  ip netns add sw
  ip -n sw link set lo up
  ip -n sw link add br0 type bridge
  ip -n sw link set br0 up
  _netlab_host pc || return 1
  for ((i = 1; i <= n; i++)); do
    _netlab_host "dev$i" || return 1
  done
  NETLAB_DEVICES=$n
  # The bridge forwards once its ports left the listening state.
  local t
  for ((t = 0; t < 50; t++)); do
    if ! ip -n sw -o link show master br0 | grep -qv 'state UP'; then break; fi
    sleep 0.1
  done
}

netlab_down() {
  _netlab_check || return 1
  local ns
  for ns in $(ip netns list | awk '{print $1}'); do
    case "$ns" in pc|sw|dev[0-9]*) ip netns del "$ns" ;; esac
  done
  NETLAB_DEVICES=0
}

netlab_wait_file() {
  local f=$1 limit=$(( ${2:-10} * 20 )) i
  for ((i = 0; i < limit; i++)); do
    [ -e "$f" ] && return 0
    sleep 0.05
  done
  return 1
}

netlab_snmpd() {
  _netlab_check || return 1
  local ns=$1 dir=$2; shift 2
  mkdir -p "$dir/persist"
  {
    echo "agentAddress udp:0.0.0.0:161"
    echo "rocommunity vorpal default"
    echo "persistentDir $dir/persist"
    printf '%s\n' "$@"
  } >"$dir/snmpd.conf"
  MIBS= SNMP_PERSISTENT_DIR="$dir/persist" ip netns exec "$ns" \
    snmpd -f -Lf "$dir/snmpd.log" -C -c "$dir/snmpd.conf" -I -smux -p "$dir/snmpd.pid" \
    </dev/null >/dev/null 2>&1 &
  NETLAB_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    if ip netns exec "$ns" ss -lun 2>/dev/null | grep -q ':161 '; then break; fi
    sleep 0.05
  done
}
