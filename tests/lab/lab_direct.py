#!/usr/bin/env python3
"""Proves the lab's client records without the application: for each record of
the lab's subscription.json (an outbound, or an endpoint such as WireGuard) it
runs the real core in the client namespace with a mixed inbound on 127.0.0.1
and that record as its way out, and fetches the tunnelled site's /ip and a
download through it. The site must see the server's address.

Run it in a lab that is up, inside the client namespace:

  bash tests/lab/lab.sh up <core> <folder>
  ip netns exec qvlab-client python3 tests/lab/lab_direct.py --core <core> --dir <folder> [tag…]
  bash tests/lab/lab.sh down

Prints one line per record (ok / FAIL with the reason and the core's last log
lines); exit code 1 when any failed. Two records fail here by design: "Lab
fallback hysteria2" (its server rejects every stream) and "Lab variants
vless-reality" (REALITY needs the uTLS fingerprint the application adds).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

SITE = "198.18.3.10"
SERVER_EGRESS = "198.18.2.2"
PORT = 17890
DOWNLOAD = 1024 * 1024


def wait_for_port(port, process, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def fetch(opener, path, limit):
    with opener.open("http://%s%s" % (SITE, path), timeout=limit) as reply:
        return reply.read()


def prove(core, folder, kind, record):
    tag = record["tag"]
    config = {"log": {"level": "warn"},
              "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": PORT}],
              kind: [record], "route": {"final": tag}}
    path = os.path.join(folder, "direct-client.json")
    log_path = os.path.join(folder, "direct-client.log")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f, indent=1)
    with open(log_path, "w", encoding="utf-8") as log:
        process = subprocess.Popen([core, "run", "-c", path], stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
    started = time.monotonic()
    reason = ""
    try:
        if not wait_for_port(PORT, process, 10):
            reason = "the core did not start"
        else:
            proxy = urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % PORT})
            opener = urllib.request.build_opener(proxy)
            try:
                source = fetch(opener, "/ip", 10).decode().strip()
                body = fetch(opener, "/bytes?n=%d" % DOWNLOAD, 20)
                if source != SERVER_EGRESS:
                    reason = "the site saw %s" % source
                elif len(body) != DOWNLOAD:
                    reason = "download of %d bytes" % len(body)
            except OSError as error:
                reason = "request failed: %s" % error
    finally:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    seconds = time.monotonic() - started
    if not reason:
        print("ok    %-36s %5.1f s" % (tag, seconds))
        return True
    with open(log_path, encoding="utf-8", errors="replace") as log:
        tail = log.read().strip().splitlines()[-5:]
    print("FAIL  %-36s %s" % (tag, reason))
    for line in tail:
        print("        " + line)
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--core", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("tags", nargs="*", help="only these records (default: all)")
    a = p.parse_args()
    with open(os.path.join(a.dir, "subscription.json"), encoding="utf-8") as f:
        subscription = json.load(f)
    failed = 0
    for kind in ("outbounds", "endpoints"):
        for record in subscription.get(kind, []):
            if a.tags and record["tag"] not in a.tags:
                continue
            failed += not prove(a.core, a.dir, kind, record)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
