#!/usr/bin/env python3
"""Runs page_check.py against the page served by serve_sample.py, on records
made from sample.json to cover what the page must draw (a silent or held main
meter, failing chargers, names holding markup, rounding ties, an empty site),
and against copies of the page with a fault put in, which the check must
catch. Exit 0 when every case ends as expected, 77 without Chromium, 1
otherwise.
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src", "status", "page.html")
CHECK = os.path.join(HERE, "page_check.py")
SERVE = os.path.join(HERE, "serve_sample.py")

with open(os.path.join(HERE, "sample.json"), encoding="utf-8") as f:
    SAMPLE = json.load(f)


def variant(change):
    rec = copy.deepcopy(SAMPLE)
    change(rec)
    return rec


def silent(rec):
    m = rec["mainMeter"]
    m.update(status="silent", silentSince="2026-12-18T06:18:30.000Z", error="read registers 0-60: i/o timeout",
             lastReading="2026-12-18T06:17:30.000Z", current=[None, None, None])
    for c in rec["chargers"]:
        c.update(target=[0, 0, 0], limitedBy="main_meter", limitNode="", limitNodeName="", limitSitePhase=0)


def held(rec):
    rec["mainMeter"].update(status="held", lastReading="2026-12-18T06:19:49.000Z", error="read registers 0-60: i/o timeout")


def failing_charger(rec):
    a = rec["chargers"][0]
    a["lastWrite"] = {"at": "2026-12-18T06:20:00.180Z", "ok": False, "error": "write register 1210: exception 4"}
    a["failing"] = {"count": 2, "retryAt": "2026-12-18T06:20:04.000Z", "error": "read registers 300-340: i/o timeout"}
    rec["cycle"].update(result="invalid_target_state", error="Invalid target state detected: garage-north L1 33.0 > 32.0")


def hostile_names(rec):
    evil = "<script>alert(1)</script>"
    rec["site"]["id"] = "site <b>x</b>"
    rec["devices"][1]["name"] = evil
    rec["devices"][1]["failing"]["error"] = "<img src=x onerror=alert(2)>"
    for n in rec["nodes"]:
        if n["id"] == "pv-roof":
            n["name"] = evil
        if n["id"] == "garage-north":
            n["name"] = "Garage \"north\" & <img src=x onerror=alert(3)>"
    rec["chargers"][1]["limitNodeName"] = "Garage \"north\" & <img src=x onerror=alert(3)>"
    rec["chargers"][0]["name"] = "<svg onload=alert(4)>"
    rec["log"][0]["message"] = "</td><script>alert(5)</script>"


def ties(rec):
    # Values a one-decimal rounding can disagree on: exact ties, binary
    # near-ties, negative headroom, a tiny negative that must not read -0.0.
    p = rec["nodes"][2]["phases"]
    p[0].update(max=32, load=16.25, planned=32.75, headroom=-0.75, binding=True)
    p[1].update(max=25.05, load=0.05, planned=0.15, headroom=-0.04, binding=False)
    p[2].update(max=35, load=38.05, planned=34.95, headroom=0.05, binding=False)
    rec["grid"]["phases"][1].update(load=1e-9, planned=2.45, headroom=60.55)


def empty_site(rec):
    rec.update(cycle=None, nodes=[], chargers=[], devices=[], log=[])
    rec["mainMeter"] = {"id": "", "name": "", "status": "none", "current": [None, None, None], "lastReading": None,
                        "silentSince": None, "error": ""}
    rec["grid"] = {"limit": None, "phases": [{"max": None, "load": 0, "planned": 0, "headroom": None, "binding": False}] * 3}


# A fault put into the page: (what it breaks, text to replace, replacement,
# the record to draw, options to the check).
WRITE = ("--expect-write-error", "alfen-1")
FAULTS = [
    ("a fuse's load drawn as its planned load", "'data-load': f1(load)", "'data-load': f1(planned)", SAMPLE, ()),
    ("the load text rounded differently", "f1(load) + ' / ' + f1(max) + ' A'", "load.toFixed(2) + ' / ' + f1(max) + ' A'",
     SAMPLE, ()),
    ("a tie rounded to even", "const s = x.toFixed(1);", "const s = (Math.round(x * 10 - (x * 20 % 2 === 1 ? 0.5 : 0)) / 10).toFixed(1);",
     variant(ties), ()),
    ("binding never marked", "const full = p.binding === true;", "const full = false;", SAMPLE, ()),
    ("a failed write drawn without its error", "w.error || 'unknown error'", "'unknown error'", variant(failing_charger), WRITE),
    ("failing polls drawn without their error", "dv('small', f.error || 'unknown error')", "dv('small', 'see the log')",
     variant(failing_charger), ()),
    ("the last device left out", "const rows = list.map((d) => {", "const rows = list.slice(0, -1).map((d) => {", SAMPLE, ()),
    ("tree drawn in reverse", "const rows = nodes.map((n) => {", "const rows = nodes.slice().reverse().map((n) => {", SAMPLE, ()),
    ("a script put into a row", "if (k === 'class') el.className = v;",
     "if (k === 'data-device-id') el.innerHTML = '<script>x<' + '/script>'; if (k === 'class') el.className = v;", SAMPLE, ()),
    ("names parsed as markup", "for (const c of kids.flat(2)) if (keep(c)) el.append(c instanceof Node ? c : String(c));",
     "for (const c of kids.flat(2)) if (keep(c)) { if (c instanceof Node) el.append(c); else el.insertAdjacentHTML('beforeend', String(c)); }",
     variant(hostile_names), ("--timeout", "30")),
    ("names parsed as markup, none of them a script", "for (const c of kids.flat(2)) if (keep(c)) el.append(c instanceof Node ? c : String(c));",
     "for (const c of kids.flat(2)) if (keep(c)) { if (c instanceof Node) el.append(c); else el.insertAdjacentHTML('beforeend', String(c)); }",
     SAMPLE, ()),
    ("the silent main meter drawn as reading", "el.dataset.status = m.status || 'none';", "el.dataset.status = 'reading';",
     variant(silent), ()),
]


class Server:
    def __init__(self, tmp, rec, page=PAGE, extra=()):
        self.json = os.path.join(tmp, "status.json")
        with open(self.json, "w", encoding="utf-8") as f:
            json.dump(rec, f, ensure_ascii=False)
        self.proc = subprocess.Popen([sys.executable, SERVE, "--json", self.json, "--page", page, *extra],
                                     stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def run_check(url, *opts):
    p = subprocess.run([sys.executable, CHECK, url, *opts], capture_output=True, text=True, timeout=900)
    return p.returncode, p.stdout + p.stderr


def main():
    if not shutil.which("chromium") and not shutil.which("chromium-browser"):
        print("page_selftest: no chromium; skipped")
        return 77
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    cases = [
        ("the sample", SAMPLE, page, (), ("--expect-write-error", "compleo-1"), 0),
        ("the sample, a new record every second", SAMPLE, page, ("--live",), (), 0),
        ("a silent main meter", variant(silent), page, (), ("--expect-silent",), 0),
        ("a held main meter", variant(held), page, (), (), 0),
        ("a failing charger", variant(failing_charger), page, (), ("--expect-write-error", "alfen-1"), 0),
        ("names holding markup", variant(hostile_names), page, (), (), 0),
        ("rounding ties", variant(ties), page, (), (), 0),
        ("an empty site", variant(empty_site), page, (), (), 0),
        ("silence expected of a reading meter", SAMPLE, page, (), ("--expect-silent",), 1),
        ("a write error expected of a healthy charger", SAMPLE, page, (), ("--expect-write-error", "alfen-1"), 1),
        ("a controller that stops answering the record", SAMPLE, page, ("--fail-after", "1"), ("--attempts", "1"), 1),
        ("no chromium", SAMPLE, page, (), ("--chromium", "/nonexistent/chromium"), 77),
    ]
    bad = 0
    for what, old, new, rec, opts in FAULTS:
        if old not in page:
            print(f"FAIL cannot put in the fault '{what}': the page no longer has {old!r}")
            bad += 1
            continue
        cases.append((f"fault: {what}", rec, page.replace(old, new, 1), (), opts + ("--attempts", "1"), 1))

    with tempfile.TemporaryDirectory(prefix="lw-page-selftest-") as tmp:
        for what, rec, text, serve_opts, check_opts, want in cases:
            path = os.path.join(tmp, "page.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            started = time.monotonic()
            server = Server(tmp, rec, path, serve_opts)
            try:
                rc, out = run_check(server.url, *check_opts)
            finally:
                server.close()
            took = time.monotonic() - started
            ok = rc == want
            bad += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {what}: exit {rc}, expected {want} ({took:.0f} s)")
            if not ok or os.environ.get("VERBOSE"):
                print("     " + out.strip().replace("\n", "\n     "))
    print(f"page_selftest: {'all' if not bad else str(bad) + ' not'} as expected, of {len(cases)} cases")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
