#!/usr/bin/env python3
"""Reads the generated rule sets with the independent reader srs_ref.py and
compares them with the committed inputs they are built from.

usage: check_rule_sets.py ROUTING_FOLDER DATA_FOLDER
"""
import ipaddress
import json
import lzma
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import srs_ref  # noqa: E402

folder, data = sys.argv[1], sys.argv[2]
failures = []
passed = 0


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print("FAILED:", what)


def read(path):
    version, rules, trailing = srs_ref.read_srs(open(path, "rb").read())
    check(version == 2 and trailing == 0, f"{path}: version {version}, {trailing} trailing bytes")
    return rules


# Country networks: the union of the data set's rows for the country.
rows = {}
source = json.load(open(os.path.join(data, "geoip", "source.json")))
for entry in source["files"].values():
    with lzma.open(os.path.join(data, "geoip", entry["stored_as"]), "rt") as f:
        for line in f:
            start, end, country = line.strip().split(",")
            rows.setdefault(country, []).append((start, end))

for code in ("RU", "DE", "KG"):
    cidrs = [str(n) for start, end in rows[code]
             for n in ipaddress.summarize_address_range(ipaddress.ip_address(start), ipaddress.ip_address(end))]
    expected = srs_ref.ranges_to_cidrs(srs_ref.ip_ranges(cidrs))
    rules = read(os.path.join(folder, "geoip", code.lower() + ".srs"))
    check(len(rules) == 1 and set(rules[0]) == {"ip_cidr", "invert"} and not rules[0]["invert"],
          f"geoip {code}: one plain ip_cidr rule")
    check(rules[0]["ip_cidr"] == expected,
          f"geoip {code}: {len(rules[0]['ip_cidr'])} networks read, {len(expected)} in the data set")


# Site lists.
def entries(path):
    if not os.path.exists(path):
        return []
    return [l.strip() for l in open(path, encoding="utf-8") if l.strip() and not l.startswith("#")]


# (The reference reader lists trie keys in quadratic time, so the large RU
# and CN lists are left to the C++ tests.)
for code in ("ir", "pt", "tm"):
    suffixes = entries(os.path.join(data, "geosite", code + ".txt"))
    other = entries(os.path.join(data, "geosite", code + ".nonsuffix.txt"))
    rules = read(os.path.join(folder, "geosite", code + ".srs"))
    check(len(rules) == 1, f"geosite {code}: one rule")
    rule = rules[0]
    check(sorted(rule.get("domain_suffix", [])) == sorted(suffixes), f"geosite {code}: suffixes")
    check(sorted(rule.get("domain", [])) == sorted(e[5:] for e in other if e.startswith("full:")),
          f"geosite {code}: exact names")
    check(rule.get("domain_regex", []) == [e[7:] for e in other if e.startswith("regexp:")],
          f"geosite {code}: patterns")

# The reader's command line on a small file gives the same rules.
out = subprocess.run([sys.executable, os.path.join(here, "srs_ref.py"), "dump",
                      os.path.join(folder, "geosite", "pt.srs")], capture_output=True, text=True, check=True)
dumped = json.loads(out.stdout)
check(dumped["version"] == 2 and dumped["trailing"] == 0
      and sorted(dumped["rules"][0]["domain_suffix"]) == sorted(entries(os.path.join(data, "geosite", "pt.txt"))),
      "srs_ref.py dump geosite/pt.srs")

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
