"""serve/sheets.py -- the worksheets as the learner's page shows them.

Takes the server's checkout: the worksheets that course/questions/
names (answers.SHEETS: an id, a title and a file each), nothing else. Gives
rendered(sheet_id) (the worksheet as HTML, rendered by Debian's
python3-markdown once per change of its file; None for an id that is no
worksheet's) and LIST ([{"id", "title"}]).
"""

import re

import markdown

from classview import TOP, answers

LIST = [{"id": name, "title": sheet["title"]} for name, sheet in answers.SHEETS.items()]
_cache = {}


def rendered(sheet_id):
    sheet = answers.SHEETS.get(sheet_id) if isinstance(sheet_id, str) else None
    if sheet is None:
        return None
    path = TOP / sheet["file"]
    mtime = path.stat().st_mtime_ns
    if sheet_id not in _cache or _cache[sheet_id][0] != mtime:
        html = markdown.markdown(path.read_text(), extensions=["tables", "fenced_code"],
                                 output_format="html")
        # a link to a file of the suite opens nothing here: the file is in
        # the learner's ~/lab, where the terminal is
        html = re.sub(r'<a href="(?!https?:)[^"]*">(.*?)</a>', r"<code>\1</code>", html)
        _cache[sheet_id] = (mtime, html)
    return _cache[sheet_id][1]
