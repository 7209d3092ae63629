// The page of `ring web`: the boards, the frame log, the waveform and the controls, kept up to
// date from the server's event stream. The server holds the ring; the page only shows it and
// sends presses and controls.
"use strict";

const TICKS_PER_S = 72e6;
const token = new URLSearchParams(location.search).get("token") || "";
const q = token ? "?token=" + encodeURIComponent(token) : "";

// Everything the page knows of the ring; the tests read it to check what is drawn.
const ring = {
  order: [], signals: [], nodes: [], t: 0, control: false, frames: [],
  edges: [], bytes: [], initial: [], checks: [], result: "",
  // The changes of signal `i` the page holds: [[tick, level], ...] in time order.
  edgesOf(i) { return this.edges[i] || []; },
};
window.ring = ring;

const $ = (id) => document.getElementById(id);
const el = (tag, props, ...kids) => {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const k of kids) e.append(k);
  return e;
};

// --- the display, drawn with the controller's character patterns ----------------------------

const DOT = 3, GAP = 1, CELL_W = 5 * (DOT + GAP) + 1, CELL_H = 8 * (DOT + GAP) + 3;

function pattern(code, cgram) {
  if (code < 16) {
    const rows = [];
    for (let r = 0; r < 8; r++) rows.push((cgram[(code & 7) * 8 + r] || 0) & 0x1f);
    return rows;
  }
  const hex = GLYPHS[code];
  const rows = [];
  for (let r = 0; r < 8; r++) rows.push(hex ? parseInt(hex.substr(r * 2, 2), 16) : 0);
  return rows;
}

function drawGlass(canvas, node) {
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--glass");
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const on = node.display ? "#1f2d10" : "#91b437";
  for (let row = 0; row < 2; row++) {
    const codes = node.lines[row] || [];
    for (let col = 0; col < 16; col++) {
      const rows = pattern(codes[col] || 32, node.cgram || []);
      const cur = node.cursor;
      if (cur[2] && cur[0] === row && cur[1] === col) rows[7] = 0x1f;
      for (let r = 0; r < 8; r++)
        for (let c = 0; c < 5; c++) {
          const lit = node.display && (rows[r] >> (4 - c)) & 1;
          ctx.fillStyle = lit ? on : "#91b437";
          ctx.fillRect(4 + col * CELL_W + c * (DOT + GAP), 4 + row * CELL_H + r * (DOT + GAP),
                       DOT, DOT);
        }
    }
  }
}

function lineText(codes) {
  let s = "";
  for (const c of codes) s += c < 16 ? "\u25a1" : GLYPH_TEXT[c] || " ";
  return s;
}

// --- the boards ---------------------------------------------------------------------------

const LEDS = [["live", "L"], ["rx", "R"], ["d1", "1"], ["d2", "2"], ["d3", "3"]];
const BUTTONS = ["BTN1", "BTN4", "BTN7"];
const boards = new Map(); // address -> its elements

// Requests go one after another, so that a release never overtakes its press.
let sending = Promise.resolve();
function post(path) {
  sending = sending.then(() =>
    fetch(path, { method: "POST", headers: { "X-Ring-Control": "1", "X-Ring-Token": token } })
      .then((r) => { if (!r.ok) return r.text().then((t) => showMode(t.trim())); })
      .catch(() => showMode("the server does not answer")));
  return sending;
}

function pressButton(addr, name, action) {
  post(`api/button?node=${addr}&button=${name}&action=${action}`);
}

// A button is held while the pointer (mouse, pen or finger) is down on it, or while Space or
// Enter is held on it; leaving it or losing focus lets go.
function wireButton(b, addr, name) {
  let held = false;
  const down = () => {
    if (held || b.disabled) return;
    held = true; b.classList.add("held"); pressButton(addr, name, "press");
  };
  const up = () => {
    if (!held) return;
    held = false; b.classList.remove("held"); pressButton(addr, name, "release");
  };
  b.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    try { b.setPointerCapture(e.pointerId); } catch (err) { /* held without capture */ }
    down();
    e.preventDefault();
  });
  b.addEventListener("pointerup", up);
  b.addEventListener("pointercancel", up);
  b.addEventListener("lostpointercapture", up);
  b.addEventListener("keydown", (e) => {
    if ((e.key === " " || e.key === "Enter") && !e.repeat) { down(); e.preventDefault(); }
  });
  b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") up(); });
  b.addEventListener("blur", up);
  b.addEventListener("contextmenu", (e) => e.preventDefault());
}

function makeBoard(addr) {
  const canvas = el("canvas", { width: 8 + 16 * CELL_W, height: 8 + 2 * CELL_H });
  canvas.setAttribute("aria-hidden", "true");
  const lines = [el("div", { className: "line" }), el("div", { className: "line" })];
  const text = el("div", { className: "sr" }, ...lines);
  const display = el("div", { className: "display" }, canvas, text);
  display.setAttribute("role", "group");
  display.setAttribute("aria-label", `node ${addr} display`);
  const chip = el("span", { className: "tag", textContent: "chip", hidden: true });
  const status = el("span", { className: "status", role: "status" });
  const pace = el("span", { className: "pace", title: "the node's own pace: virtual time per wall time of its runs" });
  const title = el("div", { className: "title" }, el("span", { textContent: `node ${addr}` }), chip, pace, status);
  const leds = {};
  const ledRow = el("div", { className: "leds" });
  for (const [name, short] of LEDS) {
    const state = el("span", { className: "sr", textContent: "off" });
    const lamp = el("span", { className: "lamp" });
    lamp.setAttribute("aria-hidden", "true");
    const led = el("span", { className: "led " + name }, lamp, el("span", { textContent: short }),
                   el("span", { className: "sr", textContent: " " + name + " " }), state);
    led.dataset.led = name;
    ledRow.append(led);
    leds[name] = { led, state };
  }
  const buttons = {};
  const btnRow = el("div", { className: "buttons" });
  for (const name of BUTTONS) {
    const b = el("button", { type: "button", textContent: name });
    b.setAttribute("aria-label", `node ${addr} ${name}`);
    wireButton(b, addr, name);
    btnRow.append(b);
    buttons[name] = b;
  }
  const root = el("div", { className: "board" }, title, display, ledRow, btnRow);
  root.setAttribute("role", "group");
  root.setAttribute("aria-label", `node ${addr}`);
  root.dataset.node = addr;
  $("boards").append(root);
  const parts = { root, canvas, lines, chip, pace, status, leds, buttons, key: "" };
  boards.set(addr, parts);
  return parts;
}

function showBoards() {
  for (const n of ring.nodes) {
    const b = boards.get(n.address) || makeBoard(n.address);
    const key = JSON.stringify([n.lines, n.cgram, n.cursor, n.display]);
    if (key !== b.key) {
      b.key = key;
      drawGlass(b.canvas, n);
      b.lines[0].textContent = lineText(n.lines[0]);
      b.lines[1].textContent = lineText(n.lines[1]);
    }
    LEDS.forEach(([name], i) => {
      const on = !!n.leds[i];
      b.leds[name].led.classList.toggle("on", on);
      b.leds[name].state.textContent = on ? "on" : "off";
    });
    b.chip.hidden = !n.chip;
    b.pace.textContent = paceText(n.pace);
    let status = "";
    if (n.halted) status = n.halted.replace(/^node \d+ /, "");
    else if (n.stuck) status = `stuck in its default handler (exception ${n.stuck})`;
    else if (!n.display) status = "display unplugged";
    b.status.textContent = status;
    b.root.classList.toggle("halted", !!n.halted);
    b.root.classList.toggle("stuck", !!n.stuck);
    for (const name of BUTTONS) b.buttons[name].disabled = !ring.control || !!ring.result;
  }
}

// A node's own pace as the terminal view shows it: "own pace x1.21", empty while unmeasured.
function paceText(p) {
  if (!(p > 0)) return "";
  return "own pace x" + p.toFixed(p < 10 ? 2 : p < 100 ? 1 : 0);
}

// --- controls -------------------------------------------------------------------------------

function showMode(text) { $("mode").textContent = text; }

function showControls(m) {
  $("time").textContent = (m.t / TICKS_PER_S).toFixed(6) + " s";
  $("pace").textContent = "x" + (m.pace || 0).toFixed(2);
  const pause = $("pause");
  pause.textContent = m.paused ? "run" : "pause";
  pause.setAttribute("aria-pressed", m.paused ? "true" : "false");
  $("fast").checked = !!m.fast;
  const speed = $("speed");
  if (document.activeElement !== speed) {
    const v = String(m.speed);
    if (![...speed.options].some((o) => o.value === v)) speed.append(el("option", { value: v, textContent: "x" + v }));
    speed.value = v;
  }
  for (const c of [pause, speed, $("fast")]) c.disabled = !ring.control || !!m.result;
  if (m.result) showMode("the scenario ended: " + m.result);
  else if (!ring.control) showMode("read-only: open the page with the token to press and control");
  else if (m.paused) showMode("paused");
  else if ($("mode").textContent === "paused" || $("mode").textContent.startsWith("read-only")) showMode("");
}
$("pause").addEventListener("click", () => post(`api/control?pause=${ring.paused ? 0 : 1}`));
$("speed").addEventListener("change", (e) => post(`api/control?speed=${e.target.value}`));
$("fast").addEventListener("change", (e) => post(`api/control?fast=${e.target.checked ? 1 : 0}`));

// --- checks of a scenario -------------------------------------------------------------------

function showChecks() {
  if (!ring.checks.length) return;
  $("scenario").hidden = false;
  const list = $("checks");
  list.textContent = "";
  for (const c of ring.checks) {
    const li = el("li", { className: c.state });
    li.append(el("span", { className: "check-state", textContent: c.state }),
              el("span", { textContent: `line ${c.line}: ${c.text || ""}` }));
    if (c.message) li.append(el("div", { textContent: c.message }));
    list.append(li);
  }
  const passed = ring.checks.filter((c) => c.state === "passed").length;
  $("result").textContent = `${passed} of ${ring.checks.length} passed` +
    (ring.result ? " \u2014 " + ring.result : "");
}

// --- the frame log --------------------------------------------------------------------------

const MAX_LOG = 400;
let chosenRow = null;

function framePath(f) {
  // The boards the frame went through: from the node after its source round to the node that
  // logged it; a frame from outside the ring is shown at that node only.
  const order = ring.order, end = order.indexOf(f.node);
  let at = order.indexOf(f.src);
  const path = [];
  if (at < 0 || f.src === undefined) return [f.node];
  for (let k = 0; k < order.length; k++) {
    at = (at + 1) % order.length;
    path.push(order[at]);
    if (at === end) break;
  }
  return path;
}

function highlight(f) {
  for (const b of boards.values()) b.root.classList.remove("path", "path-end");
  if (!f) return;
  for (const a of framePath(f)) {
    const b = boards.get(a);
    if (b) b.root.classList.add(a === f.node ? "path-end" : "path");
  }
}

function logRow(f) {
  const tr = el("tr", { className: f.kind });
  tr.dataset.node = f.node;
  tr.append(el("td", { textContent: (f.t / TICKS_PER_S).toFixed(6) }),
            el("td", { textContent: "node " + f.node }),
            el("td", { textContent: f.text.trim() }),
            el("td", { textContent: f.fate || "", className: f.fate ? "fate-" + f.fate : "" }));
  if (f.kind === "frame") {
    tr.tabIndex = 0;
    tr.title = f.bytes;
    const show = () => highlight(f), hide = () => { if (chosenRow !== tr) highlight(chosenRow ? chosenRow.frame : null); };
    tr.frame = f;
    tr.addEventListener("mouseenter", show);
    tr.addEventListener("focus", show);
    tr.addEventListener("mouseleave", hide);
    tr.addEventListener("blur", hide);
    tr.addEventListener("click", () => {
      if (chosenRow) chosenRow.classList.remove("chosen");
      chosenRow = chosenRow === tr ? null : tr;
      if (chosenRow) chosenRow.classList.add("chosen");
      highlight(chosenRow ? f : null);
    });
  }
  applyFilter(tr);
  return tr;
}

function applyFilter(tr) {
  const want = $("filter").value;
  tr.hidden = want !== "" && tr.dataset.node !== want;
}
$("filter").addEventListener("change", () => {
  for (const tr of $("log").tBodies[0].rows) applyFilter(tr);
});

function addFrames(frames, reset) {
  const body = $("log").tBodies[0], box = $("log-box");
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  if (reset) { body.textContent = ""; chosenRow = null; }
  // In the order of the times they show (a frame's acknowledge can be done with first).
  for (const f of frames) {
    let before = null;
    for (let r = body.lastElementChild; r && r.t > f.t; r = r.previousElementSibling) before = r;
    const tr = logRow(f);
    tr.t = f.t;
    body.insertBefore(tr, before);
  }
  while (body.rows.length > MAX_LOG) body.deleteRow(0);
  if (atEnd || reset) box.scrollTop = box.scrollHeight;
}

// --- the waveform ---------------------------------------------------------------------------

const SPANS = [1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 0.1, 0.2, 0.5, 1, 2, 5, 10]; // seconds across
let spanAt = 9;
const KEEP_TICKS = 12 * TICKS_PER_S;

function addEdges(flat) {
  for (let k = 0; k + 2 < flat.length; k += 3) {
    const list = ring.edges[flat[k]] || (ring.edges[flat[k]] = []);
    list.push([flat[k + 1], flat[k + 2]]);
  }
}
function addBytes(list) { for (const b of list) ring.bytes.push(b); }
function prune() {
  const cut = ring.t - KEEP_TICKS;
  ring.edges.forEach((list, i) => {
    let n = 0;
    while (n < list.length - 1 && list[n + 1][0] < cut) n++;
    if (n > 0) {
      ring.initial[i] = list[n - 1][1];
      list.splice(0, n);
    }
  });
  let n = 0;
  while (n < ring.bytes.length && ring.bytes[n][1] < cut) n++;
  if (n) ring.bytes.splice(0, n);
}

function levelBefore(i, list, k) { return k > 0 ? list[k - 1][1] : ring.initial[i]; }

function drawWave() {
  const c = $("wave"), w = c.clientWidth, signals = ring.signals;
  const rows = signals.map((s) => (s.includes(">") ? 28 : 13));
  const h = rows.reduce((a, b) => a + b, 0) + 8;
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; c.style.height = h + "px"; }
  const ctx = c.getContext("2d");
  ctx.fillStyle = "#101511";
  ctx.fillRect(0, 0, w, h);
  const left = 90, plot = w - left - 6;
  const span = SPANS[spanAt] * TICKS_PER_S, end = ring.t, start = end - span;
  const x = (t) => left + ((t - start) / span) * plot;
  $("scale").textContent = fmtSpan(SPANS[spanAt]) + " across";
  ctx.font = "10px ui-monospace, monospace";
  let y = 4;
  signals.forEach((name, i) => {
    const rh = rows[i], pad = rh > 20 ? 6 : 2;
    const hi = y + pad + 0.5, lo = y + rh - pad - 0.5; // on pixel centres: crisp lines
    const isLink = name.includes(">");
    ctx.fillStyle = "#8fa894";
    ctx.fillText(isLink ? "line " + name : name, 4, y + rh / 2 + 4);
    ctx.strokeStyle = isLink ? "#7dff8a" : "#ffb36b";
    ctx.beginPath();
    const list = ring.edgesOf(i);
    let k = 0;
    while (k < list.length && list[k][0] <= start) k++;
    let level = levelBefore(i, list, k), px = left;
    ctx.moveTo(px, level ? hi : lo);
    for (; k < list.length && list[k][0] <= end; k++) {
      const ex = x(list[k][0]);
      ctx.lineTo(ex, level ? hi : lo);
      level = list[k][1];
      ctx.lineTo(ex, level ? hi : lo);
    }
    ctx.lineTo(left + plot, level ? hi : lo);
    ctx.stroke();
    if (isLink && i > 0) {
      ctx.fillStyle = "#2a352c";
      ctx.fillRect(0, y, w, 1);
    }
    y += rh;
  });
  // Decoded bytes over their bit cells, once a bit is wide enough to see.
  y = 4;
  const linkY = [];
  signals.forEach((name, i) => { linkY[i] = y; y += rows[i]; });
  for (const [link, t, bit, byte] of ring.bytes) {
    const bitPx = (bit / span) * plot;
    if (bitPx < 1.2 || t + 10 * bit < start || t > end) continue;
    const sig = signals.findIndex((s, i) => s.includes(">") && ringLink(i) === link);
    if (sig < 0) continue;
    const top = linkY[sig];
    ctx.fillStyle = "rgba(125,255,138,0.12)";
    ctx.fillRect(x(t + bit), top + 2, bitPx * 8, rows[sig] - 5);
    if (bitPx >= 6) {
      ctx.strokeStyle = "rgba(125,255,138,0.25)";
      ctx.beginPath();
      for (let b = 0; b <= 10; b++) { const bx = x(t + b * bit); ctx.moveTo(bx, top + 2); ctx.lineTo(bx, top + rows[sig] - 3); }
      ctx.stroke();
    }
    if (bitPx * 8 >= 18) {
      ctx.fillStyle = "#ffffff";
      const label = byte.toString(16).toUpperCase().padStart(2, "0") +
        (bitPx * 8 >= 40 && byte >= 0x20 && byte < 0x7f ? " '" + String.fromCharCode(byte) + "'" : "");
      ctx.fillText(label, x(t + bit) + 2, top + rows[sig] / 2 + 4);
    }
  }
}
// Signal i's link number: links come first for each node, in ring order.
function ringLink(i) { return ring.signals.slice(0, i + 1).filter((s) => s.includes(">")).length - 1; }
function fmtSpan(s) { return s >= 1 ? s + " s" : s >= 1e-3 ? s * 1e3 + " ms" : s * 1e6 + " \u00b5s"; }
$("zoom-in").addEventListener("click", () => { spanAt = Math.max(0, spanAt - 1); drawWave(); });
$("zoom-out").addEventListener("click", () => { spanAt = Math.min(SPANS.length - 1, spanAt + 1); drawWave(); });
$("wave").addEventListener("wheel", (e) => {
  e.preventDefault();
  spanAt = Math.max(0, Math.min(SPANS.length - 1, spanAt + (e.deltaY > 0 ? 1 : -1)));
  drawWave();
}, { passive: false });
window.addEventListener("resize", drawWave);

// --- the stream -----------------------------------------------------------------------------

function takeState(m) {
  ring.t = m.t; ring.paused = m.paused; ring.speed = m.speed; ring.nodes = m.nodes;
  ring.result = m.result;
}

function full(m) {
  ring.order = m.ring; ring.signals = m.signals; ring.control = m.control;
  ring.initial = m.initial.slice(); ring.edges = []; ring.bytes = []; ring.checks = m.checks;
  $("order").textContent = m.ring.join(">");
  const filter = $("filter");
  if (filter.options.length === 1)
    for (const a of m.ring) filter.append(el("option", { value: String(a), textContent: "node " + a }));
  takeState(m);
  addEdges(m.edges);
  addBytes(m.bytes);
  ring.frames = m.frames.slice();
  addFrames(m.frames, true);
}

function update(m) {
  takeState(m);
  addEdges(m.edges);
  addBytes(m.bytes);
  for (const c of m.checks) {
    const at = ring.checks.findIndex((k) => k.line === c.line);
    if (at >= 0) ring.checks[at] = Object.assign({}, ring.checks[at], c);
  }
  for (const f of m.frames) ring.frames.push(f);
  if (ring.frames.length > MAX_LOG) ring.frames.splice(0, ring.frames.length - MAX_LOG);
  addFrames(m.frames, false);
  prune();
}

let drawPending = false;
function redraw(m) {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    showBoards();
    showControls(m);
    showChecks();
    drawWave();
  });
}

function connect() {
  const es = new EventSource("events" + q);
  es.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.type === "full") full(m); else update(m);
    redraw(m);
    ring.seen = (ring.seen || 0) + 1;
  };
  es.onerror = () => {
    if (!ring.result) showMode("connection lost; trying again");
  };
}
connect();
