#!/usr/bin/env python3
"""The lab's "internet": a small HTTP and HTTPS server that answers with the
address it saw, plus a DNS-over-HTTPS front for the lab's DNS server.

  /ip              the source address of the connection, as text
  /generate_204    status 204 (the connectivity check)
  /cdn-cgi/trace   a trace answer with ip= and loc= lines
  /bytes?n=N       N bytes (at most 200 MB)
  /dns-query       DNS over HTTPS (RFC 8484, GET and POST), relayed to the
                   DNS server over UDP; each query is logged with its source

Every request is logged as one line "<source> <method> <path>" to the log file.
"""
import argparse
import base64
import http.server
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

CHUNK = b"\0" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lab-http"

    def log_message(self, fmt, *args):
        pass

    def note(self, text):
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(text + "\n")

    def reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(body)

    def source(self):
        return self.client_address[0]

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        self.note(f"{self.source()} {self.command} {url.path}")
        if url.path == "/ip":
            self.reply(200, self.source().encode())
        elif url.path == "/generate_204":
            self.reply(204)
        elif url.path == "/cdn-cgi/trace":
            self.reply(200, f"ip={self.source()}\nloc=ZZ\n".encode())
        elif url.path == "/bytes":
            try:
                size = min(int(query.get("n", ["0"])[0]), 200 * 1024 * 1024)
            except ValueError:
                self.reply(400, b"bad size")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            left = size
            while left > 0:
                piece = CHUNK[: min(left, len(CHUNK))]
                self.wfile.write(piece)
                left -= len(piece)
        elif url.path == "/dns-query":
            try:
                message = base64.urlsafe_b64decode(query["dns"][0] + "=" * (-len(query["dns"][0]) % 4))
            except (KeyError, ValueError):
                self.reply(400, b"bad query")
                return
            self.dns(message)
        else:
            self.reply(404, b"not found")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(min(length, 65535))
        self.note(f"{self.source()} {self.command} {url.path}")
        if url.path != "/dns-query":
            self.reply(404, b"not found")
            return
        self.dns(body)

    def dns(self, message):
        self.note(f"doh {self.source()} {question_name(message)}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as relay:
            relay.settimeout(3)
            relay.sendto(message, (self.server.dns_server, 53))
            try:
                answer, _ = relay.recvfrom(65535)
            except OSError:
                self.reply(502, b"no answer")
                return
        self.reply(200, answer, "application/dns-message")


def question_name(message):
    labels, at = [], 12
    try:
        while message[at]:
            size = message[at]
            labels.append(message[at + 1 : at + 1 + size].decode("ascii", "replace"))
            at += size + 1
    except IndexError:
        return "?"
    return ".".join(labels)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(address, port, args, context=None):
    server = Server((address, port), Handler)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.dns_server = args.dns
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", action="append", required=True, help="listen here (repeatable)")
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dns", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    threads = []
    for address in args.address:
        threads += [serve(address, 80, args), serve(address, 443, args, context)]
    print("ready", flush=True)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    sys.exit(main())
