#!/usr/bin/python3
"""A JSON-RPC socket client that the tests drive: commands arrive on standard input, one
JSON object per line:
  {"op": "connect", "url", "headers", "origin",     open the connection; optional:
   "rcvbuf", "read_every", "read", "close_details"}   a receive buffer of that many bytes,
                                                      a pause of that many seconds after
                                                      each message read, "read": false to
                                                      read nothing until "read", and the
                                                      close's code and reason in "closed"
  {"op": "send", "frame"}                            send one message
  {"op": "flood", "method", "count"}                 send `count` requests (ids 1..count)
                                                      without reading, then read
  {"op": "read"}                                     start reading
  {"op": "close"}                                    close the connection
Every message the server sends is printed as it came, one line each, with
{"connected": true}, {"refused": status}, {"failed": text}, {"flooded": count} and
{"closed": true} for what happens to the connection."""
import asyncio
import json
import socket
import sys
import threading
import urllib.parse

import websockets


def emit(obj):
    print(json.dumps(obj), flush=True)


async def pump(sock, read_every, close_details):
    try:
        async for message in sock:
            print(message, flush=True)
            if read_every:
                await asyncio.sleep(read_every)
    except websockets.ConnectionClosed:
        pass
    closed = {"closed": True}
    if close_details:
        closed["code"] = sock.close_code
        closed["reason"] = sock.close_reason
    emit(closed)


async def main():
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            if line.strip():
                loop.call_soon_threadsafe(commands.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(commands.put_nowait, {"op": "quit"})

    threading.Thread(target=read_stdin, daemon=True).start()
    sock = None
    reader = None
    flooder = None
    options = {}

    def start_reading():
        nonlocal reader
        if reader is None:
            reader = asyncio.create_task(pump(sock, options.get("read_every"), options.get("close_details", False)))

    async def flood(method, count):
        for i in range(1, count + 1):
            await sock.send(json.dumps({"jsonrpc": "2.0", "id": i, "method": method}))
        emit({"flooded": count})
        start_reading()

    while True:
        command = await commands.get()
        op = command["op"]
        if op == "connect":
            options = command
            raw = None
            if command.get("rcvbuf"):
                url = urllib.parse.urlparse(command["url"])
                raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, command["rcvbuf"])
                raw.connect((url.hostname, url.port))
            try:
                sock = await websockets.connect(command["url"], extra_headers=command.get("headers", {}),
                                                origin=command.get("origin"), max_size=None, open_timeout=20,
                                                sock=raw)
            except websockets.InvalidStatusCode as refused:
                emit({"refused": refused.status_code})
                continue
            except Exception as error:  # the test prints it
                emit({"failed": str(error)})
                continue
            emit({"connected": True})
            reader = None
            if command.get("read", True):
                start_reading()
        elif op == "send":
            frame = command["frame"]
            await sock.send(frame if isinstance(frame, str) else json.dumps(frame))
        elif op == "flood":
            flooder = asyncio.create_task(flood(command["method"], command["count"]))
        elif op == "read":
            start_reading()
        elif op == "close":
            await sock.close()
            await reader
        elif op == "quit":
            if sock is not None:
                await sock.close()
            return


asyncio.run(main())
