#!/usr/bin/env python3
"""Writes the lab's server core configuration (lab-server.json) and the client's
subscription body (subscription.json, core form with "outbounds" and
"endpoints") into the lab folder. Server addresses, each one server group on
the client (a group holds one profile per protocol type, so the transports of
one type live on addresses of their own):

  198.18.2.2  "Lab main"      hysteria2 (salamander obfs), vless (vision), trojan,
                              shadowsocks (aes-256-gcm), tuic
  198.18.2.3  "Lab variants"  vless REALITY (vision), shadowsocks 2022
  198.18.2.4  "Lab fallback"  hysteria2 that accepts and then carries nothing
                              (every stream rejected), vless (vision)
  198.18.2.5  "Lab ws"        over WebSocket with TLS: vmess (security auto,
                              early data in Sec-WebSocket-Protocol, own Host
                              header, xudp), vless, trojan; shadowsocks with
                              v2ray-plugin (websocket, tls)
  198.18.2.6  "Lab grpc"      over gRPC with TLS: vmess (aes-128-gcm), vless,
                              trojan; shadowsocks with obfs-local (http)
  198.18.2.7  "Lab upgrade"   over HTTP upgrade: vmess without TLS
                              (chacha20-poly1305), vless and trojan with TLS;
                              shadowsocks with obfs-local (tls)
  198.18.2.8  "Lab h2"        over the HTTP transport with TLS: vmess (security
                              none), vless, trojan
  198.18.2.9  "Lab plain"     without TLS: vmess over WebSocket, socks 5
                              without a user, http with a user; shadowsocks
                              with v2ray-plugin (websocket)
  198.18.2.10 "Lab others"    anytls, WireGuard (an endpoint), hysteria (v1,
                              obfs, auth_str), socks 5 with a user, http over TLS

The shadowsocks plug-ins' server halves (obfs-server, ss-v2ray-plugin in
server mode) are not part of the core: lab.sh runs them on the addresses above
(port PLUGIN_PORT) in front of one plain shadowsocks inbound on 127.0.0.1
(port PLUGIN_BACKEND_PORT). WireGuard's server is an endpoint that listens on
every address of the server namespace.

TLS: the client trusts the lab's CA through the profile's own "certificate"
field (the core then trusts only that certificate; v2ray-plugin takes it as
"certRaw" in its options); REALITY needs no certificate (the public key is the
pin). No profile uses "insecure".
"""
import argparse
import json
import os

# The shadowsocks plug-ins' servers (started by lab.sh) listen on PLUGIN_PORT
# and hand the unwrapped stream to the core's shadowsocks inbound on
# 127.0.0.1:PLUGIN_BACKEND_PORT.
PLUGIN_PORT = 8390
PLUGIN_BACKEND_PORT = 18388
PLUGIN_METHOD = "chacha20-ietf-poly1305"
WIREGUARD_PORT = 51820
# The WebSocket and HTTP-upgrade inbounds listen on 127.0.0.1 (port
# FORWARD_BASE + 100 * host + port % 100); lab.sh puts each at its server
# address through lab_forward.py with answers delayed (see there), as
# forwards.txt lists: "<address> <port> <inbound's port>" a line.
FORWARD_BASE = 20000
ANSWER_DELAY_TRANSPORTS = ("ws", "httpupgrade")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--uuid", required=True)
    p.add_argument("--ss2022", required=True)
    p.add_argument("--reality-private", required=True)
    p.add_argument("--reality-public", required=True)
    p.add_argument("--wg-server-private", required=True)
    p.add_argument("--wg-server-public", required=True)
    p.add_argument("--wg-client-private", required=True)
    p.add_argument("--wg-client-public", required=True)
    p.add_argument("--wg-psk", required=True)
    a = p.parse_args()
    d = a.dir
    ca = open(os.path.join(d, "ca.pem"), encoding="ascii").read()
    password = "lab-" + a.uuid[:8]
    obfs = "obfs-" + a.uuid[-8:]
    short_id = "0123abcd"
    server_tls = {"enabled": True, "server_name": "server.lab.test",
                  "certificate_path": os.path.join(d, "server.pem"), "key_path": os.path.join(d, "server.key")}

    def tls(**extra):
        return dict(server_tls, **extra)

    def at(address, tag, kind, port, **fields):
        return dict({"type": kind, "tag": tag, "listen": address, "listen_port": port}, **fields)

    vision = [{"name": "lab", "uuid": a.uuid, "flow": "xtls-rprx-vision"}]
    inbounds = []
    for address, prefix in (("198.18.2.2", "main"), ("198.18.2.4", "fallback")):
        inbounds.append(at(address, prefix + "-hysteria2", "hysteria2", 4434, users=[{"name": "lab", "password": password}],
                           obfs={"type": "salamander", "password": obfs}, tls=tls()))
        inbounds.append(at(address, prefix + "-vless", "vless", 4431, users=vision, tls=tls()))
    inbounds += [
        at("198.18.2.2", "main-trojan", "trojan", 4433, users=[{"name": "lab", "password": password}], tls=tls()),
        at("198.18.2.2", "main-shadowsocks", "shadowsocks", 8388, method="aes-256-gcm", password=password),
        at("198.18.2.2", "main-tuic", "tuic", 4435, users=[{"name": "lab", "uuid": a.uuid, "password": password}],
           congestion_control="bbr", tls=tls(alpn=["h3"])),
        at("198.18.2.3", "variants-vless-reality", "vless", 4432, users=vision,
           tls={"enabled": True, "server_name": "www.lab.test",
                "reality": {"enabled": True, "handshake": {"server": "198.18.3.10", "server_port": 443},
                            "private_key": a.reality_private, "short_id": [short_id]}}),
        at("198.18.2.3", "variants-shadowsocks-2022", "shadowsocks", 8389, method="2022-blake3-aes-128-gcm",
           password=a.ss2022),
    ]

    # The transports (one address per transport) and the other protocols.
    lab_user = [{"name": "lab", "password": password}]
    vmess_users = [{"name": "lab", "uuid": a.uuid, "alterId": 0}]
    vless_users = [{"name": "lab", "uuid": a.uuid}]
    transports = {
        "ws": {"type": "ws", "path": "/ws", "max_early_data": 2048, "early_data_header_name": "Sec-WebSocket-Protocol"},
        "grpc": {"type": "grpc", "service_name": "LabTunnel"},
        "httpupgrade": {"type": "httpupgrade", "path": "/upgrade"},
        "http": {"type": "http", "path": "/h2"},
    }
    forwards = []

    def over_transport(address, tag, kind, port, transport, **fields):
        if transport not in ANSWER_DELAY_TRANSPORTS:
            return at(address, tag, kind, port, transport=transports[transport], **fields)
        inner = FORWARD_BASE + 100 * int(address.rsplit(".", 1)[1]) + port % 100
        forwards.append("%s %d %d" % (address, port, inner))
        return at("127.0.0.1", tag, kind, inner, transport=transports[transport], **fields)

    for address, prefix, transport, vmess_tls in (("198.18.2.5", "ws", "ws", True), ("198.18.2.6", "grpc", "grpc", True),
                                                  ("198.18.2.7", "upgrade", "httpupgrade", False),
                                                  ("198.18.2.8", "h2", "http", True)):
        vmess_tls_field = {"tls": tls()} if vmess_tls else {}
        inbounds += [
            over_transport(address, prefix + "-vmess", "vmess", 4441, transport, users=vmess_users, **vmess_tls_field),
            over_transport(address, prefix + "-vless", "vless", 4442, transport, users=vless_users, tls=tls()),
            over_transport(address, prefix + "-trojan", "trojan", 4443, transport, users=lab_user, tls=tls()),
        ]
    inbounds += [
        over_transport("198.18.2.9", "plain-vmess", "vmess", 4441, "ws", users=vmess_users),
        at("198.18.2.9", "plain-socks", "socks", 1080),
        at("198.18.2.9", "plain-http", "http", 8080, users=[{"username": "lab", "password": password}]),
        at("198.18.2.10", "others-anytls", "anytls", 4444, users=lab_user, tls=tls()),
        at("198.18.2.10", "others-hysteria", "hysteria", 4445, up_mbps=100, down_mbps=100, obfs=obfs,
           users=[{"name": "lab", "auth_str": password}], tls=tls()),
        at("198.18.2.10", "others-socks", "socks", 1080, users=[{"username": "lab", "password": password}]),
        at("198.18.2.10", "others-http", "http", 8443, users=[{"username": "lab", "password": password}], tls=tls()),
        at("127.0.0.1", "plugin-shadowsocks", "shadowsocks", PLUGIN_BACKEND_PORT, method=PLUGIN_METHOD,
           password=password),
    ]
    # WireGuard's server listens on every address of the namespace; its peer
    # is the client's endpoint. The tunnel's own addresses are from the lab's
    # range too.
    endpoints = [{"type": "wireguard", "tag": "others-wireguard", "address": ["198.19.77.1/32"],
                  "private_key": a.wg_server_private, "listen_port": WIREGUARD_PORT,
                  "peers": [{"public_key": a.wg_client_public, "pre_shared_key": a.wg_psk,
                             "allowed_ips": ["198.19.77.2/32"]}]}]

    server = {
        "log": {"level": "info", "timestamp": True},
        "inbounds": inbounds,
        "endpoints": endpoints,
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"rules": [
            {"inbound": ["fallback-hysteria2"], "action": "reject"},
            # The client's tunnelled DNS server is written as DNS over HTTPS on
            # 1.1.1.1; in the lab that is the internet's DoH front.
            {"ip_cidr": ["1.1.1.1/32"], "port": [443], "action": "route", "outbound": "direct",
             "override_address": "198.18.3.53"},
            {"ip_is_private": True, "action": "reject"},
        ], "final": "direct"},
    }
    with open(os.path.join(d, "lab-server.json"), "w", encoding="utf-8") as f:
        json.dump(server, f, indent=1)
    with open(os.path.join(d, "forwards.txt"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in forwards))

    pin = {"enabled": True, "server_name": "server.lab.test", "certificate": ca}
    outbounds = []
    for address, group in (("198.18.2.2", "Lab main"), ("198.18.2.4", "Lab fallback")):
        outbounds.append({"type": "hysteria2", "tag": group + " hysteria2", "server": address, "server_port": 4434,
                          "password": password, "obfs": {"type": "salamander", "password": obfs}, "tls": pin})
        outbounds.append({"type": "vless", "tag": group + " vless", "server": address, "server_port": 4431,
                          "uuid": a.uuid, "flow": "xtls-rprx-vision", "tls": pin})
    outbounds += [
        {"type": "trojan", "tag": "Lab main trojan", "server": "198.18.2.2", "server_port": 4433,
         "password": password, "tls": pin},
        {"type": "shadowsocks", "tag": "Lab main shadowsocks", "server": "198.18.2.2", "server_port": 8388,
         "method": "aes-256-gcm", "password": password},
        {"type": "tuic", "tag": "Lab main tuic", "server": "198.18.2.2", "server_port": 4435, "uuid": a.uuid,
         "password": password, "tls": dict(pin, alpn=["h3"])},
        {"type": "vless", "tag": "Lab variants vless-reality", "server": "198.18.2.3", "server_port": 4432,
         "uuid": a.uuid, "flow": "xtls-rprx-vision",
         "tls": {"enabled": True, "server_name": "www.lab.test",
                 "reality": {"enabled": True, "public_key": a.reality_public, "short_id": short_id}}},
        {"type": "shadowsocks", "tag": "Lab variants shadowsocks-2022", "server": "198.18.2.3", "server_port": 8389,
         "method": "2022-blake3-aes-128-gcm", "password": a.ss2022},
    ]

    def transport(kind, **extra):
        return dict(transports[kind], **extra)

    def over(address, group, kind, **fields):
        return dict({"type": kind, "tag": group + " " + kind, "server": address}, **fields)

    # The transports: vmess in its security variants (alter id 0), vless
    # without flow, trojan.
    for address, group, kind, vmess in (
            ("198.18.2.5", "Lab ws", transport("ws", headers={"Host": "cdn.lab.test"}),
             {"security": "auto", "packet_encoding": "xudp", "tls": pin}),
            ("198.18.2.6", "Lab grpc", transport("grpc"), {"security": "aes-128-gcm", "alter_id": 0, "tls": pin}),
            ("198.18.2.7", "Lab upgrade", transport("httpupgrade", host="cdn.lab.test"),
             {"security": "chacha20-poly1305"}),
            ("198.18.2.8", "Lab h2", transport("http", host=["server.lab.test"]), {"security": "none", "tls": pin})):
        outbounds.append(over(address, group, "vmess", server_port=4441, uuid=a.uuid, **vmess, transport=kind))
        outbounds.append(over(address, group, "vless", server_port=4442, uuid=a.uuid, tls=pin, transport=kind))
        outbounds.append(over(address, group, "trojan", server_port=4443, password=password, tls=pin, transport=kind))

    # Shadowsocks with plug-ins; v2ray-plugin takes the CA as "certRaw" (the
    # certificate's Base64 without its armour).
    ca_raw = "".join(line for line in ca.splitlines() if line and not line.startswith("-----"))
    for address, group, plugin, options in (
            ("198.18.2.5", "Lab ws", "v2ray-plugin", "mode=websocket;host=server.lab.test;path=/ss;tls;certRaw=" + ca_raw),
            ("198.18.2.6", "Lab grpc", "obfs-local", "obfs=http;obfs-host=www.lab.test"),
            ("198.18.2.7", "Lab upgrade", "obfs-local", "obfs=tls;obfs-host=www.lab.test"),
            ("198.18.2.9", "Lab plain", "v2ray-plugin", "mode=websocket;host=www.lab.test;path=/ss")):
        outbounds.append(over(address, group, "shadowsocks", server_port=PLUGIN_PORT, method=PLUGIN_METHOD,
                              password=password, plugin=plugin, plugin_opts=options))

    outbounds += [
        # No early data here: vmess over WebSocket without TLS with early data
        # loses about a third of its connections between two cores of this
        # version (with TLS, or vless, or without early data, none).
        over("198.18.2.9", "Lab plain", "vmess", server_port=4441, uuid=a.uuid, security="auto",
             transport={"type": "ws", "path": "/ws", "headers": {"Host": "www.lab.test"}}),
        over("198.18.2.9", "Lab plain", "socks", server_port=1080, version="5"),
        over("198.18.2.9", "Lab plain", "http", server_port=8080, username="lab", password=password),
        over("198.18.2.10", "Lab others", "anytls", server_port=4444, password=password, tls=pin),
        over("198.18.2.10", "Lab others", "hysteria", server_port=4445, up_mbps=100, down_mbps=100, obfs=obfs,
             auth_str=password, tls=pin),
        over("198.18.2.10", "Lab others", "socks", server_port=1080, version="5", username="lab", password=password),
        over("198.18.2.10", "Lab others", "http", server_port=8443, username="lab", password=password, tls=pin),
    ]
    # WireGuard is an endpoint in the core's document, not an outbound.
    client_endpoints = [{"type": "wireguard", "tag": "Lab others wireguard", "address": ["198.19.77.2/32"],
                         "private_key": a.wg_client_private,
                         "peers": [{"address": "198.18.2.10", "port": WIREGUARD_PORT, "public_key": a.wg_server_public,
                                    "pre_shared_key": a.wg_psk, "allowed_ips": ["0.0.0.0/0", "::/0"]}],
                         "mtu": 1408}]
    with open(os.path.join(d, "subscription.json"), "w", encoding="utf-8") as f:
        json.dump({"outbounds": outbounds, "endpoints": client_endpoints}, f, indent=1)


if __name__ == "__main__":
    main()
