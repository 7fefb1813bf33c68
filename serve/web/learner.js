// serve/web/learner.js -- the learner's page: the terminal (xterm.js, from
// the npm registry) on the workspace's shell, the windows (noVNC, Debian's)
// on its display, the worksheets, and the learner's progress. Speaks the
// protocols that serve/relay.py describes (/ws/term, /ws/windows) and reads
// /api/me and /sheet/ID (serve/app.py).
import { Terminal } from "/xterm/lib/xterm.mjs";
import { FitAddon } from "/xterm-fit/lib/addon-fit.mjs";
import RFB from "/novnc/core/rfb.js";

const base = (location.protocol === "https:" ? "wss://" : "ws://") + location.host;
const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();

// --- the terminal -------------------------------------------------------------
const term = new Terminal({
  cursorBlink: true, scrollback: 5000, fontSize: 14,
  fontFamily: '"DejaVu Sans Mono", monospace',
  theme: { background: "#1b1f24" },
});
const fit = new FitAddon();
term.loadAddon(fit);
term.open($("terminal"));
fit.fit();
window.labTerminal = term; // (the page's tests read the screen from here)

let sock = null;
let waiting = null; // why the terminal is not connected: "ended", "taken" or null
let retries = 0;

function state(text) { $("term-state").textContent = text; }

function send(bytes) {
  if (sock && sock.readyState === WebSocket.OPEN) sock.send(bytes);
}

function connect() {
  waiting = null;
  state("connecting");
  term.reset(); // the workspace sends its scroll-back again
  sock = new WebSocket(`${base}/ws/term?rows=${term.rows}&cols=${term.cols}`);
  sock.binaryType = "arraybuffer";
  sock.onopen = () => { retries = 0; state("connected"); term.focus(); };
  sock.onmessage = (event) => {
    if (typeof event.data !== "string") {
      term.write(new Uint8Array(event.data));
      return;
    }
    const msg = JSON.parse(event.data);
    if (msg.type === "ended") ended(msg.why);
    else if (msg.type === "taken") taken();
    else if (msg.type === "error") term.write(`\r\n\x1b[31m${msg.text}\x1b[0m\r\n`);
  };
  sock.onclose = () => {
    sock = null;
    if (waiting) return;
    state("connection lost: trying again");
    retries += 1;
    setTimeout(reconnect, Math.min(1000 * 2 ** (retries - 1), 10000));
  };
}

async function reconnect() {
  // a server that no longer knows the session sends the sign-in form
  try {
    const answer = await fetch("/api/me");
    if (answer.status === 401) { location.reload(); return; }
  } catch (e) { /* the server is not back yet */ }
  connect();
}

const WHY = {
  exit: "The shell has ended.",
  idle: "Your workspace was stopped after a while without input; your files are kept.",
  stopped: "The server stopped your workspace; your files are kept.",
};

function ended(why) {
  waiting = "ended";
  state("stopped");
  term.write(`\r\n\x1b[2m[${WHY[why] || WHY.stopped} Press Enter to start it again.]\x1b[0m\r\n`);
  stopWindows();
}

function taken() {
  waiting = "taken";
  state("open in another page");
  term.write("\r\n\x1b[2m[Your workspace is open in another page or device. " +
             "Press Enter to use it here.]\x1b[0m\r\n");
  stopWindows();
}

term.onData((data) => {
  if (waiting) {
    if (data === "\r") { connect(); startWindows(); }
    return;
  }
  send(encoder.encode(data));
});
term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0))));
term.onResize(({ rows, cols }) => {
  if (sock && sock.readyState === WebSocket.OPEN) {
    sock.send(JSON.stringify({ type: "resize", rows, cols }));
  }
});
new ResizeObserver(() => fit.fit()).observe($("terminal"));

// --- the windows --------------------------------------------------------------
let rfb = null;
let windowsTimer = null;

function startWindows() {
  if (rfb || waiting) return;
  $("win-state").textContent = "connecting";
  rfb = new RFB($("windows"), `${base}/ws/windows`, { wsProtocols: ["binary"], shared: true });
  rfb.scaleViewport = true;
  rfb.focusOnClick = true;
  window.labWindows = rfb;
  rfb.addEventListener("connect", () => { $("win-state").textContent = "connected"; });
  rfb.addEventListener("disconnect", () => {
    rfb = null;
    $("win-state").textContent = "not connected";
    if (!waiting) windowsTimer = setTimeout(startWindows, 3000);
  });
}

function stopWindows() {
  clearTimeout(windowsTimer);
  if (rfb) { const r = rfb; rfb = null; r.disconnect(); }
}

// --- worksheets and progress -------------------------------------------------
let me = null;

async function showSheet(id) {
  localStorage.setItem("lab-sheet", id);
  const answer = await fetch(`/sheet/${encodeURIComponent(id)}`);
  $("sheet").innerHTML = answer.ok ? await answer.text() : "<p>This worksheet is not here.</p>";
  showParts();
}

function showParts() {
  const sheet = $("sheet-choice").value;
  const box = $("parts");
  box.textContent = "";
  if (!me) return;
  for (const part of me.outline.parts.filter((p) => p.sheet === sheet)) {
    const mine = me.record.parts[part.id];
    const span = document.createElement("span");
    span.textContent = part.id + " ";
    span.title = part.what + (mine ? ` (${mine.state}, ${mine.tries} tries, ${mine.hints} hints)` : "");
    if (mine) span.className = mine.done ? "done" : "tried";
    box.append(span);
  }
}

async function refresh() {
  try {
    const answer = await fetch("/api/me");
    if (answer.status === 401) { location.reload(); return; }
    me = await answer.json();
  } catch (e) { return; }
  $("who").textContent = me.name;
  const progress = $("progress");
  progress.textContent = "";
  for (const sheet of me.outline.sheets) {
    const parts = me.outline.parts.filter((p) => p.sheet === sheet.id);
    const done = parts.filter((p) => me.record.parts[p.id]?.done).length;
    const span = document.createElement("span");
    span.className = "sheet";
    span.textContent = `${sheet.title} ${done}/${parts.length}`;
    progress.append(span);
  }
  const choice = $("sheet-choice");
  if (!choice.options.length) {
    for (const sheet of me.sheets) choice.append(new Option(sheet.title, sheet.id));
    choice.value = localStorage.getItem("lab-sheet") || me.sheets[0].id;
    if (!choice.value) choice.value = me.sheets[0].id;
    showSheet(choice.value);
  }
  showParts();
}

$("sheet-choice").addEventListener("change", (e) => showSheet(e.target.value));
$("newkey").addEventListener("click", async () => {
  if (!confirm("Make a new return key? The one you have stops working.")) return;
  const answer = await fetch("/api/key", { method: "POST" });
  if (!answer.ok) return;
  const notice = $("notice");
  notice.textContent = `Your new return key: ${(await answer.json()).key} (write it down).`;
  notice.hidden = false;
});

refresh();
setInterval(refresh, 5000);
connect();
setTimeout(startWindows, 500);
