// serve/web/teacher.js -- the teacher's page: every learner's progress per
// worksheet part, live from /ws/class (serve/teacher.py), whose snapshot is
// {version, sheets, parts, learners: [{number, name, online, last, parts:
// {ID: {state, done, tries, hints, answers, words, predictions, last}}}]}.
// What learners wrote is shown as text, never as HTML.
const $ = (id) => document.getElementById(id);
let snapshot = null;
let chosen = null; // the learner whose details are shown
let retries = 0;

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function cellClass(mine) {
  if (!mine) return "cell";
  if (mine.done) return "cell done";
  if (mine.tries || mine.words.length || mine.predictions.length) return "cell tried";
  return mine.hints ? "cell hinted" : "cell";
}

function when(at) {
  return at ? new Date(at).toLocaleTimeString() : "-";
}

function render() {
  const { sheets, parts, learners } = snapshot;
  const online = learners.filter((l) => l.online).length;
  $("count").textContent = `${learners.length} ${learners.length === 1 ? "learner" : "learners"}, ${online} online`;
  const head = $("grid").tHead;
  head.textContent = "";
  const row = head.insertRow();
  for (const title of ["Learner", "Last activity"]) row.append(el("th", title));
  for (const sheet of sheets) {
    const inSheet = parts.filter((p) => p.sheet === sheet.id);
    row.append(el("th", `${sheet.title} (${inSheet.length})`));
  }
  const body = $("grid").tBodies[0];
  body.textContent = "";
  for (const learner of learners) {
    const tr = body.insertRow();
    tr.dataset.learner = learner.number;
    const name = el("td", learner.name, "name" + (learner.online ? " online" : ""));
    name.addEventListener("click", () => { chosen = learner.number; details(); });
    tr.append(name, el("td", when(learner.last)));
    for (const sheet of sheets) {
      const td = el("td");
      const inSheet = parts.filter((p) => p.sheet === sheet.id);
      const done = inSheet.filter((p) => learner.parts[p.id]?.done).length;
      td.append(el("span", `${done} `));
      const cells = el("span", null, "cells");
      td.append(cells);
      for (const part of inSheet) {
        const mine = learner.parts[part.id];
        const cell = el("span", null, cellClass(mine));
        cell.dataset.part = part.id;
        cell.title = `${part.id}: ${part.what}` +
          (mine ? ` -- ${mine.state}, ${mine.tries} tries, ${mine.hints} hints` : "");
        cells.append(cell);
      }
      tr.append(td);
    }
  }
  if (!learners.length) body.insertRow().append(el("td", "No learner has signed in yet."));
  details();
}

function details() {
  const box = $("detail");
  const learner = snapshot.learners.find((l) => l.number === chosen);
  box.hidden = !learner;
  if (!learner) return;
  box.textContent = "";
  box.append(el("h2", learner.name + (learner.unreadable ? " (record unreadable)" : "")));
  const table = el("table");
  const head = table.insertRow();
  for (const title of ["Part", "State", "Tries", "Hints", "Answers", "In words", "Predictions", "Last"]) {
    head.append(el("th", title));
  }
  for (const part of snapshot.parts) {
    const mine = learner.parts[part.id];
    if (!mine) continue;
    const tr = table.insertRow();
    for (const text of [part.id, mine.state, mine.tries, mine.hints, mine.answers.join(" | "),
                        mine.words.join(" | "), mine.predictions.join(" | "), when(mine.last)]) {
      tr.append(el("td", text));
    }
  }
  box.append(Object.keys(learner.parts).length ? table : el("p", "Nothing in the record yet."));
}

function connect() {
  const base = (location.protocol === "https:" ? "wss://" : "ws://") + location.host;
  const sock = new WebSocket(`${base}/ws/class`);
  sock.onopen = () => { retries = 0; $("live").textContent = "live"; };
  sock.onmessage = (event) => {
    snapshot = JSON.parse(event.data);
    document.body.dataset.version = snapshot.version;
    render();
  };
  sock.onclose = () => {
    $("live").textContent = "connection lost: trying again";
    retries += 1;
    setTimeout(connect, Math.min(1000 * 2 ** (retries - 1), 10000));
  };
}

connect();
