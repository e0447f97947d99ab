#!/usr/bin/python3
# Reads an exposition written by obridb_prometheus_exporter with an independent parser of the Prometheus text
# format and checks what a scraper relies on: every family has HELP and TYPE (except the untyped names given with
# --untyped), histogram buckets are cumulative, and the text ends with "# EOF". Used by the exporter tests.
# Exit 0 when every check passed, 1 with the findings on standard error, 77 when the parser module is missing.
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("prometheus_client is not installed for this python3", file=sys.stderr)
    sys.exit(77)


def main(argv):
    path = argv[1]
    untyped = set(argv[argv.index("--untyped") + 1:]) if "--untyped" in argv else set()
    text = open(path, encoding="utf-8").read()
    problems = []
    if not text.endswith("# EOF\n"):
        problems.append("the exposition does not end with '# EOF'")
    families = 0
    samples = 0
    for family in text_string_to_metric_families(text):
        families += 1
        samples += len(family.samples)
        if family.name in untyped:
            continue
        if not family.documentation:
            problems.append("family %s has no HELP" % family.name)
        if family.type in ("unknown", "untyped"):
            problems.append("family %s has no TYPE" % family.name)
        if family.type == "histogram":
            series = {}
            for s in family.samples:
                if not s.name.endswith("_bucket"):
                    continue
                key = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                series.setdefault(key, []).append((float(s.labels["le"]), s.value))
            for key, buckets in series.items():
                bounds = [b for b, _ in buckets]
                if bounds != sorted(bounds):
                    problems.append("histogram %s %s: bounds out of order" % (family.name, key))
                values = [v for _, v in buckets]
                if any(b < a for a, b in zip(values, values[1:])):
                    problems.append("histogram %s %s: buckets not cumulative %s" % (family.name, key, values))
    for p in problems:
        print(p, file=sys.stderr)
    print("families=%d samples=%d" % (families, samples))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
