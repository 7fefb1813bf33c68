"""serve/access.py -- who a request comes from: the learner or the teacher
whose session its cookie holds.

Takes the request's app["class"].roster (serve/roster.py). Gives COOKIES
(a cookie for each kind of session: both may live in one browser), who,
learner_or_401, teacher_or_403 and set_session.
"""

from aiohttp import web

COOKIES = {"learner": "lab_learner", "teacher": "lab_teacher"}


def who(request, kind):
    """The session's learner number (kind "learner") or True (the teacher);
    (None, why) where the cookie is missing, unknown or expired."""
    token = request.cookies.get(COOKIES[kind])
    if not token:
        return None, "none"
    found, detail = request.app["class"].roster.session(token)
    if found != kind:
        return None, detail if found is None else "unknown"
    return (detail if kind == "learner" else True), None


def learner_or_401(request):
    number, why = who(request, "learner")
    if number is None:
        raise web.HTTPUnauthorized(text=f"Sign in first (session: {why}).\n")
    return number


def set_session(response, request, kind, token):
    klass = request.app["class"]
    response.set_cookie(COOKIES[kind], token, max_age=int(klass.roster.hours * 3600), path="/",
                        httponly=True, samesite="Strict", secure=klass.https)


def teacher_or_403(request):
    if who(request, "teacher")[0] is None:
        raise web.HTTPForbidden(text="The teacher's page needs the teacher's key: open the "
                                "teacher's address that ./lab serve printed.\n")
