#!/usr/bin/python3
"""A JSON-RPC socket client that the tests drive: commands arrive on standard input, one
JSON object per line ({"op": "connect", "url", "headers", "origin"}, {"op": "send",
"frame"}, {"op": "close"}); every message the server sends is printed as it came, one line
each, with {"connected": true}, {"refused": status}, {"failed": text} and {"closed": true}
for what happens to the connection."""
import asyncio
import json
import sys
import threading

import websockets


def emit(obj):
    print(json.dumps(obj), flush=True)


async def pump(sock):
    try:
        async for message in sock:
            print(message, flush=True)
    except websockets.ConnectionClosed:
        pass
    emit({"closed": True})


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
    while True:
        command = await commands.get()
        op = command["op"]
        if op == "connect":
            try:
                sock = await websockets.connect(command["url"], extra_headers=command.get("headers", {}),
                                                origin=command.get("origin"), max_size=None, open_timeout=20)
            except websockets.InvalidStatusCode as refused:
                emit({"refused": refused.status_code})
                continue
            except Exception as error:  # the test prints it
                emit({"failed": str(error)})
                continue
            emit({"connected": True})
            reader = asyncio.create_task(pump(sock))
        elif op == "send":
            frame = command["frame"]
            await sock.send(frame if isinstance(frame, str) else json.dumps(frame))
        elif op == "close":
            await sock.close()
            await reader
        elif op == "quit":
            if sock is not None:
                await sock.close()
            return


asyncio.run(main())
