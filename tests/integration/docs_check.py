#!/usr/bin/env python3
"""Checks the README and docs/ against the programs: every relative link and anchor leads
somewhere, every JSON example that is whole reads as JSON, every rule record shown passes lint,
and every kelpctl command shown is one kelpctl has.
Usage: docs_check.py SOURCE_DIR KELPCTL"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile


def anchor(title):
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, flags=re.S | re.M)


def main():
    source, kelpctl = sys.argv[1], sys.argv[2]
    pages = [os.path.normpath(os.path.join(source, "README.md"))] + sorted(
        os.path.normpath(page) for page in glob.glob(os.path.join(source, "docs", "*.md")))
    texts = {page: open(page, encoding="utf-8").read() for page in pages}
    failures = []
    anchors = {}
    for page, text in texts.items():
        outside = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
        anchors[page] = {anchor(h) for h in re.findall(r"^#+ (.*)$", outside, flags=re.M)}
    for page, text in texts.items():
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(linked):
                failures.append(f"{page}: a link to {target}, which does not exist")
            elif fragment and fragment not in anchors.get(linked, set()):
                failures.append(f"{page}: a link to {target}, a heading that does not exist")
    commands = set(re.findall(r"^  kelpctl ([a-z][a-z-]*)", subprocess.run(
        [kelpctl, "--help"], capture_output=True, text=True).stdout, flags=re.M))
    parsed = rules = 0
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "k.conf")
        with open(config, "w") as out:
            json.dump({"check_store": {"host": "127.0.0.1", "prefix": "c"},
                       "state_store": {"host": "127.0.0.1", "prefix": "s"},
                       "sources": {"influx": {"type": "influxql", "url": "http://127.0.0.1:8086",
                                              "database": "telegraf"},
                                   "prom": {"type": "prometheus", "url": "http://127.0.0.1:9090"},
                                   "pg": {"type": "postgresql", "host": "127.0.0.1",
                                          "dbname": "metrics", "user": "kelpwarden"}}}, out)
        for page, text in texts.items():
            for block in blocks(text, "json"):
                if "..." in block or not block.lstrip().startswith(("{", "[")):
                    continue  # an excerpt, not a whole document
                try:
                    value = json.loads(block)
                except ValueError as error:
                    failures.append(f"{page}: a JSON example does not read: {error}: {block[:80]}")
                    continue
                parsed += 1
                if isinstance(value, dict) and "query" in value and "alert_threshold" in value:
                    value = {"metricquery:example": value}
                if isinstance(value, dict) and any(k.startswith("metricquery:") for k in value):
                    rules += 1
                    rule_file = os.path.join(scratch, f"rule{rules}.json")
                    with open(rule_file, "w") as out:
                        json.dump(value, out)
                    lint = subprocess.run([kelpctl, "lint", "--config", config, rule_file],
                                          capture_output=True, text=True)
                    if lint.returncode != 0:
                        failures.append(f"{page}: a rule example fails lint:\n{lint.stdout}{lint.stderr}")
            for block in blocks(text, "sh"):
                for command in re.findall(r"(?:^|\$ |\$k )kelpctl ([a-z][a-z-]*)", block, flags=re.M):
                    if command not in commands:
                        failures.append(f"{page}: kelpctl has no command {command}")
                for command in re.findall(r"^\$k ([a-z][a-z-]*)", block, flags=re.M):
                    if command not in commands:
                        failures.append(f"{page}: kelpctl has no command {command}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(pages)} pages, {parsed} JSON examples read, {rules} rules linted, "
          f"{len(failures)} problems")
    if parsed < 5 or rules < 1:
        print("FAIL: fewer examples than the pages hold: the check no longer finds them")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
