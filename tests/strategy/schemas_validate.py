"""Checks a strategy parameter schema with a real JSON Schema validator.

Usage: schemas_validate.py SCHEMA_FILE EXAMPLES_FILE

SCHEMA_FILE holds one schema text. EXAMPLES_FILE holds a JSON array of
{"document": <parameters>, "valid": true|false}. The schema must be strict
JSON without duplicate member names, declare draft-07 as its meta-schema, be
a valid draft-07 schema, and accept or reject each example as stated.

Exit status: 0 all good, 1 a check failed, 3 the jsonschema module is
missing (the caller skips), 2 bad usage.
"""

import json
import sys

try:
    import jsonschema
    from jsonschema import validators
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(3)


def no_duplicates(pairs):
    names = [name for name, _ in pairs]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ValueError(f"duplicate members {duplicates}")
    return dict(pairs)


def reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    with open(argv[2], encoding="utf-8") as f:
        examples = json.load(f)

    try:
        schema = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=reject_constant)
    except ValueError as err:
        print(f"schema is not valid JSON: {err}")
        return 1

    if validators.validator_for(schema, default=None) is not jsonschema.Draft7Validator:
        print(f"schema does not declare draft-07: $schema is {schema.get('$schema')!r}")
        return 1
    try:
        jsonschema.Draft7Validator.check_schema(schema)
    except jsonschema.exceptions.SchemaError as err:
        print(f"schema is not a valid draft-07 schema: {err.message}")
        return 1

    validator = jsonschema.Draft7Validator(schema)
    failed = 0
    for example in examples:
        errors = [e.message for e in validator.iter_errors(example["document"])]
        if (not errors) != example["valid"]:
            want = "valid" if example["valid"] else "invalid"
            print(f"{json.dumps(example['document'])}: expected {want}, errors {errors}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
