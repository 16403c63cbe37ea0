#!/usr/bin/python3
"""Prints the expected outline texts used by ruxa_test.cpp, from a direct
recursive reading of the outline rules (str.lstrip strips exactly the
white space that Python's str.isspace accepts).

Run: /usr/bin/python3 tests/mevaro_decision/gen_outline_goldens.py
"""
import json
def render(v, d):
    ind = "  " * d
    if v is None: return ""
    if isinstance(v, bool): return "True" if v else "False"
    if isinstance(v, (int, float)): return repr(v)
    if isinstance(v, str): return v
    if isinstance(v, list):
        return "\n".join(ind + "- " + render(x, d + 1).lstrip() for x in v)
    out = []
    for k, x in v.items():
        if isinstance(x, (dict, list)):
            out.append(ind + k + ":\n" + render(x, d + 1))
        else:
            out.append(ind + k + ": " + render(x, 0))
    return "\n".join(out)
cases = [
 '{"task": "sort", "items": [{"a": 1, "b": [true, null]}, " x"]}',
 '[[["x"]], [], {}, [[]], "\\u3000\\u00a0\\u001cy", "   ", {"  k": {"": []}}, -3, 1e16, 0.0001, 1.0]',
 '{"a": {}, "b": [], "c": {"d": [{"e": [1, 2]}, [3, {"f": "g\\nh"}]]}, "i": null}',
 '{"  lead": [" \\n multi\\nline"], "k": "v"}',
]
for c in cases:
    print(json.dumps(render(json.loads(c), 0)))
print(json.dumps(render(json.loads('[{"a": 1}, [2]]'), 2)))
