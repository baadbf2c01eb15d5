#!/usr/bin/env python3
"""Serves the status page and a status record from files, as the daemon would.

  serve_sample.py [--json FILE] [--page FILE] [--port N] [--live] [--fail-after N]

GET /status answers the page, GET /status.json the record; both files are read
again for every request, so a test can swap the record while the page runs.
The first line printed is the base URL ("http://127.0.0.1:PORT"), once the
socket listens.

--live moves every time in the record so that "generated" is the start of the
current polling interval plus a quarter second, as if the daemon had just
finished a cycle: the page then shows plausible ages, and the record changes
once per interval like the real one does.
--fail-after N answers 503 to every request for the record after the first N,
to see the page lose the controller.
"""

import argparse
import datetime
import http.server
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")


def parse_time(s):
    return datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))


def format_time(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def shift_times(value, delta):
    if isinstance(value, dict):
        return {k: shift_times(v, delta) for k, v in value.items()}
    if isinstance(value, list):
        return [shift_times(v, delta) for v in value]
    if isinstance(value, str) and STAMP.match(value):
        return format_time(parse_time(value) + delta)
    return value


def make_live(record):
    interval = record.get("site", {}).get("pollingIntervalSeconds") or 1
    interval = min(60.0, max(1.0, float(interval)))
    start = (time.time() // interval) * interval + 0.25
    generated = parse_time(record["generated"])
    now = datetime.datetime.fromtimestamp(start, datetime.timezone.utc)
    return shift_times(record, now - generated)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", default=os.path.join(HERE, "sample.json"))
    ap.add_argument("--page", default=os.path.join(ROOT, "src", "status", "page.html"))
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--fail-after", type=int, default=-1)
    args = ap.parse_args()

    served = {"records": 0}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, code, body, ctype):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/status":
                with open(args.page, "rb") as f:
                    self.answer(200, f.read(), "text/html; charset=utf-8")
            elif path == "/status.json":
                with lock:
                    served["records"] += 1
                    n = served["records"]
                if 0 <= args.fail_after < n:
                    self.answer(503, b"unavailable\n", "text/plain")
                    return
                with open(args.json, "rb") as f:
                    raw = f.read()
                if args.live:
                    raw = json.dumps(make_live(json.loads(raw)), ensure_ascii=False).encode()
                self.answer(200, raw, "application/json")
            else:
                self.answer(404, b"not found\n", "text/plain")

        def log_message(self, fmt, *a):
            pass

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"http://{args.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
