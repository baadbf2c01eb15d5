#!/usr/bin/env python3
"""Checks that the status page draws what /status.json says.

  page_check.py BASE_URL [--expect-silent] [--expect-write-error CHARGER_ID]...

BASE_URL is the daemon's (or serve_sample.py's), e.g. http://127.0.0.1:2112.
The page is loaded in headless Chromium (through a relay on 127.0.0.1 that
keeps the records it hands the page), its DOM read back and compared with the
record it drew: every node of the tree in order, each fuse's and the grid's
numbers per phase, the main meter's status, each charger's row and failed
write or polls, each device's row. Every disagreement is printed.

Exit status: 0 when the page agrees, 1 when it does not (or cannot be
loaded), 77 when there is no Chromium to load it with.

--expect-silent           also fail unless the main meter is drawn silent
--expect-write-error ID   also fail unless charger ID is drawn with a failed
                          write or failing polls and their error (repeatable)

What the page promises, and this reads:
  body[data-rendered]      the "generated" stamp of the record last drawn
  #grid, [data-node-id]    the grid row and one row per node (data-kind), each
                           fuse's with [data-phase=1|2|3] carrying data-load,
                           data-max, data-headroom (one decimal, "" when null),
                           data-binding ("true"/"false") and the text
                           "<load> / <max> A" ("<load> A" without a max)
  #main-meter              data-status; the word "silent" in its text if so
  [data-charger-id]        with [data-field=target|drawn|limited-by|write|failing]
  [data-device-id]         one row per device
"""

import argparse
import html.parser
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request
from decimal import ROUND_HALF_UP, Decimal

SKIP = 77
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
HIDDEN = {"script", "style", "template", "title", "head"}


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = {k: ("" if v is None else v) for k, v in attrs}
        self.parent = parent
        self.children = []

    def iter(self):
        yield self
        for c in self.children:
            if isinstance(c, Element):
                yield from c.iter()

    def find(self, pred):
        return next((e for e in self.iter() if pred(e)), None)

    def text(self):
        """What a reader sees: the element's text without scripts or styles."""
        out = []

        def walk(e):
            if e.tag in HIDDEN:
                return
            for c in e.children:
                if isinstance(c, Element):
                    walk(c)
                else:
                    out.append(c)

        walk(self)
        return " ".join("".join(out).split())


class Dom(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", [], None)
        self.cur = self.root

    def handle_starttag(self, tag, attrs):
        e = Element(tag, attrs, self.cur)
        self.cur.children.append(e)
        if tag not in VOID:
            self.cur = e

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Element(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        e = self.cur
        while e is not None and e.tag != tag:
            e = e.parent
        if e is not None and e.parent is not None:
            self.cur = e.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse(text):
    d = Dom()
    d.feed(text)
    d.close()
    return d.root


def one_decimal(x):
    """A number as the page writes it: JavaScript's toFixed(1), which rounds
    the double's exact value and a tie away from zero (Python's own format
    would round 16.25 to even), with -0.0 written 0.0."""
    if x is None:
        return ""
    s = format(Decimal(x).quantize(Decimal("0.1"), rounding=ROUND_HALF_UP), "f")
    return "0.0" if s == "-0.0" else s


def fetch(url, timeout=15):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8")


class Relay:
    """Passes the page's requests on to BASE and keeps every status record
    it hands back, by "generated"."""

    def __init__(self, base):
        self.base = base
        self.records = {}
        self.errors = []
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                code, headers, body = 502, {}, b""
                try:
                    with urllib.request.urlopen(relay.base + self.path, timeout=15) as r:
                        code, headers, body = r.status, r.headers, r.read()
                except urllib.error.HTTPError as e:
                    code, headers, body = e.code, e.headers, e.read()
                    relay.errors.append(f"{self.path}: HTTP {e.code}")
                except Exception as e:
                    relay.errors.append(f"{self.path}: {e}")
                if self.path.split("?")[0] == "/status.json" and code == 200:
                    try:
                        rec = json.loads(body)
                        relay.records[rec.get("generated")] = rec
                    except ValueError as e:
                        relay.errors.append(f"{self.path}: not JSON: {e}")
                self.send_response_only(code)
                for k in ("Content-Type", "Date", "Cache-Control"):
                    if headers.get(k):
                        self.send_header(k, headers[k])
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def failures(self):
        return "; its requests failed: " + ", ".join(sorted(set(self.errors))) if self.errors else ""

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def find_chromium(given):
    for name in ([given] if given else ["chromium", "chromium-browser"]):
        path = shutil.which(name) if name else None
        if path:
            return path
    return None


def render(chromium, url, budget_ms, timeout):
    # A throwaway profile and HOME: CI runs as root without either, and one
    # run must not see another's cache.
    with tempfile.TemporaryDirectory(prefix="lw-page-check-") as tmp:
        env = dict(os.environ, HOME=tmp)
        cmd = [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--user-data-dir=" + os.path.join(tmp, "profile"),
               "--dump-dom", f"--virtual-time-budget={budget_ms}", url]
        # Its own process group, so that a browser that hangs goes with all
        # its helper processes.
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            # A dialog waits for a click that never comes: an alert() from
            # markup in the record that the page let run is the likely one.
            raise RuntimeError(f"chromium did not finish within {timeout} s: the page hangs "
                               "(a dialog such as alert() opened?)")
        if p.returncode != 0 or "<html" not in out:
            tail = "\n".join(err.strip().splitlines()[-15:])
            raise RuntimeError(f"chromium exited {p.returncode} without a page:\n{tail}")
        return out


class Check:
    def __init__(self):
        self.problems = []

    def fail(self, msg):
        self.problems.append(msg)

    def equal(self, what, got, want):
        if got != want:
            self.fail(f"{what}: page has {got!r}, status.json {want!r}")


def check_phases(ck, where, row, phases):
    for n in (1, 2, 3):
        p = (phases or [None, None, None])[n - 1] or {}
        el = row.find(lambda e: e.attrs.get("data-phase") == str(n))
        if el is None:
            ck.fail(f"{where} L{n}: no element with data-phase={n}")
            continue
        load, mx, head = one_decimal(p.get("load", 0)), one_decimal(p.get("max")), one_decimal(p.get("headroom"))
        ck.equal(f"{where} L{n} data-load", el.attrs.get("data-load"), load)
        ck.equal(f"{where} L{n} data-max", el.attrs.get("data-max"), mx)
        ck.equal(f"{where} L{n} data-headroom", el.attrs.get("data-headroom"), head)
        ck.equal(f"{where} L{n} data-binding", el.attrs.get("data-binding"), "true" if p.get("binding") else "false")
        shown = f"{load} / {mx} A" if mx else f"{load} A"
        if shown not in el.text():
            ck.fail(f"{where} L{n}: visible text {el.text()!r} lacks {shown!r}")


def compare(dom, rec, source_scripts, args):
    ck = Check()
    attr = lambda name, value: dom.find(lambda e: e.attrs.get(name) == value)  # noqa: E731

    # Names come from the configuration; one that held markup and were parsed
    # as such would add elements (a script above all) and lose its text.
    scripts = sum(1 for e in dom.iter() if e.tag == "script")
    if scripts != source_scripts:
        ck.fail(f"the page has {scripts} script elements after drawing, {source_scripts} as served")
    for e in dom.iter():
        handlers = sorted(k for k in e.attrs if k.startswith("on"))
        if handlers:
            ck.fail(f"a <{e.tag}> element carries event handlers {handlers}: markup from the record was parsed")

    # The tree: every node in the record's order, fuses with their phases.
    rows = [e for e in dom.iter() if "data-node-id" in e.attrs]
    ck.equal("tree rows in order", [e.attrs["data-node-id"] for e in rows], [n["id"] for n in rec.get("nodes", [])])
    fuses_drawn = [e.attrs["data-node-id"] for e in rows if e.attrs.get("data-kind") == "fuse"]
    ck.equal("fuse rows in order", fuses_drawn, [n["id"] for n in rec.get("nodes", []) if n.get("kind") == "fuse"])
    for n in rec.get("nodes", []):
        row = attr("data-node-id", n["id"])
        if row is None:
            continue
        where = f"node {n['id']!r}"
        ck.equal(f"{where} data-kind", row.attrs.get("data-kind"), n.get("kind"))
        if (n.get("name") or n["id"]) not in row.text():
            ck.fail(f"{where}: its name {n.get('name')!r} is not in its text {row.text()!r}")
        if n.get("kind") == "fuse":
            check_phases(ck, where, row, n.get("phases"))

    grid = attr("id", "grid")
    if grid is None:
        ck.fail("no element with id=grid")
    else:
        check_phases(ck, "grid", grid, (rec.get("grid") or {}).get("phases"))

    meter = rec.get("mainMeter") or {}
    m = attr("id", "main-meter")
    if m is None:
        ck.fail("no element with id=main-meter")
    else:
        ck.equal("main meter data-status", m.attrs.get("data-status"), meter.get("status"))
        if meter.get("status") == "silent" and "silent" not in m.text().lower():
            ck.fail(f"main meter is silent, its text does not say so: {m.text()!r}")
    if args.expect_silent and (meter.get("status") != "silent" or m is None or "silent" not in m.text().lower()):
        ck.fail(f"expected a silent main meter; status.json says {meter.get('status')!r}")

    for c in rec.get("chargers", []):
        where = f"charger {c['id']!r}"
        row = attr("data-charger-id", c["id"])
        if row is None:
            ck.fail(f"{where}: no row")
            continue
        field = lambda name: row.find(lambda e: e.attrs.get("data-field") == name)  # noqa: E731
        if (c.get("name") or c["id"]) not in row.text():
            ck.fail(f"{where}: its name {c.get('name')!r} is not in its text")
        for name in ("target", "drawn"):
            el = field(name)
            if el is None:
                ck.fail(f"{where}: no {name} field")
                continue
            for i, v in enumerate(c.get(name) or []):
                if v is not None and one_decimal(v) not in el.text():
                    ck.fail(f"{where} {name} phase {i + 1}: {one_decimal(v)} not in {el.text()!r}")
        lim = field("limited-by")
        if lim is None:
            ck.fail(f"{where}: no limited-by field")
        elif c.get("limitedBy") in ("fuse", "grid"):
            want = [f"L{c.get('limitSitePhase')}"] + ([c["limitNodeName"]] if c.get("limitedBy") == "fuse" and c.get("limitNodeName") else [])
            for w in want:
                if w not in lim.text():
                    ck.fail(f"{where} limited by: {w!r} not in {lim.text()!r}")
        write, failing = field("write"), field("failing")
        lw, fl = c.get("lastWrite"), c.get("failing")
        shows_error = False
        if write is None:
            ck.fail(f"{where}: no write field")
        elif lw and lw.get("ok") is False:
            if lw.get("error") and lw["error"] not in write.text():
                ck.fail(f"{where}: last write failed with {lw['error']!r}, the page shows {write.text()!r}")
            else:
                shows_error = bool(lw.get("error"))
        if failing is None:
            ck.fail(f"{where}: no failing field")
        elif fl:
            if fl.get("error") and fl["error"] not in failing.text():
                ck.fail(f"{where}: polls fail with {fl['error']!r}, the page shows {failing.text()!r}")
            else:
                shows_error = shows_error or bool(fl.get("error"))
        if c["id"] in args.expect_write_error and not shows_error:
            ck.fail(f"{where}: expected a failed write or failing polls with their error; "
                    f"status.json has lastWrite {lw!r}, failing {fl!r}")
    known = {c["id"] for c in rec.get("chargers", [])}
    for cid in args.expect_write_error:
        if cid not in known:
            ck.fail(f"charger {cid!r} is expected to show an error but status.json has no such charger")

    for d in rec.get("devices", []):
        where = f"device {d['id']!r}"
        row = attr("data-device-id", d["id"])
        if row is None:
            ck.fail(f"{where}: no row")
            continue
        if (d.get("name") or d["id"]) not in row.text():
            ck.fail(f"{where}: its name {d.get('name')!r} is not in its text {row.text()!r}")
        if d.get("failing") and d["failing"].get("error") and d["failing"]["error"] not in row.text():
            ck.fail(f"{where}: polls fail with {d['failing']['error']!r}, the page shows {row.text()!r}")
    return ck.problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1], formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__)
    ap.add_argument("base", help="e.g. http://127.0.0.1:2112")
    ap.add_argument("--expect-silent", action="store_true")
    ap.add_argument("--expect-write-error", action="append", default=[], metavar="CHARGER_ID")
    ap.add_argument("--chromium", help="the browser to run (default: chromium from PATH)")
    ap.add_argument("--attempts", type=int, default=3)
    ap.add_argument("--budget-ms", type=int, default=5000, help="virtual time the page runs for")
    ap.add_argument("--timeout", type=int, default=90, help="seconds Chromium may take in all")
    args = ap.parse_args()
    base = args.base.rstrip("/")

    chromium = find_chromium(args.chromium)
    if not chromium:
        print("page_check: no chromium to load the page with; skipped")
        return SKIP

    try:
        source_scripts = sum(1 for e in parse(fetch(base + "/status")).iter() if e.tag == "script")
        if "generated" not in json.loads(fetch(base + "/status.json")):
            raise ValueError("/status.json has no \"generated\"")
    except Exception as e:
        print(f"page_check: cannot read the status from {base}: {e}")
        return 1

    # The daemon makes a new record every cycle and the page fetches its own,
    # so the DOM must be compared with the record it drew and no other. The
    # page is therefore loaded through a small relay on this machine that
    # passes every request on to BASE and keeps each record it hands the page,
    # by its "generated" stamp; the body's data-rendered names the one drawn.
    # Should it be missing all the same, the page is loaded again.
    relay = Relay(base)
    problem = "no attempt made"
    try:
        for _ in range(max(1, args.attempts)):
            try:
                dom = parse(render(chromium, relay.url + "/status", args.budget_ms, args.timeout))
            except Exception as e:
                problem = f"cannot load the page: {e}"
                continue
            body = dom.find(lambda e: e.tag == "body")
            stamp = body.attrs.get("data-rendered") if body is not None else None
            if stamp is None:
                problem = "the page drew no status: its body has no data-rendered" + relay.failures()
                continue
            rec = relay.records.get(stamp)
            if rec is None:
                problem = f"the page drew a record of {stamp}, which it was never handed"
                continue
            problems = compare(dom, rec, source_scripts, args)
            for p in problems:
                print("MISMATCH " + p)
            if problems:
                print(f"page_check: {len(problems)} mismatch(es) with the record of {stamp}")
                return 1
            print(f"page_check: the page agrees with the record of {stamp}: {len(rec.get('nodes', []))} nodes, "
                  f"{len(rec.get('chargers', []))} chargers, {len(rec.get('devices', []))} devices")
            return 0
    finally:
        relay.close()
    print(f"page_check: {problem} (after {args.attempts} attempts)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
