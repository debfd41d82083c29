# States of processes, sockets and files as anyone on the machine can see
# them in /proc: what shell tests wait on, instead of a program's log
# lines. Each is a test (status 0 while the state holds), for wait_for.

# socket_inodes PID: the inodes of the sockets PID holds open, one a line.
socket_inodes() {
  local f l
  for f in /proc/"$1"/fd/*; do
    l=$(readlink "$f" 2>/dev/null) || continue
    case $l in socket:\[*\]) l=${l#socket:[}; echo "${l%]}" ;; esac
  done
}

# _inet_held PID TABLE PORT STATE: a socket that PID holds in the table
# /proc/PID/net/TABLE (its network namespace's) on local port PORT, in
# STATE ("" for any).
_inet_held() {
  local inodes port
  inodes=" $(socket_inodes "$1" | tr '\n' ' ') "
  port=$(printf ':%04X' "$3")
  awk -v port="$port" -v st="$4" -v inodes="$inodes" '
    NR > 1 && substr($2, length($2) - 4) == port && (st == "" || $4 == st) && index(inodes, " " $10 " ") { found = 1 }
    END { exit !found }' "/proc/$1/net/$2" 2>/dev/null
}

# tcp_listening PID PORT / udp_bound PID PORT
tcp_listening() { _inet_held "$1" tcp "$2" 0A; }
udp_bound() { _inet_held "$1" udp "$2" ""; }

# unix_listening PATH PID: a socket of PID listens at PATH. Read from the
# table, never probed: a connection would be a request PID must serve.
unix_listening() {
  local inodes _n _r _p flags _t _s inode path
  inodes=" $(socket_inodes "$2" | tr '\n' ' ') "
  while read -r _n _r _p flags _t _s inode path; do
    [ "$path" = "$1" ] && (((16#$flags) & 0x10000)) && [[ $inodes == *" $inode "* ]] && return 0
  done < <(tail -n +2 "/proc/$2/net/unix" 2>/dev/null)
  return 1
}

# locked_by PATH PID: PID holds a lock on the file PATH (/proc/locks).
locked_by() {
  local id major minor ino
  id=$(stat -c '%Hd %Ld %i' "$1" 2>/dev/null) || return 1
  read -r major minor ino <<<"$id"
  id=$(printf '%02x:%02x:%s' "$major" "$minor" "$ino")
  awk -v pid="$2" -v id="$id" '$2 != "->" && $5 == pid && $6 == id { found = 1 } END { exit !found }' /proc/locks
}

# lpd_started PID: the listener PID has published both its ports and taken
# the devices' ports, the notice port last.
lpd_started() {
  locked_by /var/tmp/com.quillmont.dxr.lpd.lock "$1" &&
    locked_by /var/tmp/com.quillmont.dxr.lpdusbhotplug.lock "$1" &&
    tcp_listening "$1" 3892 && udp_bound "$1" 3892
}

# push_client_attached LPD_PID: a local program is attached to the listener
# LPD_PID as its push client: the listener holds a connection on its local
# port and has read the client's first byte. Only while no other local
# program (a waiting pull job) is connected.
push_client_attached() {
  local port
  port=$(head -n 1 /var/tmp/com.quillmont.dxr.lpd.lock 2>/dev/null) && [ -n "$port" ] || return 1
  nsenter -t "$1" -n ss -tnHpi state established "( sport = :$port )" 2>/dev/null |
    awk -v pid="pid=$1," '
      /users:/ { held = $1 == 0 && index($0, pid) > 0; next }
      held && /bytes_received:/ { found = 1 }
      END { exit !found }'
}

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; status 1 when
# it did not within SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
