#!/usr/bin/python3
"""Prints the expected values used by calibration_test.cpp and answer_test.cpp.

The formulas mirror the calibration rules in Python floats (64-bit), with
sums in index order and the maximum subtracted before every exponential.
Run: /usr/bin/python3 tests/mevaro_decision/gen_calibration_goldens.py
"""
import math


def softmax(logits, t):
    z = [l / t for l in logits]
    m = max(z)
    e = [math.exp(x - m) for x in z]
    s = 0.0
    for x in e:
        s += x
    return [x / s for x in e]


def map_temperature(logits, tokens, bias, entropy, log_tokens, n_options, lo=0.5, hi=12.0):
    n = len(logits)
    h_norm = 0.0
    if n > 1:
        p = softmax(logits, 1.0)
        h = 0.0
        for q in p:
            h += q * math.log(max(q, 1e-12))
        h_norm = -h / math.log(n)
    t = float(max(tokens, 1))
    a = bias + entropy * h_norm
    b = (0.25 * math.log10(t)) * log_tokens + a
    c = n_options * (0.125 * n) + b
    return min(max(c, lo), hi)


print("softmax([1, 2, 3], 1) =", repr(softmax([1.0, 2.0, 3.0], 1.0)))
print("softmax([0.5, -1.25, 2, 0], 0.7) =", repr(softmax([0.5, -1.25, 2.0, 0.0], 0.7)))
t = map_temperature([1.0, 0.5, -0.25], 250, 0.5, 1.5, 0.8, 0.3)
print("map T =", repr(t), "probabilities =", repr(softmax([1.0, 0.5, -0.25], t)))
for x in [0.12345, 0.00015, 0.03125, 0.09375, 0.99995, 0.00001, -0.00001, 2 / 3, 2.675,
          1.00005, 0.10005, -0.31415926, 123.45675, 1e-300, 0.49995]:
    print("round(%r, 4) =" % x, repr(round(x, 4)))
