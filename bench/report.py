#!/usr/bin/env python3
"""Prints the table of a benchmark run (JSON from octobass_bench): each
machine loop's time beside its floor's and the ratio of their medians,
each song's speed against real time, and each MIDI import beside parsing
its file alone."""
import json
import sys

GOAL = 1.25  # a machine loop may cost this many times its floor


def medians(benchmarks):
    """Median counters of every benchmark, by run name."""
    result = {}
    for b in benchmarks:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
        elif b.get("run_type") == "iteration" and b["run_name"] not in result:
            result[b["run_name"]] = b  # a run without repetitions
    return result


def spreads(benchmarks, counter):
    """Coefficient of variation of a counter, by run name, where reported."""
    return {
        b["run_name"]: b[counter]
        for b in benchmarks
        if b.get("aggregate_name") == "cv" and counter in b
    }


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


BATCH_GOAL = 1.8  # --jobs 2 over --jobs 1 on two cores


def batch(median):
    """The batch speed-ups, when batch_bench ran: wall-clock medians."""
    def find(prefix):  # run names carry "/iterations:1/real_time"
        return next((b for name, b in median.items() if name == prefix or name.startswith(prefix + "/")), None)

    one, two, processes = find("batch/jobs/1"), find("batch/jobs/2"), find("batch/processes")
    if not (one and two and processes):
        return
    files = two.get("files", 200)
    print(f"\n{'batch of ' + str(int(files)) + ' patterns':<28}{'ms':>10}{'speed-up':>10}")
    print(f"{'200 processes, one by one':<28}{processes['real_time']:>10.0f}{1:>10.2f}")
    print(f"{'one process, --jobs 1':<28}{one['real_time']:>10.0f}{processes['real_time'] / one['real_time']:>10.2f}")
    print(f"{'one process, --jobs 2':<28}{two['real_time']:>10.0f}{processes['real_time'] / two['real_time']:>10.2f}")
    ratio = one["real_time"] / two["real_time"]
    verdict = "meets" if ratio >= BATCH_GOAL else "misses"
    print(f"--jobs 2 over --jobs 1: {ratio:.2f}x ({verdict} the goal of {BATCH_GOAL}x on two cores)")


def generate(median):
    """Songs generated and rendered per second, when generate_bench ran."""
    def find(prefix):
        return next((b for name, b in median.items() if name == prefix or name.startswith(prefix + "/")), None)

    one, two = find("generate/jobs/1"), find("generate/jobs/2")
    slot, slots = find("generate/parallel/1"), find("generate/parallel/2")
    if not (one and two and slot and slots):
        return
    songs = one.get("songs", 64)
    print(f"\n{'generate ' + str(int(songs)) + ' rendered songs':<28}{'ms':>10}{'songs/s':>10}{'speed-up':>10}")
    for label, b, base in (("--jobs 1 (one core)", one, one), ("--jobs 2", two, one),
                           ("parallel, 1 slot", slot, slot), ("parallel, 2 slots", slots, slot)):
        ms = b["real_time"]
        print(f"{label:<28}{ms:>10.0f}{songs / ms * 1000:>10.1f}{base['real_time'] / ms:>10.2f}")
    print(f"songs per second per core: {songs / one['real_time'] * 1000:.1f}")


MIDI_GOAL = 3.0  # an import may take this many times the parse of its file
MIDI_SECONDS = 1.0  # and at most this long


def milliseconds(b, key):
    return b[key] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]


def midi(median):
    """Each MIDI import beside parsing its file alone, when they ran."""
    layouts = [name.split("/")[2] for name in median if name.startswith("midi/parse/")]
    pairs = [(layout, median[f"midi/parse/{layout}"], median.get(f"midi/import/{layout}")) for layout in layouts]
    pairs = [(layout, parse, whole) for layout, parse, whole in pairs if whole]
    if not pairs:
        return
    events = int(pairs[0][1].get("events", 0))
    print(f"\n{'MIDI import, ' + format(events, ',') + ' events':<32}{'parse ms':>10}{'import ms':>11}{'ratio':>8}")
    misses = []
    for layout, parse, whole in pairs:
        ratio = milliseconds(whole, "cpu_time") / milliseconds(parse, "cpu_time")
        print(f"{layout:<32}{milliseconds(parse, 'cpu_time'):>10.1f}{milliseconds(whole, 'cpu_time'):>11.1f}{ratio:>8.2f}")
        if ratio > MIDI_GOAL or milliseconds(whole, "real_time") > MIDI_SECONDS * 1000:
            misses.append(layout)
    goal = f"{MIDI_GOAL:g} times the parse and {MIDI_SECONDS:g} s"
    print(f"imports beyond {goal}: " + ", ".join(misses) if misses else f"every import within {goal}")


def main(path, *more):
    with open(path) as f:
        run = json.load(f)
    context = run.get("context", {})
    benchmarks = run["benchmarks"]
    for extra in more:  # further programs' runs, e.g. batch_bench
        with open(extra) as f:
            benchmarks += json.load(f)["benchmarks"]
    median = medians(benchmarks)
    load = " ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    print(f"CPU: {cpu_model()}, {context.get('num_cpus', '?')} CPUs; load average at start: {load}")
    reps = {b.get("repetitions", 1) for b in benchmarks}
    print(f"medians of {max(reps)} repetitions; CPU time\n")

    # Silent blocks are measured per block; every other loop per voice-sample.
    header = f"{'loop':<18}{'block':>6}{'machine':>12}{'floor':>12}{'ratio':>8}{'cv':>7}  unit"
    print(header)
    print("-" * len(header))
    cv = spreads(benchmarks, "ns_per_voice_sample")
    cv_block = spreads(benchmarks, "ns_per_block")
    misses = []
    for name, machine in median.items():
        parts = name.split("/")
        if parts[0] != "machine" or len(parts) != 3:
            continue
        floor = median.get(f"floor/{parts[1]}/{parts[2]}")
        if floor is None:
            continue
        per_block = "ns_per_voice_sample" not in machine
        counter = "ns_per_block" if per_block else "ns_per_voice_sample"
        ratio = machine[counter] / floor[counter]
        spread = (cv_block if per_block else cv).get(name)
        spread_text = f"{100 * spread:5.1f}%" if spread is not None else "     -"
        unit = "ns/block" if per_block else "ns/voice-sample"
        print(f"{parts[1]:<18}{parts[2]:>6}{machine[counter]:>12.3f}{floor[counter]:>12.3f}"
              f"{ratio:>8.3f}{spread_text:>7}  {unit}")
        if not per_block and ratio > GOAL:
            misses.append(f"{parts[1]}/{parts[2]}")
        extras = [
            f"{key.replace('_per_block', '')} {machine[key]:g}"
            for key in ("scratch_calls_per_block", "table_calls_per_block", "allocations_per_block")
            if key in machine
        ]
        if extras:
            print(f"{'':<24}per block: " + ", ".join(extras))

    songs = [(name, b) for name, b in median.items() if name.startswith("song/")]
    if songs:
        print(f"\n{'song':<28}{'tracks':>7}{'seconds':>9}{'x real time':>13}{'ns/sample':>11}")
        for name, b in songs:
            print(f"{name[5:]:<28}{b.get('tracks', 0):>7.0f}{b.get('song_seconds', 0):>9.1f}"
                  f"{b['x_real_time']:>13.0f}{b['ns_per_sample']:>11.2f}")

    midi(median)
    batch(median)
    generate(median)

    print()
    if misses:
        print(f"above {GOAL} times the floor: " + ", ".join(misses))
    else:
        print(f"every per-sample loop within {GOAL} times its floor")


if __name__ == "__main__":
    main(*sys.argv[1:])
