"""serve/app.py -- the class server's web application (aiohttp): signing in,
the pages and their files, the worksheets, the learner's own progress.

Takes a Class (serve/main.py: layout, roster, throttle, workspaces,
watcher, whether it serves HTTPS). Gives make_app(klass); the WebSockets are
serve/relay.py's (terminal, windows) and serve/teacher.py's (the class).

Addresses:
    GET  /                 the learner's page, or the sign-in form
    POST /signin           code, name, key (the return key, for a name taken)
    POST /signout
    GET  /api/me           the learner's name, worksheets and record (JSON)
    POST /api/key          a new return key for the learner (JSON)
    GET  /sheet/ID         a worksheet as HTML (IDs: course/questions/)
    GET  /teacher?key=KEY  the teacher's page (the key once: a cookie after)
    GET  /teacher/class.csv
    WS   /ws/term, /ws/windows (the learner's), /ws/class (the teacher's)
    GET  /static/..., /xterm/..., /xterm-fit/..., /novnc/...  the pages' files

A session is a cookie (lab_learner, or lab_teacher: both may live in one
browser) holding a random token: HttpOnly, SameSite=Strict, Secure under
HTTPS. A request that changes something, and every WebSocket, must come
from this server's own pages (its Origin, where the browser sends one).
"""

import asyncio
import html
from pathlib import Path
from urllib.parse import urlsplit

from aiohttp import web

import classview
import relay
from access import COOKIES, learner_or_401, set_session, who
from roster import tidy
import sheets
import teacher

WEB = Path(__file__).resolve().parent / "web"
TOP = Path(__file__).resolve().parent.parent
NODE = TOP / "build" / "serve" / "web" / "node_modules"
NOVNC = Path("/usr/share/novnc")
FORM_MAX = 16384
HEADERS = {
    "Content-Security-Policy": "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                               "img-src 'self' data: blob:; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
    "Cache-Control": "no-store",
}


@web.middleware
async def guard(request, handler):
    """Headers for every answer; a change or a WebSocket from another site's
    page is refused."""
    origin = request.headers.get("Origin")
    changes = request.method == "POST" or request.headers.get("Upgrade", "").lower() == "websocket"
    if changes and origin and urlsplit(origin).netloc != request.host:
        response = web.Response(status=403, text="This request came from another site's page.\n")
    else:
        try:
            response = await handler(request)
        except web.HTTPException as e:
            response = e
    if not response.prepared:
        if request.path.startswith(("/static/", "/xterm", "/novnc/")):
            response.headers.setdefault("Cache-Control", "no-cache")  # (kept, asked again)
        for key, value in HEADERS.items():
            response.headers.setdefault(key, value)
    return response


def page(file, **fields):
    text = (WEB / file).read_text()
    for key, value in fields.items():
        text = text.replace("{{" + key + "}}", html.escape(str(value), quote=True))
    return web.Response(text=text, content_type="text/html")


SESSION_WORDS = {"none": "", "unknown": "Your session is not known here: sign in again.",
                 "expired": "Your session has ended: sign in again."}


async def index(request):
    number, why = who(request, "learner")
    if number is not None:
        return web.FileResponse(WEB / "learner.html")
    return page("signin.html", message=SESSION_WORDS.get(why, ""), name="")


async def sign_in(request):
    klass = request.app["class"]
    form = await request.post()
    fields = {k: form.get(k, "") for k in ("code", "name", "key")}
    if not all(isinstance(v, str) for v in fields.values()):
        return page("signin.html", message="A sign-in is three lines of text.", name="")
    address = request.remote or "?"
    async with klass.throttle.lock(address):  # (one at a time from an address)
        result = klass.roster.sign_in(fields["code"], fields["name"], fields["key"])
        if result.wrong_guess:
            klass.throttle.count(address)
            await asyncio.sleep(klass.throttle.delay(address))
    if result.refusal:  # (the name typed is shown again where it is one)
        shown = "" if klass.roster.refusal(tidy(fields["name"])) else tidy(fields["name"])
        response = page("signin.html", message=result.refusal, name=shown)
        response.set_status(403 if result.wrong_guess else 400)
        return response
    if result.key:
        response = page("welcome.html", key=pretty_key(result.key))
    else:
        response = web.HTTPSeeOther("/")
    set_session(response, request, "learner", result.token)
    return response


def pretty_key(key):
    return "-".join(key[i:i + 4] for i in range(0, len(key), 4))


async def sign_out(request):
    request.app["class"].roster.end(request.cookies.get(COOKIES["learner"]))
    response = web.HTTPSeeOther("/")
    response.del_cookie(COOKIES["learner"], path="/")
    return response


async def me(request):
    number = learner_or_401(request)
    klass = request.app["class"]
    view = klass.watcher.learner_view(number, klass.roster.name(number))
    return web.json_response({"name": view["name"], "sheets": sheets.LIST,
                              "outline": classview.OUTLINE, "record": view,
                              "ready": klass.template.ready.is_set()})


async def new_key(request):
    number = learner_or_401(request)
    return web.json_response({"key": pretty_key(request.app["class"].roster.return_key(number))})


async def sheet(request):
    learner_or_401(request)
    text = sheets.rendered(request.match_info["sheet"])
    if text is None:
        raise web.HTTPNotFound(text="No such worksheet.\n")
    return web.Response(text=text, content_type="text/html")


async def no_icon(request):
    return web.Response(status=204)


def make_app(klass):
    app = web.Application(middlewares=[guard], client_max_size=FORM_MAX)
    app["class"] = klass
    app.router.add_get("/", index)
    app.router.add_post("/signin", sign_in)
    app.router.add_post("/signout", sign_out)
    app.router.add_get("/api/me", me)
    app.router.add_post("/api/key", new_key)
    app.router.add_get("/sheet/{sheet}", sheet)
    app.router.add_get("/favicon.ico", no_icon)
    app.router.add_get("/ws/term", relay.terminal)
    app.router.add_get("/ws/windows", relay.windows)
    teacher.add_routes(app)
    app.router.add_static("/static", WEB)
    app.router.add_static("/xterm", NODE / "@xterm" / "xterm")
    app.router.add_static("/xterm-fit", NODE / "@xterm" / "addon-fit")
    app.router.add_static("/novnc", NOVNC)
    return app


def page_files_missing():
    """What the pages lack on this machine (./lab setup gives it), or None."""
    for path, what in ((NODE / "@xterm" / "xterm" / "lib" / "xterm.js", "xterm.js (npm ci)"),
                       (NOVNC / "core" / "rfb.js", "noVNC (Debian's novnc)")):
        if not path.exists():
            return what
    return None

