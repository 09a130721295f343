"""Prints, as C++ table rows, the identifiers, content keys, exact fractions and plan checksums
that src/zelnor/workflow/native/identifiers_test.cpp and plan_checksum_test.cpp expect, computed
here independently with Python's json, hashlib and fractions (no Go toolchain needed):

    python3 tests/oracle/nativeplancases/main.py

Paste each block over the table of the same name in the tests. The standard encoding is Go's:
compact, object keys sorted, < > & and U+2028 U+2029 escaped, numbers of generic values written
as float64 in the shortest round-trip form (the values here stay clear of exponent forms).
"""
import hashlib
import json
from fractions import Fraction


def go_string(s):
    out = json.dumps(s, ensure_ascii=False)
    return (out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def go_float(x):
    if x == int(x) and abs(x) < 1e21:
        return str(int(x))
    return repr(x)


def generic(v):
    """Go's encoding of a value decoded into interface{} (numbers as float64)."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return go_float(float(v))
    if isinstance(v, str):
        return go_string(v)
    if isinstance(v, list):
        return "[" + ",".join(generic(x) for x in v) + "]"
    return "{" + ",".join(go_string(k) + ":" + generic(v[k]) for k in sorted(v)) + "}"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def submission_id(ids):
    executions = "null" if not ids else "[" + ",".join(go_string(i) for i in sorted(ids)) + "]"
    return sha('{"Kind":"native-dag-submission","Executions":' + executions + "}")


def content_key(text):
    return submission_id([generic(json.loads(text))])


def fraction(text):
    f = Fraction(text)
    return str(f.numerator) if f.denominator == 1 else f"{f.numerator}/{f.denominator}"


class Literal(str):
    pass


def normal_form(v):
    if v is None:
        return '["null"]'
    if v is True or v is False:
        return '["bool",' + ("true" if v else "false") + "]"
    if isinstance(v, Literal):
        return '["number",' + go_string(fraction(v)) + "]"
    if isinstance(v, str):
        return '["string",' + go_string(v) + "]"
    if isinstance(v, list):
        return '["array",[' + ",".join(normal_form(x) for x in v) + "]]"
    return ('["object",{' + ",".join(go_string(k) + ":" + normal_form(v[k]) for k in sorted(v))
            + "}]")


def checksum(plan_text):
    value = json.loads(plan_text, parse_int=Literal, parse_float=Literal)
    return "native-json-v1:" + sha(normal_form(value))


def cq(s):
    return json.dumps(s)


print("// kSubmissionIDCases")
for ids in [[], ["a"], ["b", "a"], ["exec-2", "exec-1", "exec-3"], ["x<y&z", "A"]]:
    print("    {{" + ", ".join(cq(i) for i in ids) + "}, " + cq(submission_id(ids)) + "},")

print("// kAuxiliaryCases")
for sub, node in [("sub", "node"), ("node", "sub"), ("", ""), ("abc", "n<1>")]:
    print("    {" + cq(sub) + ", " + cq(node) + ", " + cq("nr_" + sha(sub + "\0" + node)) + "},")

print("// kContentKeyCases")
for text in ["1", "1.0", "10e-1", "\"text\"", "null", "0.1", "[1,2.50,\"<&>\"]",
             "{\"b\":[1,2],\"a\":\"x<y\",\"c\":{\"d\":true}}"]:
    print("    {" + cq(text) + ", " + cq(content_key(text)) + "},")

print("// kFractionCases")
for text in ["1", "1.0", "10e-1", "-2.50", "0.5", "0", "-0", "-0.0", "1e2", "1E+2", "12.5e-3",
             "0.000", "123456789012345678901234567890", "-7.25e1",
             "3.14159", "100e-2"]:
    print("    {" + cq(text) + ", " + cq(fraction(text)) + "},")

PLANS = [
    '{"schema_version":1,"workflow_id":"exec-1","version":1,"nodes":[{"node_id":"n1",'
    '"node_type":"task","node_interface":"media.generate.image","input_refs":{"prompt":"a<b",'
    '"n":1.0,"w":[0.5,-2.50,10e-1],"z":{"k":null,"t":true}},"timeout_seconds":600}],"edges":null}',
    '{"schema_version":1,"workflow_id":"exec-2","version":1,"nodes":[{"node_id":"a",'
    '"node_type":"task","node_interface":"workflow.resource.attach","input_refs":{"resource_id":'
    '"r1"},"allowed_next_nodes":["b"]},{"node_id":"b","node_type":"agent","node_interface":'
    '"workflow.agent.run","policy":{"retry":{"max":2,"backoff":1.5e0}}}],"edges":[{"from_node_id":'
    '"a","to_node_id":"b","condition":{"gt":12.50}}]}',
]
print("// kPlanChecksumCases")
for plan in PLANS:
    print("    {" + cq(plan) + ",\n     " + cq(checksum(plan)) + "},")
