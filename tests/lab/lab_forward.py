#!/usr/bin/env python3
"""A TCP forwarder for the lab: accepts on one address and port and relays
each connection to a target, logging "<source> connect" for every connection
it accepts. It puts the service stand-in's access gateway, which listens on
127.0.0.1 of the internet namespace, at a lab address the client reaches over
its link.

With --answer-delay it also gives the target's answers that much latency (each
chunk is held that long before it is relayed): the lab's links have none, and
the server core's WebSocket and HTTP-upgrade servers lose bytes that a client
sends in the instant between their upgrade answer and their taking over of the
connection, which a real network's latency never lets a client hit.
"""
import argparse
import socket
import threading
import time


def pipe(source, target, delay=0.0):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if delay:
                time.sleep(delay)
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(client, address, args, lock):
    with lock, open(args.log, "a", encoding="utf-8") as log:
        log.write(f"{address[0]} connect\n")
    try:
        upstream = socket.create_connection((args.target_host, args.target_port), timeout=5)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
    pipe(upstream, client, args.answer_delay / 1000)
    client.close()
    upstream.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--answer-delay", type=float, default=0, help="milliseconds")
    args = p.parse_args()
    lock = threading.Lock()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, args.port))
    server.listen(64)
    while True:
        client, address = server.accept()
        threading.Thread(target=handle, args=(client, address, args, lock), daemon=True).start()


if __name__ == "__main__":
    main()
