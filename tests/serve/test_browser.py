"""In a real browser (Debian's headless Chromium, driven by Selenium): a
learner signs in, checks an answer at the terminal, right-clicks a selected
row of a window in the page and reads the report at the terminal, closes
the window with the window manager's button, reloads and finds the same
shell; the teacher's page, open beside, shows the
learner's progress change without a reload. LAB_SERVE_SHOTS=1 keeps a
picture of each page in docs/."""

import os
import re
import shutil
import tempfile
import time

import pytest

from .conftest import CODE, KEY, ROOT

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SCREEN = """const b = window.labTerminal && window.labTerminal.buffer.active, lines = [];
for (let i = 0; b && i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
return lines.join("\\n").trimEnd();"""


@pytest.fixture
def browser():
    if not shutil.which("chromedriver"):
        pytest.skip("chromium-driver is not installed (./lab setup installs it)")
    profile = tempfile.mkdtemp(prefix="lab-chromium-")
    options = webdriver.ChromeOptions()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}", "--window-size=1400,900"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(options=options)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait(what, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.2)
    return value


def type_and_wait(d, keys, pattern, timeout=60):
    """Keys typed into the terminal; what it shows once pattern matches."""
    shown = max(len(d.execute_script(SCREEN)) - 100, 0)
    d.find_element(By.CSS_SELECTOR, "#terminal textarea").send_keys(keys)
    return wait(pattern, lambda: re.search(pattern, d.execute_script(SCREEN)[shown:]), timeout)


def click(d, x, y, right=False):
    """A click of the windows' view, at the display's (x, y)."""
    canvas = d.find_element(By.CSS_SELECTOR, "#windows canvas")
    scale = d.execute_script("return arguments[0].clientWidth / arguments[0].width", canvas)
    actions = ActionChains(d).move_to_element_with_offset(
        canvas, x * scale - canvas.size["width"] / 2, y * scale - canvas.size["height"] / 2)
    (actions.context_click() if right else actions.click()).perform()


def shot(d, name):
    if os.environ.get("LAB_SERVE_SHOTS"):
        d.save_screenshot(str(ROOT / "docs" / name))


def test_a_learner_and_the_teacher_in_the_browser(server, browser):
    d = browser
    d.get(server.url + f"/teacher?key={KEY}")
    teacher = d.current_window_handle
    d.execute_script("window.notReloaded = true")
    d.switch_to.new_window("tab")
    d.get(server.url)
    d.find_element(By.NAME, "code").send_keys(CODE)
    d.find_element(By.NAME, "name").send_keys("Ada Browser")
    d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    d.find_element(By.CSS_SELECTOR, "a.button").click()
    wait("prompt", lambda: d.execute_script(SCREEN).endswith("$"))
    wait("the worksheet", lambda: "Worksheet: the program name" in d.find_element(By.ID, "sheet").text)
    type_and_wait(d, "./lab check P2a errname\n", r"P2a: right")
    type_and_wait(d, "./lab check P2c the path that the shell found on the PATH\n", r"P2c: .*kept")
    wait("the learner's progress", lambda: "The program name 2/" in d.find_element(
        By.ID, "progress").text, 15)

    # the windows: rowswap's list, a row selected and right-clicked
    type_and_wait(d, "./lab run rowswap &\n", r"\[1\] \d+")
    where = type_and_wait(d, "xdotool search --sync --onlyvisible --name 'GtkList Example' "
                          "getwindowgeometry --shell\n",
                          r"(?s)X=(\d+)\nY=(\d+)\nWIDTH=(\d+).*SCREEN=")
    left, top, width = map(int, where.groups())
    x, y = left + 100, top + 42  # (the third row of the list)
    wait("the windows' view", lambda: d.execute_script(
        "return window.labWindows && document.querySelector('#win-state').textContent"
        " === 'connected'"))
    shown = len(d.execute_script(SCREEN))
    click(d, x, y)
    wait("a selection", lambda: "The selection is a" in d.execute_script(SCREEN)[shown:])
    click(d, x, y, right=True)
    wait("the report", lambda: "Selection cleared" in d.execute_script(SCREEN)[shown:])
    shot(d, "serve-learner.png")
    click(d, left + width - 13, top - 30)  # openbox's close button (Debian's theme)
    type_and_wait(d, "\n", r"Done +\./lab run rowswap")

    # a reload: the same shell, its scroll-back
    shell = type_and_wait(d, "echo shell-$$\n", r"shell-(\d+)").group(1)
    d.refresh()
    wait("the scroll-back", lambda: f"shell-{shell}" in d.execute_script(SCREEN))
    assert type_and_wait(d, "echo again-$$\n", r"again-(\d+)").group(1) == shell

    # the teacher's page, never reloaded, shows P2a done
    d.switch_to.window(teacher)
    wait("P2a done on the teacher's page", lambda: d.find_elements(
        By.XPATH, "//tr[td='Ada Browser']//span[@data-part='P2a' and contains(@class, 'done')]"),
        15)
    assert d.execute_script("return window.notReloaded")
    d.find_element(By.XPATH, "//td[text()='Ada Browser']").click()
    shot(d, "serve-teacher.png")
