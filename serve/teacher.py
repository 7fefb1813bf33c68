"""serve/teacher.py -- the teacher's page: the class's progress, live, and
as CSV.

Takes the request's app["class"] (roster, watcher: serve/classview.py).
Gives add_routes(app): GET /teacher (with ?key=KEY once: the key is checked,
a cookie set, and the address given again without it), GET
/teacher/class.csv, and the WebSocket /ws/class, which sends the class's
snapshot (JSON) at once and again whenever a learner's record, the list of
learners or who is online changes (looked at every WATCH seconds).
"""

import asyncio
import weakref
from pathlib import Path

from aiohttp import WSMsgType, web

import classview
from access import set_session, teacher_or_403

WATCH = 2.0
WEB = Path(__file__).resolve().parent / "web"


async def page(request):
    klass = request.app["class"]
    key = request.query.get("key")
    if key is not None:
        token = klass.roster.teacher_session(key)
        if token is None:
            await asyncio.sleep(1.0)  # a wrong key waits
            raise web.HTTPForbidden(text="That is not the teacher's key.\n")
        response = web.HTTPSeeOther("/teacher")
        set_session(response, request, "teacher", token)
        return response
    teacher_or_403(request)
    return web.FileResponse(WEB / "teacher.html")


async def class_csv(request):
    teacher_or_403(request)
    watcher = request.app["class"].watcher
    await asyncio.to_thread(watcher.refresh, request.app["class"].roster.learners())
    return web.Response(text=classview.csv_text(watcher.snapshot()), content_type="text/csv",
                        charset="utf-8",
                        headers={"Content-Disposition": 'attachment; filename="class.csv"'})


async def class_socket(request):
    teacher_or_403(request)
    ws = web.WebSocketResponse(max_msg_size=4096, heartbeat=25)
    await ws.prepare(request)
    request.app["teachers"].add(ws)
    await ws.send_json(request.app["class"].watcher.snapshot())
    async for msg in ws:  # (the page sends nothing it needs answered)
        if msg.type == WSMsgType.ERROR:
            break
    request.app["teachers"].discard(ws)
    return ws


async def watch(app):
    """Every WATCH seconds: the class read again where it changed, and sent
    to every teacher's page that is open."""
    watcher, roster = app["class"].watcher, app["class"].roster
    while True:
        try:
            if await asyncio.to_thread(watcher.refresh, roster.learners()):
                snapshot = watcher.snapshot()
                for ws in list(app["teachers"]):
                    try:
                        await ws.send_json(snapshot)
                    except (ConnectionError, RuntimeError):
                        app["teachers"].discard(ws)
        except Exception as e:  # a watch that fails once tries again
            print(f"lab serve: the class's view: {e!r}", flush=True)
        await asyncio.sleep(WATCH)


async def start_watching(app):
    app["watch"] = asyncio.create_task(watch(app))


async def stop_watching(app):
    app["watch"].cancel()
    for ws in list(app["teachers"]):
        await ws.close()


def add_routes(app):
    app["teachers"] = weakref.WeakSet()
    app.router.add_get("/teacher", page)
    app.router.add_get("/teacher/class.csv", class_csv)
    app.router.add_get("/ws/class", class_socket)
    app.on_startup.append(start_watching)
    app.on_shutdown.append(stop_watching)
