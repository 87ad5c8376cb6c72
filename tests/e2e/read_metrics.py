#!/usr/bin/env python3
"""Reads a scrape of /metrics with Prometheus's own text parser and prints its samples as one
JSON object: "name{label="value",...}" (labels sorted) to the sample's value. A scrape the parser
refuses fails the step."""

import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def key(name, labels):
    if not labels:
        return name
    inner = ",".join(f'{label}="{labels[label]}"' for label in sorted(labels))
    return f"{name}{{{inner}}}"


def main():
    with open(sys.argv[1], encoding="utf-8") as scrape:
        text = scrape.read()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[key(sample.name, sample.labels)] = sample.value
    json.dump(samples, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
