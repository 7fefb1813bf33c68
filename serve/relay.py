"""serve/relay.py -- the learner's page's two WebSockets: the terminal and
the windows, each relayed to the learner's workspace (serve/workspace.py).

Takes the request's app["class"] (workspaces, watcher). Gives terminal and
windows, the handlers of /ws/term and /ws/windows.

The terminal's protocol (what the page, and a load tool, speak):

    GET /ws/term?rows=R&cols=C   with the learner's cookie (lab_learner);
                                 without a live session: HTTP 401, no socket
    page -> server   binary: keys, as bytes for the terminal (at most 64 KiB
                     a message: more closes the socket with 1009)
                     text: {"type": "resize", "rows": R, "cols": C}
                     (1 to 1000 each; anything else closes it with 1007)
    server -> page   binary: the terminal's output, as it comes; first the
                     scroll-back the workspace kept (a page that comes back
                     draws the same screen)
                     text: {"type": "ended", "why": W} where W is exit (the
                     shell ended), idle (no input for the idle time) or
                     stopped (the server stopped it); then the socket closes
                     with 4000. {"type": "taken"}: another page of the same
                     learner took the terminal; closes with 4001.
                     {"type": "error", "text": T}: the workspace cannot start.

A new socket starts the workspace where it is not running (the first time,
its home is made: about a second). The windows' socket (/ws/windows, the
subprotocol "binary") carries the VNC protocol both ways, to the
workspace's display, for noVNC.
"""

import asyncio
import json

from aiohttp import WSMsgType, web

from access import learner_or_401

KEYS_MAX = 65536
WINDOWS_MAX = 1 << 20
ACTIVITY_EVERY = 15.0  # seconds between the windows' activity reports


def size_of(query):
    try:
        rows, cols = int(query.get("rows", 24)), int(query.get("cols", 80))
    except ValueError:
        return 24, 80
    return min(max(rows, 1), 1000), min(max(cols, 1), 1000)


async def terminal(request):
    number = learner_or_401(request)
    klass = request.app["class"]
    ws = web.WebSocketResponse(max_msg_size=KEYS_MAX, heartbeat=25, compress=False)
    await ws.prepare(request)
    rows, cols = size_of(request.query)
    try:
        link = await klass.workspaces.terminal(number, rows, cols)
    except (OSError, SystemExit) as e:
        await ws.send_json({"type": "error", "text": f"Your workspace cannot start: {e}"})
        await ws.close()
        return ws
    klass.watcher.online.add(number)
    klass.pages[number] = klass.pages.get(number, 0) + 1
    out = asyncio.create_task(to_page(link, ws))
    try:
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                await link.keys(msg.data)
            elif msg.type == WSMsgType.TEXT:
                size = control(msg.data)
                if size is None:
                    await ws.close(code=1007, message=b"a text message is a resize")
                    break
                await link.resize(*size)
    except OSError:  # the keeper has gone: to_page tells the page
        pass
    finally:
        out.cancel()
        link.close()
        klass.pages[number] -= 1
        if not klass.pages[number]:
            klass.watcher.online.discard(number)
    return ws


def control(text):
    """(rows, cols) of a resize message, or None for anything else."""
    try:
        msg = json.loads(text)
        rows, cols = msg["rows"], msg["cols"]
        ok = msg["type"] == "resize" and all(type(v) is int and 0 < v <= 1000
                                             for v in (rows, cols))
    except (ValueError, KeyError, TypeError):
        return None
    return (rows, cols) if ok else None


async def to_page(link, ws):
    """The keeper's packets to the page, until either ends."""
    try:
        while True:
            kind, data = await link.receive()
            if kind == b"o":
                await ws.send_bytes(data)
            elif kind == b"t":
                await ws.send_json({"type": "taken"})
                await ws.close(code=4001, message=b"taken by another page")
                return
            elif kind in (b"e", b""):
                await ws.send_json({"type": "ended", "why": data.decode() or "stopped"})
                await ws.close(code=4000, message=b"the workspace has ended")
                return
    except (ConnectionError, OSError, RuntimeError):
        await ws.close()


async def windows(request):
    number = learner_or_401(request)
    klass = request.app["class"]
    ws = web.WebSocketResponse(protocols=("binary",), max_msg_size=WINDOWS_MAX, heartbeat=25,
                               compress=False)
    await ws.prepare(request)
    try:
        sock = await klass.workspaces.vnc(number)
    except (OSError, SystemExit):
        await ws.close(code=1011, message=b"the display does not answer")
        return ws
    reader, writer = await asyncio.open_unix_connection(sock=sock)

    async def to_page():
        try:
            while data := await reader.read(65536):
                await ws.send_bytes(data)
        except (ConnectionError, RuntimeError):
            pass
        await ws.close()

    out = asyncio.create_task(to_page())
    reported = 0.0
    try:
        async for msg in ws:
            if msg.type != WSMsgType.BINARY:
                continue
            writer.write(msg.data)
            await writer.drain()
            now = asyncio.get_running_loop().time()
            if now - reported > ACTIVITY_EVERY:
                reported = now
                await klass.workspaces.activity(number)
    except ConnectionError:
        pass
    finally:
        out.cancel()
        writer.close()
    return ws
