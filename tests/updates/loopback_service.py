#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the maker's web service, for the update tests.

Started by the tests with a work folder. It makes a test CA, server certificates and an
Ed25519 signing key there, listens on 127.0.0.1 and writes ready.json:
  good       certificate for the official hosts, issued by the test CA
  wronghost  certificate for another host name, same CA
  untrusted  certificate for the official hosts, issued by a CA the client does not trust
Each request re-reads routes.json (path -> behaviour) and is logged to requests.jsonl.
Route fields: status, headers, body (text), json (value), envelope (payload to sign),
bad_signature, file (package, honours "Range"), ignore_range, range_start_shift, delay,
silent, short, redirect, stall_after, and for hostile answers:
  flood        after the body, this many more bytes, no length announced, then the
               connection is held open: a client that does not stop at its bound waits
  chunked      the body (and flood) in chunked transfer coding
  head_bytes   a head with one field of this many bytes, never ended, connection held
  head_fields  a head with this many small fields, never ended, connection held
  drip         seconds between single body bytes
"""
import base64
import datetime
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

WORK = sys.argv[1]
OFFICIAL = sys.argv[2] if len(sys.argv) > 2 else "zelvar.vn"


def write(name, data):
    with open(os.path.join(WORK, name), "wb") as f:
        f.write(data)


def make_ca(label):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, label)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, hosts, stem):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
            .issuer_name(ca_cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in hosts]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    write(stem + ".crt", cert.public_bytes(serialization.Encoding.PEM))
    write(stem + ".key", key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return os.path.join(WORK, stem + ".crt"), os.path.join(WORK, stem + ".key")


ca_key, ca_cert = make_ca("ZELVAR test CA")
write("ca.pem", ca_cert.public_bytes(serialization.Encoding.PEM))
other_key, other_cert = make_ca("Unrelated CA")
signing_key = ed25519.Ed25519PrivateKey.generate()
other_signing_key = ed25519.Ed25519PrivateKey.generate()
public_raw = signing_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
LOCK = threading.Lock()


def canonical(value):
    # The reference form the service signs: sorted keys, no blanks, UTF-8 kept.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def routes():
    try:
        with open(os.path.join(WORK, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        with LOCK:
            with open(os.path.join(WORK, "requests.jsonl"), "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("utf-8", "replace"),
                                      "port": self.server.server_address[1]}) + "\n")
        route = routes().get(parts.path)
        if route is None:
            return self.reply(404, {"Content-Type": "application/json"}, b'{"message": "", "code": "not_found"}')
        if route.get("silent"):
            time.sleep(30)
            return
        time.sleep(route.get("delay", 0))
        headers = dict(route.get("headers", {}))
        status = route.get("status", 200)
        if "redirect" in route:
            return self.reply(route.get("status", 302), {"Location": route["redirect"]}, b"")
        if "envelope" in route:
            key = other_signing_key if route.get("bad_signature") else signing_key
            payload = route["envelope"]
            signature = base64.b64encode(key.sign(canonical(payload))).decode()
            envelope = {"payload": payload, "signature": signature}
            envelope.update(route.get("extra", {}))
            data = json.dumps(envelope, ensure_ascii=bool(route.get("ascii", False))).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        elif "json" in route:
            data = json.dumps(route["json"], ensure_ascii=False).encode("utf-8")
        elif "body_b64" in route:
            data = base64.b64decode(route["body_b64"])
        elif "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
            wanted = self.headers.get("Range")
            if wanted and not route.get("ignore_range") and status == 200:
                start = int(wanted.split("=")[1].split("-")[0])
                if start >= len(data) and route.get("refuse_past_end", True):
                    return self.reply(416, {"Content-Range": "bytes */%d" % len(data)}, b"")
                shown = start + route.get("range_start_shift", 0)
                headers["Content-Range"] = "bytes %d-%d/%d" % (shown, len(data) - 1, len(data))
                data = data[start:]
                status = 206
        else:
            data = route.get("body", "").encode("utf-8")
        self.reply(status, headers, data, route)

    def hold(self):
        time.sleep(30)

    def hostile_head(self, status, route):
        # Never ended: the client must give up at its own bound, not at the time-out.
        head = b"HTTP/1.1 %d OK\r\n" % status
        if "head_bytes" in route:
            head += b"X-Filler: " + b"a" * route["head_bytes"] + b"\r\n"
        head += b"".join(b"X-F%d: 1\r\n" % i for i in range(route.get("head_fields", 0)))
        try:
            self.wfile.write(head)
            self.wfile.flush()
        except OSError:
            return
        self.hold()

    def write_body(self, data, route):
        chunked = route.get("chunked")
        flood = route.get("flood", 0)
        drip = route.get("drip")

        def send(piece):
            if chunked:
                piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
            self.wfile.write(piece)
            self.wfile.flush()

        step = 1 if drip else 65536
        for at in range(0, len(data), step):
            send(data[at:at + step])
            if drip:
                time.sleep(drip)
        while flood > 0:
            send(b"x" * min(flood, 65536))
            flood -= 65536
        if route.get("flood"):
            return self.hold()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def reply(self, status, headers, data, route=None):
        route = route or {}
        if "head_bytes" in route or "head_fields" in route:
            return self.hostile_head(status, route)
        self.send_response(status)
        announced = len(data) + (100 if route.get("short") else 0)
        for k, v in headers.items():
            self.send_header(k, v)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        elif not route.get("flood") and not route.get("close_delimited"):
            # A close-delimited answer has neither length nor chunks: its body ends with the
            # connection.
            self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        if route.get("chunked") or route.get("flood") or route.get("drip"):
            try:
                self.write_body(data, route)
            except OSError:
                pass  # the client went away: what these answers test for
            self.close_connection = True
            return
        stall = route.get("stall_after")
        if stall is not None:
            self.wfile.write(data[:stall])
            self.wfile.flush()
            time.sleep(30)
            return
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any


def serve(cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


official = [OFFICIAL, "www." + OFFICIAL]
ports = {
    "good": serve(*make_leaf(ca_key, ca_cert, official, "good")),
    "wronghost": serve(*make_leaf(ca_key, ca_cert, ["other.example"], "wrong")),
    "untrusted": serve(*make_leaf(other_key, other_cert, official, "untrusted")),
}
ready = dict(ports, ca=os.path.join(WORK, "ca.pem"), public_key=base64.b64encode(public_raw).decode())
write("ready.tmp", json.dumps(ready).encode())
os.replace(os.path.join(WORK, "ready.tmp"), os.path.join(WORK, "ready.json"))
# Ends with the test process: stdin closes when the parent goes away.
sys.stdin.read()
