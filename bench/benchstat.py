"""Statistics shared by the bench scripts, so that every ratio is fair.

A benchmark measures our side and a reference side in rounds. In each round
both sides run once, one right after the other, and the order alternates from
round to round (ours first, then the reference first, ...), so that a change
of machine load falls on both sides alike. Each side's samples (one per round,
a duration: lower is better) are summarised by the same two statistics, the
minimum and the median, and each ratio compares one statistic with the same
statistic of the other side.

From Python (the bench scripts put bench/ on PYTHONPATH):

    import benchstat
    samples = benchstat.interleave(rounds, {"ours": run_ours, "ref": run_ref})
    benchstat.report("label", "ours", samples["ours"], "ref", samples["ref"])

From a shell script (bench/common.sh wraps it as `compare`), with files of
one duration in seconds per line:

    benchstat.py LABEL OURS_NAME OURS_FILE REF_NAME REF_FILE [--rate AMOUNT UNIT] [--scale FACTOR UNIT]
"""

import argparse
import statistics
import subprocess
import sys
import time

MIN_ROUNDS = 3


def check_rounds(rounds):
    """Refuses fewer rounds than a median and a minimum need to mean anything."""
    rounds = int(rounds)
    if rounds < MIN_ROUNDS:
        sys.exit(f"benchstat: at least {MIN_ROUNDS} rounds are needed, not {rounds}")
    return rounds


def order(round_index, names):
    """The order of the sides in one round: as given in even rounds, reversed in odd ones."""
    names = list(names)
    return names if round_index % 2 == 0 else names[::-1]


def interleave(rounds, sides):
    """Runs every side once per round, the sides one after the other in
    alternating order. `sides` maps a name to a callable returning one sample
    (a duration in seconds, or a tuple whose first item is one). Returns a map
    from name to the list of its samples, one per round."""
    rounds = check_rounds(rounds)
    samples = {name: [] for name in sides}
    for i in range(rounds):
        for name in order(i, sides):
            samples[name].append(sides[name]())
    return samples


def timed(fn):
    """The wall time of fn(), in seconds."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def time_command(argv, **kwargs):
    """The wall time of one run of a command to its end; a failure ends the benchmark."""
    start = time.perf_counter()
    subprocess.run(argv, check=True, **kwargs)
    return time.perf_counter() - start


def summary(samples):
    """(minimum, median) of the samples."""
    return min(samples), statistics.median(samples)


def report(label, ours_name, ours, ref_name, ref, rate=None, scale=(1.0, "s"), digits=2, out=sys.stdout):
    """Prints the minimum and median of both sides and the ratio ours/ref of
    each statistic. Samples are durations in seconds. With rate=(amount,
    unit) the figures are amount per second (the minimum duration then gives
    the best rate); otherwise durations multiplied by scale[0] and shown in
    scale[1]. Returns the two ratios (of the minimums, of the medians) of the
    shown figures."""
    (o_min, o_med), (r_min, r_med) = summary(ours), summary(ref)
    if rate:
        amount, unit = rate
        shown = [amount / o_min, amount / o_med, amount / r_min, amount / r_med]
        first = "best"
    else:
        factor, unit = scale
        shown = [o_min * factor, o_med * factor, r_min * factor, r_med * factor]
        first = "min"
    ratios = (shown[0] / shown[2], shown[1] / shown[3])
    width = max(len(ours_name), len(ref_name))
    print(f"{label} ({len(ours)} interleaved rounds; {first} and median of each side)", file=out)
    print(f"  {ours_name:<{width}}  {first} {shown[0]:12.{digits}f} {unit}   median {shown[1]:12.{digits}f} {unit}", file=out)
    print(f"  {ref_name:<{width}}  {first} {shown[2]:12.{digits}f} {unit}   median {shown[3]:12.{digits}f} {unit}", file=out)
    print(f"  ratio {ours_name}/{ref_name}: {first} {ratios[0]:.3f}   median {ratios[1]:.3f}", file=out)
    return ratios


def _read(path):
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def main(argv):
    p = argparse.ArgumentParser(description="Compares two sides' samples (seconds, one per line).")
    p.add_argument("label")
    p.add_argument("ours_name")
    p.add_argument("ours_file")
    p.add_argument("ref_name")
    p.add_argument("ref_file")
    p.add_argument("--rate", nargs=2, metavar=("AMOUNT", "UNIT"))
    p.add_argument("--scale", nargs=2, metavar=("FACTOR", "UNIT"))
    a = p.parse_args(argv)
    ours, ref = _read(a.ours_file), _read(a.ref_file)
    if len(ours) != len(ref):
        sys.exit(f"benchstat: {len(ours)} samples of {a.ours_name} but {len(ref)} of {a.ref_name}")
    check_rounds(len(ours))
    rate = (float(a.rate[0]), a.rate[1]) if a.rate else None
    scale = (float(a.scale[0]), a.scale[1]) if a.scale else (1.0, "s")
    report(a.label, a.ours_name, ours, a.ref_name, ref, rate=rate, scale=scale)


if __name__ == "__main__":
    main(sys.argv[1:])
