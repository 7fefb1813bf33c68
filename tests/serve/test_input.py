"""Bad input gets a clear refusal, and the server goes on with nothing lost:
a wrong code, names that are no names, cookies that are no sessions, a
terminal socket sent what it does not take, paths outside the worksheets,
the teacher's page without the teacher's key."""

import base64
import csv
import io
import json
import os
import re
import socket
import sqlite3
import time

import pytest

from .conftest import CODE, KEY, ROOT, aiohttp, run

TEACHERS_PAGE = (ROOT / "docs" / "teacher" / "README.md").read_text().splitlines()[0]


@pytest.fixture(scope="module")
def known(server):
    """A learner signed in (her terminal must go on working), and a name taken."""
    ok, taken = server.learner("Ok Learner"), server.learner("Taken Name")
    run(ok.sign_in())
    run(taken.sign_in())
    return ok


def learners(server):
    with sqlite3.connect(server.workspaces / "server" / "class.db") as db:
        return db.execute("SELECT COUNT(*) FROM learner").fetchone()[0]


async def still_works(learner):
    async with learner.terminal() as t:
        assert (await t.run("echo $((6 * 7))")).strip() == "42"


# what is typed at sign-in -> the status, and what the refusal says
SIGN_INS = {
    "a wrong class code": ({"code": "WRONG1"}, 403, "not this class&#x27;s code"),
    "a name with /": ({"name": "a/b"}, 400, "no slashes"),
    "a name ..": ({"name": ".."}, 400, "no &#x27;..&#x27;"),
    "a name with a NUL": ({"name": "a\0b"}, 400, "no control characters"),
    "a name of 10 kB": ({"name": "x" * 10240}, 400, "40 characters at most"),
    "a name with HTML": ({"name": "<script>alert(1)"}, 400, "no &lt; &gt; &amp;"),
    "a name taken, without its key": ({"name": "Taken Name"}, 400, "That name is taken"),
    "a name taken, a wrong key": ({"name": "Taken Name", "key": "abcd-efgh-jkmn"}, 403,
                                  "not the return key"),
}


@pytest.mark.parametrize("case", SIGN_INS)
def test_a_bad_sign_in_is_refused(server, known, case):
    typed, status, says = SIGN_INS[case]
    before = learners(server)
    stranger = server.learner(typed.get("name", "Some Stranger"))
    got, page = run(stranger.sign_in(code=typed.get("code", CODE), key=typed.get("key", "")))
    assert (got, learners(server)) == (status, before)
    assert says in page and "<script>" not in page
    run(still_works(known))


def test_wrong_codes_are_slowed_down(server):
    """(from an address of its own: the table's guesses slow down 127.0.0.1)"""
    async def guesses():
        times = []
        connector = aiohttp.TCPConnector(local_addr=("127.0.0.2", 0))
        async with aiohttp.ClientSession(connector=connector) as s:
            for _ in range(3):
                started = time.monotonic()
                async with s.post(server.url + "/signin", data={"code": "NOPE99", "name": "G"}) as r:
                    assert r.status == 403
                times.append(time.monotonic() - started)
        return times
    times = run(guesses())
    assert times[0] >= 0.2 and times[1] >= 0.45 and times[2] >= 0.9, times


def expire(server, learner):
    with sqlite3.connect(server.workspaces / "server" / "class.db") as db:
        db.execute("UPDATE session SET expires = 0 WHERE learner = ?", (server.number(learner),))


@pytest.mark.parametrize("cookie,says", [("forged", "not known here"), ("expired", "has ended")])
def test_a_cookie_that_is_no_session_gets_the_sign_in(server, known, cookie, says):
    learner = server.learner(f"Cookie {cookie}")
    run(learner.sign_in())
    if cookie == "forged":
        learner.cookies["lab_learner"] = base64.urlsafe_b64encode(os.urandom(32)).decode()
    else:
        expire(server, learner.name)

    async def visit():
        page = await learner.get("/")
        me = await learner.get("/api/me")
        async with learner.session() as s:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await s.ws_connect(server.url + "/ws/term")
        return page, me[0], refused.value.status
    page, me, ws = run(visit())
    assert (page[0], says in page[1], me, ws) == (200, True, 401, 401)
    run(still_works(known))


# what the terminal's socket is sent -> the code it is closed with
FRAMES = {
    "an oversize frame": (lambda ws: ws.send_bytes(b"x" * 70000), 1009),
    "a text that is no JSON": (lambda ws: ws.send_str("{resize"), 1007),
    "a resize out of range": (lambda ws: ws.send_str(json.dumps(
        {"type": "resize", "rows": 0, "cols": 99999})), 1007),
}


@pytest.mark.parametrize("frame", FRAMES)
def test_a_bad_frame_closes_that_socket_only(server, known, frame):
    send, code = FRAMES[frame]

    async def send_it():
        async with known.terminal() as t:
            await send(t.ws)
            return await t.closed(30)
    assert run(send_it()) == code
    run(still_works(known))


def test_a_frame_that_breaks_the_protocol(server, known):
    """A reserved opcode, below aiohttp's client: the server closes with 1002."""
    token = known.cookies["lab_learner"]
    host, port = server.url.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(f"GET /ws/term HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  f"Cookie: lab_learner={token}\r\n\r\n".encode())
        assert s.recv(12) == b"HTTP/1.1 101"
        s.sendall(b"\x83\x80abcd")  # FIN, opcode 3 (reserved), masked, empty
        data = b""
        while b"\x88\x02\x03\xea" not in data:  # a close frame with 1002
            chunk = s.recv(65536)
            assert chunk, data[-200:]
            data += chunk
    run(still_works(known))


@pytest.mark.parametrize("path", [
    "/sheet/..%2F..%2Fdocs%2Fteacher%2FREADME.md", "/sheet/teacher", "/sheet/%2e%2e",
    "/static/..%2F..%2Fdocs%2Fteacher%2FREADME.md", "/static/%2e%2e/%2e%2e/docs/teacher/README.md",
    "/novnc/..%2F..%2F..%2Fetc%2Fpasswd"])
def test_no_path_leads_outside_the_worksheets(known, path):
    status, text = run(known.get(path))
    assert status in (403, 404) and TEACHERS_PAGE not in text and "root:x:" not in text


@pytest.mark.parametrize("path", ["/teacher", "/teacher?key=not-the-key", "/teacher/class.csv",
                                  "/ws/class"])
@pytest.mark.parametrize("who", ["nobody", "a learner"])
def test_the_teachers_page_needs_the_key(server, known, path, who):
    visitor = known if who == "a learner" else server.learner("Visitor")
    assert run(visitor.get(path))[0] == 403


def test_a_form_from_another_site_is_refused(server):
    async def post():
        async with aiohttp.ClientSession() as s:
            async with s.post(server.url + "/signin", data={"code": CODE, "name": "Csrf"},
                              headers={"Origin": "http://elsewhere.example"}) as r:
                return r.status
    assert run(post()) == 403


def test_the_return_key_brings_a_learner_back_from_another_device(server):
    first = server.learner("Roving Rita")
    page = run(first.sign_in())[1]
    assert all(a in first.set_cookie for a in ("HttpOnly", "SameSite=Strict")), first.set_cookie
    key = re.search(r'id="key">([a-z0-9-]+)<', page).group(1)

    async def in_terminal(learner, command):
        async with learner.terminal() as t:
            return await t.run(command)
    run(in_terminal(first, "echo here > ~/device.txt"))
    other = server.learner("roving RITA")
    assert run(other.sign_in(key=key))[0] == 303
    assert run(in_terminal(other, "cat ~/device.txt")).strip() == "here"


def test_the_class_csv_holds_each_part_and_no_formula(server):
    carla = server.learner("Csv Carla")
    run(carla.sign_in())

    async def answer_then_export():
        async with carla.terminal() as t:
            await t.run("./lab check P1 basenamer; ./lab check P2c '=1+1 is what it put there'")
        async with aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True)) as s:
            async with s.get(server.url + f"/teacher?key={KEY}"):
                pass
            async with s.get(server.url + "/teacher/class.csv") as r:
                return await r.text()
    rows = csv.DictReader(io.StringIO(run(answer_then_export())))
    mine = {row["part"]: row for row in rows if row["learner"] == carla.name}
    assert (mine["P1"]["done"], mine["P2c"]["words"]) == ("yes", "'=1+1 is what it put there")
