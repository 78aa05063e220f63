#!/usr/bin/env python3
"""Checks the TOML corpus against Python's tomllib, so that the corpus itself is right.

valid/NAME.toml must load and equal valid/NAME.json (the tagged form below); every
invalid/NAME.toml must be refused, except two kinds that go beyond our limits rather
than beyond TOML: invalid/i64-*.toml (TOML asks that integers beyond 64 bits be refused,
which tomllib does not do) must load and hold such an integer, and invalid/deep-*.toml
must, when tomllib loads them, nest deeper than 128 levels. tomllib gives up on very deep nesting with a RecursionError, which counts as
a refusal. One leading BOM is skipped, as the gateway does.

Usage: check_corpus.py CORPUS_DIR [--write]   (--write creates missing .json files)
"""
import datetime
import json
import math
import pathlib
import sys
import tomllib


def tagged(value):
    if isinstance(value, dict):
        return {k: tagged(v) for k, v in value.items()}
    if isinstance(value, list):
        return [tagged(v) for v in value]
    if isinstance(value, bool):
        return {"type": "bool", "value": "true" if value else "false"}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        return {"type": "float", "value": float_text(value)}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, datetime.datetime):
        kind = "datetime" if value.tzinfo is not None else "datetime-local"
        return {"type": kind, "value": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"type": "date-local", "value": value.isoformat()}
    if isinstance(value, datetime.time):
        return {"type": "time-local", "value": value.isoformat()}
    raise TypeError(type(value))


def float_text(x):
    if math.isnan(x):
        return "nan"
    return repr(x)


def normalised(value):
    """Floats compare by value: the expectation may write them in any form."""
    if isinstance(value, dict):
        if value.keys() == {"type", "value"} and value["type"] == "float":
            return {"type": "float", "value": float_text(float(value["value"]))}
        return {k: normalised(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v) for v in value]
    return value


def load(path):
    return tomllib.loads(path.read_bytes().decode("utf-8-sig"))


def has_wide_integer(value):
    if isinstance(value, dict):
        return any(has_wide_integer(v) for v in value.values())
    if isinstance(value, list):
        return any(has_wide_integer(v) for v in value)
    return isinstance(value, int) and not isinstance(value, bool) and not (-2**63 <= value < 2**63)


def depth(value):
    if isinstance(value, dict):
        return 1 + max((depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth(v) for v in value), default=0)
    return 0


def beyond_limits(name, doc):
    if name.startswith("i64-"):
        return has_wide_integer(doc)
    if name.startswith("deep-"):
        return depth(doc) - 1 > 128  # the root table is not a level
    return False


def main():
    root = pathlib.Path(sys.argv[1])
    write = "--write" in sys.argv[2:]
    faults = []
    valid = sorted((root / "valid").glob("*.toml"))
    invalid = sorted((root / "invalid").glob("*.toml"))
    for path in valid:
        try:
            doc = tagged(load(path))
        except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
            faults.append(f"{path.name}: refused by tomllib: {error}")
            continue
        expected_path = path.with_suffix(".json")
        if not expected_path.exists():
            if write:
                expected_path.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
                continue
            faults.append(f"{path.name}: no {expected_path.name}")
            continue
        expected = normalised(json.loads(expected_path.read_text(encoding="utf-8")))
        if expected != doc:
            faults.append(f"{path.name}: tomllib reads {json.dumps(doc)}")
    for path in invalid:
        try:
            doc = load(path)
        except (tomllib.TOMLDecodeError, UnicodeDecodeError, RecursionError):
            if path.name.startswith("i64-"):
                faults.append(f"{path.name}: expected tomllib to accept a wide integer")
            continue
        if not beyond_limits(path.name, doc):
            faults.append(f"{path.name}: accepted by tomllib")
    for fault in faults:
        print(fault)
    print(f"{len(valid)} valid and {len(invalid)} invalid documents checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
