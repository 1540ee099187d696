#!/usr/bin/python3
"""A scripted `codex` executable for tests that run the real program:

  codex --version                  prints a version line
  codex app-server --listen ws://127.0.0.1:<port> [--ws-auth capability-token --ws-token-file <file>]
                                   serves the app server's WebSocket JSON-RPC on that port:
                                   "initialize" and "thread/list" (no threads) are answered,
                                   other requests get an error; with a token file only
                                   "Authorization: Bearer <token>" is let in
anything else exits with status 2.

When SCRIPTED_CODEX_PIDS names a file, the server appends its process id to it once it
listens.
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def send_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    conn.sendall(head + payload)


def read_frame(conn):
    first, second = read_exact(conn, 2)
    opcode = first & 0x0F
    n = second & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exact(conn, n))
    for i in range(n):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def answer(message):
    method = message.get("method")
    if "id" not in message:
        return None
    if method == "initialize":
        return {"jsonrpc": "2.0", "id": message["id"], "result": {"userAgent": "scripted-codex/0.0.0"}}
    if method == "thread/list":
        return {"jsonrpc": "2.0", "id": message["id"], "result": {"data": []}}
    return {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "not scripted"}}


def serve(conn, token):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    lines = request.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if token is not None and headers.get("authorization") != "Bearer " + token:
        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + GUID).encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    while True:
        opcode, payload = read_frame(conn)
        if opcode == 0x8:
            send_frame(conn, 0x8, payload[:2])
            return
        if opcode == 0x9:
            send_frame(conn, 0xA, payload)
            continue
        if opcode != 0x1:
            continue
        try:
            message = json.loads(payload)
        except ValueError:
            continue
        reply = answer(message) if isinstance(message, dict) else None
        if reply is not None:
            send_frame(conn, 0x1, json.dumps(reply).encode())


def handle(conn, token):
    try:
        serve(conn, token)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def app_server(args):
    url = args[args.index("--listen") + 1]
    host, _, port = url.removeprefix("ws://").partition(":")
    token = None
    if "--ws-token-file" in args:
        with open(args[args.index("--ws-token-file") + 1]) as f:
            token = f.read().strip()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port.rstrip("/"))))
    listener.listen(16)
    pids = os.environ.get("SCRIPTED_CODEX_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write(f"{os.getpid()}\n")
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, token), daemon=True).start()


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("codex-cli 0.0.0-scripted")
        return 0
    if args[:1] == ["app-server"] and "--listen" in args:
        app_server(args)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
