#!/usr/bin/python3
"""A scripted page of the loopback window host, driven by the tests: commands arrive on
standard input, one JSON object per line:
  {"op": "connect", "url", "headers", "origin", "bytes"}
                                                   open the page's connection
  {"op": "send", "frame"}                          send a text message (an object is encoded)
  {"op": "stall"}                                  stop reading and stop answering pings
  {"op": "close"}                                  close the connection
  {"op": "churn", "url", "count", "command"}       open, call once, read the answer and close
                                                   `count` pages one after another
Every text message the page receives is printed as it came, one line each; a binary message
as {"binary": byte count, "head": its first bytes in hex} (with "bytes" set at the connect,
also "data": all of them in base64); and {"connected": true},
{"refused": status}, {"failed": text}, {"closed": code, "reason": text} and
{"churned": count} for what happens to the connection."""
import asyncio
import base64
import json
import sys
import threading

import websockets


def emit(obj):
    print(json.dumps(obj), flush=True)


async def pump(sock, with_bytes):
    try:
        async for message in sock:
            if isinstance(message, bytes):
                line = {"binary": len(message), "head": message[:8].hex()}
                if with_bytes:
                    line["data"] = base64.b64encode(message).decode()
                emit(line)
            else:
                print(message, flush=True)
    except websockets.ConnectionClosed:
        pass
    emit({"closed": sock.close_code, "reason": sock.close_reason})


async def open_page(command):
    return await websockets.connect(command["url"], extra_headers=command.get("headers", {}),
                                    origin=command.get("origin"), max_size=None, open_timeout=20,
                                    ping_interval=None)


async def churn(command):
    done = 0
    for i in range(command["count"]):
        sock = await open_page(command)
        await sock.send(json.dumps({"id": i, "command": command["command"], "args": {}}))
        while True:
            reply = json.loads(await sock.recv())
            if reply.get("id") == i:
                break
        await sock.close()
        done += 1
    emit({"churned": done})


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
                sock = await open_page(command)
            except websockets.InvalidStatusCode as refused:
                emit({"refused": refused.status_code})
                continue
            except Exception as error:  # the test prints it
                emit({"failed": str(error)})
                continue
            emit({"connected": True})
            reader = asyncio.create_task(pump(sock, command.get("bytes", False)))
        elif op == "send":
            frame = command["frame"]
            await sock.send(frame if isinstance(frame, str) else json.dumps(frame))
        elif op == "stall":
            # The reader stops and the transport reads no more: pings go unanswered.
            reader.cancel()
            sock.transport.pause_reading()
        elif op == "close":
            await sock.close()
            await reader
        elif op == "churn":
            await churn(command)
        elif op == "quit":
            if sock is not None:
                await sock.close()
            return


asyncio.run(main())
