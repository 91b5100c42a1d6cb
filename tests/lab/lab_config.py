#!/usr/bin/env python3
"""Writes the lab's server core configuration (lab-server.json) and the client's
subscription body (subscription.json, core form with "outbounds") into the
lab folder. Three server addresses, each one server group on the client:

  198.18.2.2  "Lab main"      hysteria2 (salamander obfs), vless (vision), trojan,
                              shadowsocks (aes-256-gcm), tuic
  198.18.2.3  "Lab variants"  vless REALITY (vision), shadowsocks 2022
  198.18.2.4  "Lab fallback"  hysteria2 that accepts and then carries nothing
                              (every stream rejected), vless (vision)

TLS: the client trusts the lab's CA through the profile's own "certificate"
field (the core then trusts only that certificate); REALITY needs no
certificate (the public key is the pin). No profile uses "insecure".
"""
import argparse
import json
import os


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--uuid", required=True)
    p.add_argument("--ss2022", required=True)
    p.add_argument("--reality-private", required=True)
    p.add_argument("--reality-public", required=True)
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
    server = {
        "log": {"level": "info", "timestamp": True},
        "inbounds": inbounds,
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
    with open(os.path.join(d, "subscription.json"), "w", encoding="utf-8") as f:
        json.dump({"outbounds": outbounds}, f, indent=1)


if __name__ == "__main__":
    main()
