#!/usr/bin/env python3
"""`ring web` in a real browser (headless chromium driven by selenium), and the server against
bad input.

  web_test.py PATH_TO_RING NODE3_ELF OUT_DIR [SCREENSHOT.png]

One ring of four host nodes on the loopback address: the page shows four boards, the welcome and
then the status screen; a click on node 3 BTN1 puts node 3's text on node 1's display and the frame
in the log with its fate; pause holds virtual time; the waveform holds the link's edges a bit time
apart; a second browser sees the same ring; the trace and VCD download; bad requests, hundreds of
connections and vanishing streams get an error or a closed connection while the ring runs on; a
second server on the same port exits 3. A second ring bound to all addresses, with node 3 a chip
node halted for a debugger: the page is read-only without the token and may press with it, and
node 3 shows as a chip node, halted. A third ring runs a scenario: its checks are listed as passed.
Every wait is bounded and waits for what the page shows.
"""
import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import ringtest
from ringtest import check, failures

ringtest.say_passed = True  # a line for each check: the browser run is long

RING, ELF, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
SHOT = sys.argv[4] if len(sys.argv) > 4 else os.path.join(OUT, "ring-web.png")
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios",
                        "button_to_node1.scn")
BIT_TICKS = 7500  # 72 MHz ticks in a bit at 9600 baud: 104.17 us
os.makedirs(OUT, exist_ok=True)


class Ring:
    """One `ring web` process; its address from the line it prints on standard error."""

    def __init__(self, *args):
        self.err = open(os.path.join(OUT, "ring-%d.err" % len(os.listdir(OUT))), "w+")
        self.proc = subprocess.Popen([RING, "web", *args], stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        # A check that throws skips the stop at the end of its part: the server goes with the
        # test rather than serving on after it.
        atexit.register(lambda: self.proc.poll() is None and self.proc.kill())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.err.seek(0)
            text = self.err.read()
            m = re.search(r"on (http://[^/ ]+/)", text)
            if m:
                self.url = m.group(1)
                self.host, self.port = re.match(r"http://(.*):(\d+)/", self.url).groups()
                self.port = int(self.port)
                tok = re.search(r"\?token=([0-9a-f]+)", text)
                self.token = tok.group(1) if tok else None
                self.text = text
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("FAIL: ring web did not say where it serves:\n" + text)

    def local(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def state(self):
        with urllib.request.urlopen(self.local("api/state"), timeout=20) as r:
            return json.load(r)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def http(url, method="GET", headers=None, data=None):
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


# Every browser's profile goes under one directory, removed when the test ends.
PROFILES = tempfile.mkdtemp(prefix="ring-web-chromium-")
atexit.register(shutil.rmtree, PROFILES, ignore_errors=True)


def browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        raise SystemExit("FAIL: chromium and chromedriver must be on PATH")
    opt = webdriver.ChromeOptions()
    opt.binary_location = chromium
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1600,1150",
              "--user-data-dir=" + tempfile.mkdtemp(dir=PROFILES)):
        opt.add_argument(a)
    if os.geteuid() == 0:
        opt.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=driver), options=opt)


def wait(drv, fn, what, seconds=60):
    try:
        return WebDriverWait(drv, seconds, poll_frequency=0.05).until(lambda d: fn(d))
    except Exception:
        check(False, what)
        return None


def display(drv, n):
    lines = drv.find_elements(By.CSS_SELECTOR, '[aria-label="node %d display"] .line' % n)
    return [l.get_attribute("textContent") for l in lines]


def screen(drv, n, want, what, seconds=60):
    """Waits until node n's display shows `want` whole (the firmware writes it a character at a
    time, so a part of it is no answer) and checks it, with what was last seen if it never came."""
    shown = []

    def whole(d):
        shown[:] = display(d, n)
        return shown == want

    wait(drv, whole, what, seconds)
    check(shown == want, "%s: %s" % (what, shown))


def button(drv, n, name):
    return drv.find_element(By.XPATH, '//button[@aria-label="node %d %s"]' % (n, name))


def vtime(drv):
    return drv.find_element(By.ID, "time").get_attribute("textContent")


def seen(drv):
    return drv.execute_script("return window.ring.seen || 0")


def wait_messages(drv, count):
    start = seen(drv)
    wait(drv, lambda d: seen(d) >= start + count, "the stream goes on", 30)


# --- one ring on the loopback address --------------------------------------------------------

ring = Ring("--listen", "127.0.0.1:0", "--threads", "2", "--speed", "0.25")
a = browser()
b = None
try:
    a.get(ring.url)
    boards = wait(a, lambda d: d.find_elements(By.CSS_SELECTOR, '[role="group"].board')
                  if len(d.find_elements(By.CSS_SELECTOR, '[role="group"].board')) == 4 else None,
                  "four boards")
    names = [x.get_attribute("aria-label") for x in boards or []]
    check(names == ["node 1", "node 2", "node 3", "node 4"], "boards named node 1 to 4: %s" % names)
    check(button(a, 3, "BTN1").accessible_name == "node 3 BTN1", "node 3 BTN1 is its name")
    leds = a.find_elements(By.CSS_SELECTOR, '[aria-label="node 1"] .led')
    check(len(leds) == 5 and all(l.get_attribute("textContent").strip().endswith(("on", "off"))
                                 for l in leds), "LEDs carry on/off as text")

    screen(a, 1, ["  BEM-VINDO AO  ", "  LAB do Kelo   "], "welcome screen", 60)
    # Faster from the page's own control.
    a.find_element(By.CSS_SELECTOR, '#speed option[value="4"]').click()
    screen(a, 1, ["T>   Q>   C>    ", "->              "], "status screen")
    # Each board shows its node's own pace, once measured.
    pace = wait(a, lambda d: d.find_element(By.CSS_SELECTOR, '[aria-label="node 3"] .pace')
                .get_attribute("textContent") or None, "node 3's own pace")
    check(pace and re.fullmatch(r"own pace x[0-9]+(\.[0-9]+)?", pace), "node 3's pace: %r" % pace)

    # Back to real time, so that the frame is still on the lines when the page is paused.
    a.find_element(By.CSS_SELECTOR, '#speed option[value="1"]').click()
    wait(a, lambda d: d.execute_script("return window.ring.speed") == 1, "speed x1")
    button(a, 3, "BTN1").click()
    screen(a, 1, ["T>03 Q>08 C>001 ", "->KORVAX-8      "], "node 1's display")

    def logged(d, node, fate):
        rows = d.find_elements(By.CSS_SELECTOR, "#log tbody tr.frame")
        return [r.get_attribute("textContent") for r in rows
                if "node %d" % node in r.get_attribute("textContent") and fate in
                r.get_attribute("textContent")]

    row = wait(a, lambda d: logged(d, 1, "delivered"), "the frame in the log, delivered")
    check(row and "KORVAX-8" in row[0] and "3>1" in row[0], "log row: %s" % row)
    check(wait(a, lambda d: logged(d, 3, "consumed"), "the acknowledge in the log, consumed")
          is not None, "the acknowledge, consumed at node 3")

    # Pause: virtual time stands while updates still come.
    a.find_element(By.ID, "pause").click()
    wait(a, lambda d: d.find_element(By.ID, "pause").get_attribute("aria-pressed") == "true",
         "paused")
    wait_messages(a, 1)
    held = vtime(a)
    wait_messages(a, 2)
    check(vtime(a) == held, "pause holds virtual time (%s, then %s)" % (held, vtime(a)))
    a.find_element(By.ID, "zoom-out").click()  # 2 s across: the press and the frames

    # Its path round the ring, on the boards: from node 3 through node 4 to node 1.
    delivered = [r for r in a.find_elements(By.CSS_SELECTOR, "#log tbody tr.frame")
                 if "delivered" in r.text][0]
    delivered.click()
    marked = a.execute_script(
        "return [...document.querySelectorAll('.board.path, .board.path-end')]"
        ".map(b => b.dataset.node + (b.classList.contains('path-end') ? ' end' : ''))")
    check(marked == ["1 end", "4"], "the frame's path is marked on the boards: %s" % marked)
    a.execute_script("window.scrollTo(0, 0)")
    a.save_screenshot(SHOT)
    delivered.click()

    # Filter by node: only node 1's rows stay.
    a.find_element(By.CSS_SELECTOR, '#filter option[value="1"]').click()
    visible = [r for r in a.find_elements(By.CSS_SELECTOR, "#log tbody tr") if r.is_displayed()]
    check(visible and all("node 1" in r.text for r in visible), "the log filtered by node 1")
    a.find_element(By.CSS_SELECTOR, '#filter option[value=""]').click()

    # The waveform: the link out of node 3 carried the frame, one edge per bit change, each a
    # whole number of bit times after the one before, and single bits among them.
    sig = a.execute_script("return window.ring.signals.indexOf('3>4')")
    edges = [e[0] for e in a.execute_script("return window.ring.edgesOf(arguments[0])", sig)]
    cells = [c for c in a.execute_script("return window.ring.bytes") if c[0] == 2]  # node 3's
    check(len(edges) > 20 and len(cells) >= 11, "the link 3>4 has edges (%d) and bytes (%d)"
          % (len(edges), len(cells)))
    # Within a character every edge falls on a bit boundary counted from its start bit.
    offsets = [(e - c[1]) % c[2] for c in cells for e in edges if c[1] <= e < c[1] + 10 * c[2]]
    check(offsets and all(o == 0 for o in offsets),
          "edges fall on the bit cells of their character (%d)" % len(offsets))
    check(all(c[2] == BIT_TICKS for c in cells), "the bit time is 104 us")
    check(any(e2 - e1 == BIT_TICKS for e1, e2 in zip(edges, edges[1:])),
          "some edges are one bit (104 us) apart")
    for _ in range(10):
        a.find_element(By.ID, "zoom-in").click()
    check(a.find_element(By.ID, "scale").text == "1 ms across", "zoomed in to single bits")
    blank = a.execute_script(
        "const c=document.getElementById('wave'),d=c.getContext('2d')"
        ".getImageData(0,0,c.width,c.height).data;let n=0;for(let i=0;i<d.length;i+=4)"
        "if(d[i+1]>240)n++;return n")
    check(blank > 100, "the waveform is drawn (%d bright pixels)" % blank)

    # A second browser sees the same ring: the same screens and, paused, the same time.
    b = browser()
    b.get(ring.url)
    wait(b, lambda d: vtime(d) == held, "the second browser shows the same virtual time")
    check(display(b, 1) == display(a, 1), "the second browser shows the same display")

    # Downloads, as the session wrote them so far.
    st, body = http(ring.local("download/trace.jsonl"))
    check(st == 200 and b'"fate":"delivered"' in body, "the trace downloads")
    st, body = http(ring.local("download/ring.vcd"))
    check(st == 200 and body.startswith(b"$version"), "the VCD downloads")

    a.find_element(By.ID, "pause").click()
    wait(a, lambda d: vtime(d) != held, "run again after pause")
finally:
    a.quit()
    if b:
        b.quit()

# --- bad input against the same server ------------------------------------------------------

tok = {"X-Ring-Control": "1"}
for path, code in (("api/button?node=9&button=BTN1&action=press", 404),
                   ("api/button?node=3&button=BTN2&action=press", 404),
                   ("api/button?node=3x&button=BTN1&action=press", 404),
                   ("api/button?node=3&button=BTN1&action=hold", 400),
                   ("api/control?speed=-1", 400), ("api/control?speed=nan", 400),
                   ("api/control?pause=2", 400)):
    st, _ = http(ring.local(path), "POST", tok, b"")
    check(st == code, "POST %s: %d (got %s)" % (path, code, st))
st, _ = http(ring.local("api/button?node=3&button=BTN1&action=press"), "POST", {}, b"")
check(st == 403, "a control request without the header is refused (%s)" % st)
for path in ("../etc/passwd", "web/app.js", "download/", "index.html/../../x"):
    s = socket.create_connection(("127.0.0.1", ring.port), timeout=10)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
    head = s.recv(100)
    s.close()
    check(head.startswith(b"HTTP/1.1 4"), "GET /%s: 4xx (%r)" % (path, head[:20]))
st, _ = http(ring.local("api/control"), "POST",
             dict(tok, **{"Content-Type": "application/octet-stream"}), b"x" * 100000)
check(st == 413, "an oversized request body: 413 (got %s)" % st)


def raw(data, read=True):
    s = socket.create_connection(("127.0.0.1", ring.port), timeout=15)
    try:
        s.sendall(data)
        return s.recv(200) if read else b""
    except OSError:
        return b""
    finally:
        s.close()


check(raw(b"NONSENSE\r\n\r\n")[:10] in (b"", b"HTTP/1.1 4"), "a malformed request line")
check(raw(b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n")[:10] in (b"", b"HTTP/1.1 4"),
      "an oversized request line")
check(raw(b"GET / HTTP/1.1\r\nX: " + b"b" * 20000 + b"\r\n\r\n")[:10] in (b"", b"HTTP/1.1 4"),
      "an oversized header")

t0 = ring.state()["t"]
crowd = []
for _ in range(300):
    try:
        crowd.append(socket.create_connection(("127.0.0.1", ring.port), timeout=10))
    except OSError:
        break
check(len(crowd) >= 200, "hundreds of connections are taken (%d)" % len(crowd))
streams = []
for _ in range(30):  # streams that go away mid-stream
    s = socket.create_connection(("127.0.0.1", ring.port), timeout=10)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
    streams.append(s)
for s in crowd + streams:
    s.close()
state = ring.state()
check(state["t"] > t0, "the ring ran on through the crowd (%.3f s to %.3f s)" %
      (t0 / 72e6, state["t"] / 72e6))
check(ring.proc.poll() is None, "the server lives")
check(all(isinstance(n.get("pace"), (int, float)) and n["pace"] >= 0 for n in state["nodes"]),
      "every node's own pace in the state: %s" % [n.get("pace") for n in state["nodes"]])

busy = subprocess.run([RING, "web", "--listen", "127.0.0.1:%d" % ring.port], capture_output=True,
                      text=True, timeout=120)
check(busy.returncode == 3 and "in use" in busy.stderr,
      "a port in use: exit 3 and a clear message (%d: %s)" % (busy.returncode, busy.stderr.strip()))
rc = ring.stop()
check(rc == 0, "Ctrl-C ends the session (exit %s)" % rc)

# --- a ring for a class: read-only without the token; a chip node halted ---------------------

ring = Ring("--listen", "0.0.0.0:0", "--chip", "3", "--gdb", "3:0")
check(ring.token is not None and "read-only" in ring.text,
      "bound to all addresses, it says the page is read-only and prints the token")
a = browser()
try:
    a.get(ring.local())
    wait(a, lambda d: len(d.find_elements(By.CSS_SELECTOR, ".board")) == 4, "four boards")
    check(not button(a, 1, "BTN1").is_enabled(), "a read-only viewer's buttons are disabled")
    st = a.execute_script(
        "const r = await fetch('api/button?node=1&button=BTN1&action=press',"
        "{method:'POST',headers:{'X-Ring-Control':'1'}}); return r.status")
    check(st == 403, "a read-only viewer cannot press (%s)" % st)
    st, _ = http(ring.local("api/button?node=1&button=BTN1&action=press"), "POST",
                 {"X-Ring-Control": "1", "X-Ring-Token": "0" * 32}, b"")
    check(st == 403, "a wrong token is refused (%s)" % st)
    chip = a.find_element(By.CSS_SELECTOR, '[aria-label="node 3"] .tag')
    check(chip.is_displayed() and chip.text == "chip", "node 3 is marked as a chip node")
    halted = wait(a, lambda d: d.find_element(By.CSS_SELECTOR, '[aria-label="node 3"] .status')
                  .text or None, "node 3 shown halted")
    check(halted and halted.startswith("waiting for a debugger on 127.0.0.1:")
          and "halted at Reset_Handler" in halted,
          "node 3 halted, waiting for its debugger, with where: %s" % halted)
    a.get(ring.local("?token=" + ring.token))
    wait(a, lambda d: d.find_elements(By.CSS_SELECTOR, ".board") and
         button(d, 1, "BTN1").is_enabled(), "with the token the buttons work")
    st = a.execute_script(
        "const r = await fetch('api/button?node=1&button=BTN1&action=press',"
        "{method:'POST',headers:{'X-Ring-Control':'1','X-Ring-Token':new URLSearchParams(location.search)"
        ".get('token')}}); return r.status")
    check(st == 204, "with the token a viewer may press (%s)" % st)
finally:
    a.quit()
rc = ring.stop()
check(rc == 0, "Ctrl-C ends the halted session (exit %s)" % rc)

# --- a scenario: its checks as they pass, the result, and the end --------------------------

# Node 1 gets a frame of codes above 0x7F (and the yen sign and arrow of 0x5C and 0x7E); one
# check fails on purpose.
scn = os.path.join(OUT, "codes.scn")
with open(scn, "w") as f:
    f.write('nodes 1,2,3,4\n'
            'at 3.5 expect 1 line 0 "T>   Q>   C>    "\n'
            'at 4 inject 1 frame 2>1 hex E4 F4 B1 5C 7E\n'
            'expect 1 delivered 1\n'
            'expect 2 delivered 1\n'
            'run 5\n')

# The dots of one character cell of a node's glass, as the canvas shows them: 8 rows of 5.
DOTS = """
const [addr, row, col] = arguments;
const c = document.querySelector(`[aria-label="node ${addr}"] canvas`);
const d = c.getContext('2d'), out = [];
for (let r = 0; r < 8; r++) {
  let s = '';
  for (let k = 0; k < 5; k++) {
    const p = d.getImageData(4 + col * 21 + k * 4 + 1, 4 + row * 35 + r * 4 + 1, 1, 1).data;
    s += p[0] < 80 ? '#' : '.';
  }
  out.push(s);
}
return out.join(' ');
"""
ring = Ring("--listen", "127.0.0.1:0", "--scenario", scn, "--fast")
a = browser()
try:
    a.get(ring.url)
    result = wait(a, lambda d: d.find_element(By.ID, "result").text
                  if "a check failed" in d.find_element(By.ID, "result").text else None,
                  "the scenario's result")
    check(result and result.startswith("2 of 3 passed"), "the checks listed: %s" % result)
    # The page draws the list again on every state it polls: read it in one script, so that no
    # element goes stale between finding it and reading it.
    states, failed = a.execute_script(
        "const li = [...document.querySelectorAll('#checks li')];"
        "const f = li.find(e => e.classList.contains('failed'));"
        "return [li.map(e => e.className), f ? f.innerText : ''];")
    check(states == ["passed", "passed", "failed"], "each check as it passed or failed: %s"
          % states)
    check("node 2 delivered: expected 1, found 0" in failed, "the failed check says why: %r"
          % failed)
    text = display(a, 1)
    check(text[1] == "->\u03bc\u03a9\uff71\u00a5\u2192         ",
          "codes above 0x7F read as the characters the glass shows: %r" % text[1])
    for row, col, want in ((0, 1, ".#... ..#.. ...#. ....# ...#. ..#.. .#... ....."),  # >
                           (1, 3, "..... ..... .###. #...# #...# .#.#. ##.## ....."),  # 0xF4
                           (1, 4, "##### ....# ..#.# ..##. ..#.. ..#.. .#... ....."),  # 0xB1
                           (1, 5, "#...# .#.#. ##### ..#.. ##### ..#.. ..#.. .....")):  # 0x5C
        got = a.execute_script(DOTS, 1, row, col)
        check(got == want, "node 1's glass, line %d column %d: %s" % (row, col, got))
finally:
    a.quit()
rc = ring.stop()
check(rc == 1, "a failed check's exit code once the scenario ended (%s)" % rc)
end = subprocess.run([RING, "web", "--listen", "127.0.0.1:0", "--scenario", SCENARIO, "--fast",
                      "--exit-at-end"], capture_output=True, text=True, timeout=300)
check(end.returncode == 0 and "11 of 11 checks passed" in end.stdout,
      "--exit-at-end stops at the end (exit %d)" % end.returncode)

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("all passed; screenshot in", SHOT)
