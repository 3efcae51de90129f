#!/usr/bin/python3
"""WebSocket server on python3-websockets for the WebSocket driver tests.

Usage: kt7_ws_server.py PORT

Paths:
  /echo    every message comes back as it came (text or binary)
  /script  sends a binary message in three fragments (b"ab", b"", b"cde"),
           a 70,000-byte text message, pings (and waits for the pong),
           then "pong-ok", then closes with 1000 "bye"
  /origin  answers the Origin header of the handshake, then echoes
Each connection's end is printed as "closed <path> <code>" (the code the
client sent back in its close frame, 1006 when it sent none).
"""
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    path = path or ws.path
    try:
        if path == "/script":
            await ws.send([b"ab", b"", b"cde"])
            await ws.send("t" * 70000)
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
            await ws.send("pong-ok")
            await ws.close(1000, "bye")
        elif path == "/origin":
            await ws.send(ws.request_headers.get("Origin", "<none>"))
            async for message in ws:
                await ws.send(message)
        else:
            async for message in ws:
                await ws.send(message)
    except Exception as e:  # the log tells the test what went wrong
        print("error", path, repr(e), flush=True)
    await ws.wait_closed()
    print("closed", path, ws.close_code, flush=True)


async def main(port):
    async with websockets.serve(handler, "127.0.0.1", port, max_size=4 * 1024 * 1024):
        await asyncio.sleep(120)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
