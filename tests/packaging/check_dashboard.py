#!/usr/bin/env python3
"""Checks the Grafana dashboard against a real scrape of the daemon.

    check_dashboard.py DASHBOARD.json SCRAPE.txt

Every PromQL query of the dashboard (panel targets and query variables) is
taken apart: each metric it names must be in the scrape, each label it
matches on must be a label of that metric, and each label value it matches
(exactly or by a regular expression) must occur there. Dashboard variables
($instance, ...) and the labels Prometheus adds (job, instance) are not in a
scrape and are skipped; so is "up", which Prometheus makes itself. Also:
the datasource of every panel and query is the variable DS_PROMETHEUS.
Exits 1 with every problem listed.
"""
import json
import re
import sys

PROMETHEUS_MADE = {"up"}
TARGET_LABELS = {"job", "instance"}
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool",
            "offset", "inf", "nan"}
DATASOURCE = "${DS_PROMETHEUS}"


def parse_scrape(path):
    """{metric: {label: set of values}}"""
    metrics = {}
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s')
    pair = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            m = sample.match(line)
            if not m:
                continue
            labels = metrics.setdefault(m.group(1), {})
            for name, value in pair.findall(m.group(3) or ""):
                labels.setdefault(name, set()).add(value)
    return metrics


def queries(dashboard):
    """(where, expression, label) of every query; label is that of label_values(), or None."""
    found = []

    def panels(items):
        for panel in items:
            yield panel
            yield from panels(panel.get("panels", []))

    for panel in panels(dashboard.get("panels", [])):
        for target in panel.get("targets", []):
            found.append((f'panel "{panel.get("title")}" {target.get("refId")}', target["expr"], None))
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable["query"]
        if isinstance(query, dict):
            query = query["query"]
        m = re.fullmatch(r"label_values\((.*),\s*([a-zA-Z_]+)\)", query.strip())
        if not m:
            found.append((f'variable "{variable["name"]}"', query, None))
            continue
        # label_values(selector, label): the label must exist on the selected metric.
        found.append((f'variable "{variable["name"]}"', m.group(1), m.group(2)))
    return found


def datasources(dashboard):
    problems = []

    def check(where, ds):
        if ds is None:
            return
        uid = ds.get("uid") if isinstance(ds, dict) else ds
        if uid not in (DATASOURCE, "-- Grafana --"):
            problems.append(f"{where}: datasource {ds!r}, not {DATASOURCE}")

    def walk(items):
        for panel in items:
            if panel.get("type") != "row":
                check(f'panel "{panel.get("title")}"', panel.get("datasource"))
                for target in panel.get("targets", []):
                    check(f'panel "{panel.get("title")}" {target.get("refId")}', target.get("datasource"))
            walk(panel.get("panels", []))

    walk(dashboard.get("panels", []))
    variables = dashboard.get("templating", {}).get("list", [])
    for variable in variables:
        if variable.get("type") == "query":
            check(f'variable "{variable["name"]}"', variable.get("datasource"))
    if not any(v.get("name") == "DS_PROMETHEUS" and v.get("type") == "datasource" for v in variables):
        problems.append("no datasource variable DS_PROMETHEUS")
    return problems


def selectors(expression):
    """(metric, [(label, op, value)]) of every vector selector."""
    # Range and subquery durations ([5m], [$__rate_interval], [1h:5m]), not the
    # character classes of regular expressions in label matchers.
    text = re.sub(r"\[(\$\w+|\d+[smhdwy](:\d+[smhdwy])?)\]", "", expression)
    # Grouping label lists are no selectors.
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    found = []
    pos = 0
    name = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
    while pos < len(text):
        c = text[pos]
        if c == '"':
            end = text.index('"', pos + 1)
            pos = end + 1
            continue
        if c == "$":
            m = re.compile(r"\$\{[^}]*\}|\$[a-zA-Z_0-9]+").match(text, pos)
            pos = m.end()
            continue
        m = name.match(text, pos)
        if m and (pos == 0 or not (text[pos - 1].isalnum() or text[pos - 1] in "_.")):
            word = m.group(0)
            after = m.end()
            rest = text[after:].lstrip()
            if rest.startswith("("):  # a function
                pos = after
                continue
            matchers = []
            if rest.startswith("{"):
                start = text.index("{", after)
                end = text.index("}", start)
                body = text[start + 1:end]
                matchers = re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"([^"]*)"', body)
                after = end + 1
            if word.lower() not in KEYWORDS:
                found.append((word, matchers))
            pos = after
            continue
        pos += 1
    return found


def main():
    dashboard_path, scrape_path = sys.argv[1:]
    dashboard = json.load(open(dashboard_path))
    metrics = parse_scrape(scrape_path)
    problems = datasources(dashboard)
    used = set()
    for where, expression, wanted in queries(dashboard):
        found = selectors(expression)
        if wanted and wanted not in TARGET_LABELS:
            for metric, _ in found:
                if metric in metrics and wanted not in metrics[metric]:
                    problems.append(f"{where}: {metric} has no label {wanted}")
        if not found and not re.fullmatch(r"vector\([^()]*\)", expression.strip()):
            problems.append(f"{where}: no metric in {expression!r}")
        for metric, matchers in found:
            used.add(metric)
            if metric in PROMETHEUS_MADE:
                continue
            if metric not in metrics:
                problems.append(f"{where}: {metric} is not in the scrape")
                continue
            labels = metrics[metric]
            for label, op, value in matchers:
                if label in TARGET_LABELS:
                    continue
                if label not in labels:
                    problems.append(f"{where}: {metric} has no label {label}")
                    continue
                if "$" in value or op in ("!=", "!~"):
                    continue
                if op == "=":
                    ok = value in labels[label]
                else:
                    ok = any(re.fullmatch(value, v) for v in labels[label])
                if not ok:
                    problems.append(f'{where}: no {metric} has {label}{op}"{value}" '
                                    f'(values: {", ".join(sorted(labels[label]))})')
    if problems:
        print("dashboard problems:")
        for p in problems:
            print("  " + p)
        sys.exit(1)
    print(f"dashboard: {len(used)} metrics in its queries, all in the scrape: {', '.join(sorted(used))}")


if __name__ == "__main__":
    main()
