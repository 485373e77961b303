#!/usr/bin/env python3
"""Runs a Windows test program under Wine against loopback HTTP(S) servers.

    https_test_server.py --pki DIR --make-pki SCRIPT --emulator WINE_RUN PREFIX
                         --root-tool test_root_certificate.exe -- test.exe [args...]

Makes the test PKI (a CA, a server certificate it signed for localhost and
127.0.0.1, a self-signed impostor), puts the CA into the Wine prefix's Root
store for the run, and serves on 127.0.0.1:
  47130  https, trusted: the cases the client test asks for by path
  47131  https, the impostor's certificate
  47132  plain http: counts requests for /json
The test program learns the ports from QUORVEL_TEST_*_PORT.
"""
import argparse
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

TRUSTED_PORT, IMPOSTOR_PORT, PLAIN_PORT = 47130, 47131, 47132
JSON = b'{"version":"0.2.0"}'
STALL_SECONDS = 8
DRIP_PAUSE = 0.3  # far inside the client's stall limit


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def response(status, reason, body=b"", headers=()):
    head = [f"HTTP/1.1 {status} {reason}"]
    head += [f"{name}: {value}" for name, value in headers]
    if not any(name.lower() in ("content-length", "transfer-encoding") for name, _ in headers) and status != 204:
        head.append(f"Content-Length: {len(body)}")
    head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def chunked(body, size=1000):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
    return out + b"0\r\n\r\n"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = self.request
        if self.server.tls is not None:
            try:
                connection = self.server.tls.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused our certificate
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = connection.recv(4096)
                if not piece:
                    return
                data += piece
            head = data.split(b"\r\n\r\n", 1)[0]
            path = head.split(b" ", 2)[1].decode()
            self.server.answer(connection, path, head)
        except OSError:
            pass
        finally:
            try:
                connection.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, tls, answer):
        self.tls = tls
        self.answer = answer
        super().__init__(("127.0.0.1", port), Handler)


def drip(connection, data):
    """Sends one byte at a time, never pausing long enough to look stalled."""
    for i in range(len(data)):
        connection.sendall(data[i:i + 1])
        time.sleep(DRIP_PAUSE)


def trusted_answer(state):
    def answer(connection, path, head):
        big = b"x" * 5000
        if path.startswith("/chain/"):
            left = int(path[len("/chain/"):])
            if left == 0:
                connection.sendall(response(200, "OK", JSON))
            else:
                connection.sendall(response(302, "Found", b"", [("Location", f"/chain/{left - 1}")]))
        elif path == "/folder/relative":
            connection.sendall(response(302, "Found", b"", [("Location", "json")]))
        elif path == "/folder/json":
            connection.sendall(response(200, "OK", JSON))
        elif path == "/absolute":
            connection.sendall(response(301, "Moved Permanently", b"",
                                        [("Location", f"https://localhost:{TRUSTED_PORT}/json")]))
        elif path == "/drip-headers":
            drip(connection, response(200, "OK", b"d" * 40))
        elif path == "/drip-body":
            whole = response(200, "OK", b"d" * 40)
            connection.sendall(whole[:len(whole) - 40])
            drip(connection, whole[len(whole) - 40:])
        elif path == "/json":
            connection.sendall(response(200, "OK", JSON, [("Content-Type", "application/json")]))
        elif path == "/empty":
            connection.sendall(response(204, "No Content"))
        elif path == "/missing":
            connection.sendall(response(404, "Not Found", b"not here"))
        elif path == "/chunked":
            connection.sendall(response(200, "OK", chunked(JSON, 7), [("Transfer-Encoding", "chunked")]))
        elif path == "/redirect":
            connection.sendall(response(302, "Found", b"", [("Location", "/json")]))
        elif path == "/redirect-to-http":
            connection.sendall(response(302, "Found", b"",
                                        [("Location", f"http://localhost:{PLAIN_PORT}/json")]))
        elif path == "/echo-headers":
            connection.sendall(response(200, "OK", head + b"\r\n"))
        elif path == "/5000":
            connection.sendall(response(200, "OK", big))
        elif path == "/5000-chunked":
            connection.sendall(response(200, "OK", chunked(big), [("Transfer-Encoding", "chunked")]))
        elif path == "/short":
            whole = response(200, "OK", b"y" * 100)
            connection.sendall(whole[:len(whole) - 60])
        elif path == "/stall-before-headers":
            time.sleep(STALL_SECONDS)
            connection.sendall(response(200, "OK", JSON))
        elif path == "/stall-in-body":
            whole = response(200, "OK", JSON)
            connection.sendall(whole[:len(whole) - 5])
            time.sleep(STALL_SECONDS)
            connection.sendall(whole[len(whole) - 5:])
        else:
            connection.sendall(response(404, "Not Found", b"no such case"))
    return answer


def plain_answer(state):
    def answer(connection, path, head):
        if path == "/count":
            connection.sendall(response(200, "OK", str(state["json"]).encode()))
        else:
            state["json"] += 1
            connection.sendall(response(200, "OK", JSON))
    return answer


def tls_context(pki, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, name + ".pem"), os.path.join(pki, name + ".key"))
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pki", required=True)
    parser.add_argument("--make-pki", required=True)
    parser.add_argument("--emulator", nargs=2, required=True, metavar=("WINE_RUN", "PREFIX"))
    parser.add_argument("--root-tool", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    subprocess.run(["sh", args.make_pki, args.pki], check=True)
    emulator = list(args.emulator)
    ca = windows_path(os.path.join(args.pki, "ca.pem"))

    state = {"json": 0}
    servers = [
        Server(TRUSTED_PORT, tls_context(args.pki, "server"), trusted_answer(state)),
        Server(IMPOSTOR_PORT, tls_context(args.pki, "impostor"), trusted_answer(state)),
        Server(PLAIN_PORT, None, plain_answer(state)),
    ]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    env = dict(os.environ,
               QUORVEL_TEST_HTTPS_PORT=str(TRUSTED_PORT),
               QUORVEL_TEST_IMPOSTOR_PORT=str(IMPOSTOR_PORT),
               QUORVEL_TEST_HTTP_PORT=str(PLAIN_PORT),
               NO_PROXY="localhost,127.0.0.1", no_proxy="localhost,127.0.0.1")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    try:
        added = subprocess.run(emulator + [args.root_tool, "add", ca], env=env)
        if added.returncode != 0:
            print("could not add the test CA to the Root store", file=sys.stderr)
            return 1
        return subprocess.run(emulator + args.command, env=env).returncode
    finally:
        subprocess.run(emulator + [args.root_tool, "remove", ca], env=env)
        for server in servers:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    sys.exit(main())
