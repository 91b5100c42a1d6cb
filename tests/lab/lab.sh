#!/usr/bin/env bash
# The network lab: three network namespaces joined by veth links, with the
# real proxy core as the server, an HTTP(S) echo server and a DNS server as
# the "internet". Everything lives in namespaces named qvlab-*; nothing is
# added to the machine's own network.
#
#   lab.sh run <core> <folder> -- <command…>   set the lab up, run the command
#                                              inside the client namespace, tear
#                                              everything down (exit code: the
#                                              command's; 77 when the lab cannot
#                                              run here)
#   lab.sh up <core> <folder>                  set up only (for working by hand)
#   lab.sh down                                stop every lab process, delete
#                                              every lab namespace
#   lab.sh server-core stop|start <folder>     the server namespace's core
#   lab.sh check                               list what is left of the lab
#
# Addresses (all from 198.18.0.0/15, the benchmarking range):
#   client   198.18.1.2       (veth qvl-c  <-> qvl-ci 198.18.1.1 in inet)
#   server   198.18.2.2-.10 (veth qvl-s  <-> qvl-si 198.18.2.1 in inet; one
#            server group each, see lab_config.py; the shadowsocks plug-ins'
#            servers run there beside the core)
#   inet     198.18.3.10 tunnelled site, 198.18.3.53 DNS, 198.18.4.10 direct
#            site, 198.18.5.10 direct network, 198.18.6.10 country network,
#            198.18.3.20 the service's access gateway (when QUORVEL_LAB_SERVICE
#            names the service stand-in, it runs in inet and its gateway is
#            forwarded there)
# The inet namespace forwards between the two links, so the server reaches
# the internet and the client reaches both only through veth links.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=qvlab-client
server=qvlab-server
inet=qvlab-inet
server_hosts="2 3 4 5 6 7 8 9 10"  # the server's addresses 198.18.2.<host>

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Stops every process in a lab namespace and deletes the namespace. Safe to
# run any number of times, also after a run that was killed.
down() {
    local ns pids
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^qvlab-' || true); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        if [ -n "$pids" ]; then
            kill -TERM $pids 2>/dev/null || true
            for _ in $(seq 1 30); do
                pids=$(ip netns pids "$ns" 2>/dev/null || true)
                [ -z "$pids" ] && break
                sleep 0.1
            done
            [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
        fi
        ip netns delete "$ns" 2>/dev/null || true
    done
    rm -rf /etc/netns/qvlab-*
    if [ -e /etc/netns/.qvlab-created ]; then
        rm -f /etc/netns/.qvlab-created
        rmdir /etc/netns 2>/dev/null || true
    fi
}

# What is left of the lab: namespaces, links and processes. Prints nothing
# and succeeds when nothing is left.
check() {
    local left=0
    if ip netns list 2>/dev/null | grep -q '^qvlab-'; then
        echo "lab namespaces left: $(ip netns list | grep '^qvlab-' | tr '\n' ' ')"; left=1
    fi
    if ip -o link show 2>/dev/null | grep -q ' qvl-'; then
        echo "lab links left: $(ip -o link show | grep ' qvl-' | awk -F': ' '{print $2}' | tr '\n' ' ')"; left=1
    fi
    # The lab's own programs (this script's processes are not among them),
    # read from /proc so that nothing beyond bash is needed.
    # The test program by its own name only: a compiler building it (its
    # sources' paths name it) is not the lab's.
    local processes="" pid line program
    for pid in /proc/[0-9]*; do
        line=$(tr '\0' ' ' 2>/dev/null < "$pid/cmdline") || continue
        program=${line%% *}
        case $line in
            *lab.sh*) ;;
            *lab_http.py*|*lab_forward.py*|*lab-server.json*|*listen-address=198.18.3.53*|*lab-service-certs*|*obfs-server*|*ss-v2ray-plugin*)
                processes+="${pid#/proc/} ${line:0:150};" ;;
            *)
                if [ "${program##*/}" = lab_tests ]; then processes+="${pid#/proc/} ${line:0:150};"; fi ;;
        esac
    done
    if [ -n "$processes" ]; then echo "lab processes left: $processes"; left=1; fi
    return $left
}

# A lab that cannot run here is a skip (exit 77) for a developer; where no
# test may skip (QUORVEL_NO_SKIPS=1, set by scripts/test.sh in CI) it fails.
skip() {
    if [ "${QUORVEL_NO_SKIPS:-}" = 1 ]; then echo "lab cannot run, and it must here (QUORVEL_NO_SKIPS): $*"; exit 1; fi
    echo "lab skipped: $*"
    exit 77
}
need() {
    local missing=()
    for tool in ip openssl python3 dnsmasq; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
    if [ "$(id -u)" != 0 ]; then skip "the network lab needs root (network namespaces)"; fi
    if [ ${#missing[@]} -gt 0 ]; then skip "missing ${missing[*]}"; fi
    if [ ! -x "$1" ]; then skip "no proxy core at $1 (run scripts/build-core.sh)"; fi
    if [ ! -c /dev/net/tun ]; then skip "no /dev/net/tun"; fi
}

# Test CA, the server's certificate, and the internet's certificate: its
# sites, the REALITY handshake target www.lab.test, and the DNS-over-HTTPS
# front also as 1.1.1.1 (the address the client's tunnelled DNS server is
# written with; the server core hands those connections to the front).
certificates() {
    local dir=$1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Quorvel lab CA" \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    leaf "$dir" server "server.lab.test" "DNS:server.lab.test,$(printf 'IP:198.18.2.%s,' $server_hosts | sed 's/,$//')"
    leaf "$dir" web "www.lab.test" "DNS:www.lab.test,DNS:tunnel.lab.test,IP:198.18.3.10,IP:198.18.3.53,IP:1.1.1.1"
}
leaf() {
    local dir=$1 name=$2 cn=$3 san=$4
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$cn" \
        -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
        -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
}

wait_for() {  # <what> <tries of 0.1 s> <command…>
    local what=$1 tries=$2; shift 2
    for _ in $(seq 1 "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "lab: $what did not come up" >&2
    return 1
}

start_server_core() {
    local core=$1 dir=$2
    # Started as a simple command, so $! is the core itself (ip netns exec
    # replaces itself with the program).
    ip netns exec $server "$core" run -c "$dir/lab-server.json" >> "$dir/server-core.log" 2>&1 < /dev/null &
    echo $! > "$dir/server-core.pid"
    disown $!
    wait_for "the server core" 100 in_ns $server bash -c 'exec 3<>/dev/tcp/198.18.2.2/4431'
}

up() {
    local core=$1 dir=$2
    need "$core"
    down
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    rm -f "$dir"/*.log "$dir"/*.out

    ip netns add $client
    # Inside the client namespace /etc/resolv.conf names the lab's DNS server
    # (ip netns exec mounts /etc/netns/<name>/ files over /etc/).
    if [ ! -d /etc/netns ]; then mkdir /etc/netns && touch /etc/netns/.qvlab-created; fi
    mkdir -p /etc/netns/$client
    echo "nameserver 198.18.3.53" > /etc/netns/$client/resolv.conf
    ip netns add $server
    ip netns add $inet
    for ns in $client $server $inet; do in_ns $ns ip link set lo up; done
    ip link add qvl-c netns $client type veth peer name qvl-ci netns $inet
    ip link add qvl-s netns $server type veth peer name qvl-si netns $inet
    in_ns $client ip addr add 198.18.1.2/24 dev qvl-c
    in_ns $inet ip addr add 198.18.1.1/24 dev qvl-ci
    # 198.18.2.2 first: the server's traffic to the internet leaves from it.
    for host in $server_hosts; do in_ns $server ip addr add "198.18.2.$host/24" dev qvl-s; done
    in_ns $inet ip addr add 198.18.2.1/24 dev qvl-si
    for address in 198.18.3.10 198.18.3.20 198.18.3.53 198.18.4.10 198.18.5.10 198.18.6.10; do
        in_ns $inet ip addr add "$address/32" dev lo
    done
    for link in "$client qvl-c" "$server qvl-s" "$inet qvl-ci" "$inet qvl-si"; do
        in_ns ${link% *} ip link set ${link#* } up
    done
    in_ns $client ip route add default via 198.18.1.1
    in_ns $server ip route add default via 198.18.2.1
    # The links' IPv6 link-local addresses settle (duplicate address
    # detection) before anything looks at the namespaces' network state.
    for ns in $client $server $inet; do
        wait_for "the links of $ns" 100 bash -c "[ -z \"\$(ip netns exec $ns ip -6 addr show tentative)\" ]"
    done
    in_ns $inet sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'

    certificates "$dir"
    local keys uuid ss2022 private public wg_server wg_client
    uuid=$("$core" generate uuid)
    ss2022=$("$core" generate rand --base64 16)
    keys=$("$core" generate reality-keypair)
    private=$(printf '%s\n' "$keys" | sed -n 's/^PrivateKey: //p')
    public=$(printf '%s\n' "$keys" | sed -n 's/^PublicKey: //p')
    wg_server=$("$core" generate wg-keypair)
    wg_client=$("$core" generate wg-keypair)
    python3 "$here/lab_config.py" --dir="$dir" --uuid="$uuid" --ss2022="$ss2022" \
        --reality-private="$private" --reality-public="$public" \
        --wg-server-private="$(printf '%s\n' "$wg_server" | sed -n 's/^PrivateKey: //p')" \
        --wg-server-public="$(printf '%s\n' "$wg_server" | sed -n 's/^PublicKey: //p')" \
        --wg-client-private="$(printf '%s\n' "$wg_client" | sed -n 's/^PrivateKey: //p')" \
        --wg-client-public="$(printf '%s\n' "$wg_client" | sed -n 's/^PublicKey: //p')" \
        --wg-psk="$("$core" generate rand --base64 32)"

    # The internet: DNS for the lab's names (every query logged with its
    # source) and the HTTP(S) echo server. The engine's DNS probe asks for
    # www.microsoft.com; the lab answers it so that no probe looks further.
    in_ns $inet dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=198.18.3.53 --bind-interfaces \
        --log-queries=extra --log-facility="$dir/dns.log" --pid-file= \
        --address=/tunnel.lab.test/198.18.3.10 --address=/direct.lab.test/198.18.4.10 \
        --address=/country.lab.test/198.18.6.10 --address=/www.lab.test/198.18.3.10 \
        --address=/service.lab.test/198.18.3.10 --address=/lab.test/ \
        --address=/www.microsoft.com/198.18.3.10 \
        > "$dir/dnsmasq.out" 2>&1 < /dev/null &
    in_ns $inet python3 "$here/lab_http.py" --log "$dir/http.log" --cert "$dir/web.pem" --key "$dir/web.key" \
        --address 198.18.3.10 --address 198.18.3.53 --address 198.18.4.10 --address 198.18.5.10 --address 198.18.6.10 \
        --dns 198.18.3.53 > "$dir/http.out" 2>&1 < /dev/null &
    wait_for "the HTTP server" 100 in_ns $inet bash -c 'exec 3<>/dev/tcp/198.18.3.10/80'
    start_server_core "$core" "$dir"
    start_forwards "$dir"
    start_plugins "$dir"
    echo "$core" > "$dir/core-path"
    cp "$dir/ca.pem" "$dir/trust.pem"
    if [ -n "${QUORVEL_LAB_SERVICE:-}" ]; then start_service "$dir"; fi
}

# The server's WebSocket and HTTP-upgrade inbounds listen on 127.0.0.1; each
# is put at its server address with 10 ms of latency on its answers
# (lab_config.py writes forwards.txt, lab_forward.py says why).
start_forwards() {
    local dir=$1 address port inner
    while read -r address port inner; do
        in_ns $server python3 "$here/lab_forward.py" --listen "$address" --port "$port" --target-port "$inner" \
            --answer-delay 10 --log "$dir/forward-$address-$port.log" > /dev/null 2>&1 < /dev/null &
        disown $!
    done < "$dir/forwards.txt"
    while read -r address port inner; do
        wait_for "the forwarder at $address:$port" 100 in_ns $server bash -c "exec 3<>/dev/tcp/$address/$port"
    done < "$dir/forwards.txt"
}

# The shadowsocks plug-ins' server halves, in front of the server core's
# plain shadowsocks inbound on 127.0.0.1:18388 (lab_config.py: PLUGIN_PORT,
# PLUGIN_BACKEND_PORT and the rows that use them). Without the programs
# (scripts/packages.txt installs them) the lab runs, and those rows fail.
start_plugins() {
    local dir=$1 program missing=()
    for program in obfs-server ss-v2ray-plugin; do command -v $program >/dev/null 2>&1 || missing+=($program); done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "lab: missing ${missing[*]} (scripts/setup.sh installs them): the shadowsocks plug-in rows cannot connect" >&2
        return 0
    fi
    local backend=127.0.0.1:18388 port=8390
    in_ns $server obfs-server -s 198.18.2.6 -p $port --obfs http -r $backend > "$dir/obfs-http.log" 2>&1 < /dev/null &
    disown $!
    in_ns $server obfs-server -s 198.18.2.7 -p $port --obfs tls -r $backend > "$dir/obfs-tls.log" 2>&1 < /dev/null &
    disown $!
    in_ns $server ss-v2ray-plugin -server -localAddr 198.18.2.5 -localPort $port -remoteAddr ${backend%:*} \
        -remotePort ${backend#*:} -mode websocket -path /ss -tls -host server.lab.test \
        -cert "$dir/server.pem" -key "$dir/server.key" -loglevel warning > "$dir/v2ray-plugin-tls.log" 2>&1 < /dev/null &
    disown $!
    in_ns $server ss-v2ray-plugin -server -localAddr 198.18.2.9 -localPort $port -remoteAddr ${backend%:*} \
        -remotePort ${backend#*:} -mode websocket -path /ss -loglevel warning > "$dir/v2ray-plugin.log" 2>&1 < /dev/null &
    disown $!
    local address
    for address in 198.18.2.5 198.18.2.6 198.18.2.7 198.18.2.9; do
        wait_for "the shadowsocks plug-in on $address" 100 in_ns $server bash -c "exec 3<>/dev/tcp/$address/$port"
    done
}

# The service stand-in in the internet namespace (it listens on that
# namespace's 127.0.0.1) with its gateway forwarded to 198.18.3.20:443. Its
# start line goes to service.json; its CA joins trust.pem, the authorities
# the cores trust.
start_service() {
    local dir=$1 gateway
    rm -f "$dir/service.json"
    ip netns exec $inet "$QUORVEL_LAB_SERVICE" --certs "$dir/lab-service-certs" --quiet \
        > "$dir/service.json" 2> "$dir/service.err" < /dev/null &
    disown $!
    wait_for "the service stand-in" 200 grep -q gateway_port "$dir/service.json"
    gateway=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["gateway_port"])' "$dir/service.json")
    ip netns exec $inet python3 "$here/lab_forward.py" --listen 198.18.3.20 --port 443 --target-port "$gateway" \
        --log "$dir/gateway.log" > "$dir/forward.out" 2>&1 < /dev/null &
    disown $!
    wait_for "the gateway forwarder" 100 in_ns $inet bash -c 'exec 3<>/dev/tcp/198.18.3.20/443'
    cat "$dir/lab-service-certs/ca.pem" >> "$dir/trust.pem"
}

case ${1:-} in
    up) up "$2" "$3" ;;
    down) down ;;
    check) check ;;
    run)
        core=$2 dir=$3
        shift 3
        [ "${1:-}" = "--" ] && shift
        need "$core"
        trap 'down' EXIT
        trap 'exit 130' INT TERM
        up "$core" "$dir"
        code=0
        # Desktop systems let every user open the TUN device (mode 0666) and
        # leave the rights to the capability; where this machine's is root's
        # alone, the client namespace (its own mount namespace) gets a node
        # with the desktop's mode over it, so the core runs as the
        # unprivileged user with the tunnel's capabilities as on a desktop.
        # The machine's own device is not changed.
        in_ns $client bash -c '
            dir=$1; shift
            if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
                # On a small file system of its own: the lab folder may be
                # on one mounted without device files.
                mkdir -p "$dir/dev" &&
                    mount -t tmpfs -o size=64k,mode=0755 quorvel-lab-dev "$dir/dev" &&
                    mknod -m 0666 "$dir/dev/tun" c 10 200 &&
                    mount --bind "$dir/dev/tun" /dev/net/tun || exit 77
            fi
            exec "$@"' lab-client "$dir" env QUORVEL_LAB_DIR="$dir" QUORVEL_LAB_SCRIPT="$here/lab.sh" "$@" || code=$?
        down
        trap - EXIT
        if ! left=$(check); then echo "lab: left behind: $left" >&2; [ $code = 0 ] && code=1; fi
        exit $code ;;
    server-core)
        dir=$3
        case $2 in
            stop)
                pid=$(cat "$dir/server-core.pid")
                kill -KILL "$pid" 2>/dev/null || true
                while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done ;;
            start) start_server_core "$(cat "$dir/core-path")" "$dir" ;;
        esac ;;
    *) sed -n 2,25p "$0"; exit 2 ;;
esac
