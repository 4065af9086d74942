#!/usr/bin/python3
"""Every shipped alert carries summary, description and a runbook_url, and
each runbook_url names a section that docs/runbook.md has (GitHub's anchors:
the heading in lower case, blanks as hyphens, other punctuation dropped)."""
import re
import sys

import yaml

rules_file, runbook_file = sys.argv[1], sys.argv[2]
prefix = "file:///usr/share/doc/brenlo/docs/runbook.md#"
with open(runbook_file, encoding="utf-8") as f:
    anchors = {
        re.sub(r"[^a-z0-9 -]", "", line[3:].strip().lower()).replace(" ", "-")
        for line in f
        if line.startswith("## ")
    }
with open(rules_file, encoding="utf-8") as f:
    rules = [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]
failures = []
for rule in rules:
    notes = rule.get("annotations", {})
    for key in ("summary", "description", "runbook_url"):
        if not notes.get(key):
            failures.append(f"{rule['alert']}: no {key}")
    url = notes.get("runbook_url", "")
    if not url.startswith(prefix) or url[len(prefix):] not in anchors:
        failures.append(f"{rule['alert']}: {url} names no section of {runbook_file}")
for failure in failures:
    print(failure)
print(f"{len(rules)} alerts, {len(anchors)} runbook sections")
sys.exit(1 if failures or not rules else 0)
