"""The floor of the replay's lock step on channels of the contract alone:
a feeder thread and a client thread over contract channels
(contract_channel.py) doing nothing but the hand-off of each quote. The
feeder puts the quote's two pushes on the client's return channel and a
small dict on its quote channel; the client takes the quote, empties its
return channel and blocks in its next get; the feeder sees the channels
empty and goes on. Beside it, in the same run, the module's calm backtest
(bench_backtest_fills.py's, an order every 500 quotes) on both channels, its
fixed cost (a run of a hundredth of the quotes) taken out.

    .venv/bin/python bench/bench_handoff_floor.py [--rounds N] [--spins 5,10,20] [--against PYTHON]

Feeders:
- plain, polled: Python, testing the channels with a 10 us sleep between
  tests, as the replay's polling form does;
- plain, answered: Python, the client putting an answer before its next get
  and the feeder waiting for it in get (a ping-pong: the plain hand-off with
  the fewest wake-ups, though it needs a client that answers);
- native, spin S: the hand-off the module makes (handoff_floor.c): after the
  put the GIL is let go for S us and taken back, which the interpreter hands
  over as the client blocks in its next get, then the channels are tested;
- native bare, spin S: the same with no pushes and only the quote channel
  tested, the client taking its quote and nothing else: the least a hand-off
  over these channels can cost.
Each runs in a process of its own.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

RUN = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import contract_channel
kind, rounds, spin, native = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
Chan = contract_channel.ContractChan
quotes, rtn, commands, answers = Chan(), Chan(), Chan(), Chan()

def native_bare():
    module.feed(quotes, rtn, [], rounds, spin, 0)

def plain_polled():
    for i in range(rounds):
        rtn.put({"pos": i})
        rtn.put({"account": i})
        quotes.put({"Volume": i, "LastPrice": 3000.0})
        while not (quotes.empty() and commands.empty()):
            time.sleep(0.00001)
    quotes.put({"end": True})

def plain_answered():
    for i in range(rounds):
        rtn.put({"pos": i})
        rtn.put({"account": i})
        quotes.put({"Volume": i, "LastPrice": 3000.0})
        answers.get()
    quotes.put({"end": True})

if kind in ("native", "bare"):
    import importlib.util
    spec = importlib.util.spec_from_file_location("handoff_floor", native)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    target = (lambda: module.feed(quotes, rtn, [commands], rounds, spin, 2)) if kind == "native" else native_bare
else:
    target = plain_polled if kind == "polled" else plain_answered
answer, bare = kind == "answered", kind == "bare"
# For the native feeder, the client also times its wake (the quote's put to
# its get's return) and its turn (that return to its next get), in a
# separate run so that the timing costs the other figures nothing.
timed = sys.argv[6] == "timed"
wakes, turns, back = [], [], 0.0
feeder = threading.Thread(target=target)
started, cpu0 = time.perf_counter(), time.process_time()
feeder.start()
seen = 0
while True:
    message = quotes.get(timeout=120)
    if timed:
        back = time.monotonic()
        wakes.append(back * 1e6 - message.get("put_us", back * 1e6))
    if "end" in message:
        break
    seen += 1
    if seen % 500 == 0:
        pass
    while not bare and not rtn.empty():
        rtn.get_nowait()
    if answer:
        answers.put(True)
    if timed:
        turns.append((time.monotonic() - back) * 1e6)
feeder.join()
took = time.perf_counter() - started
figures = {"us": took / rounds * 1e6, "cores": (time.process_time() - cpu0) / took}
if timed:
    wakes.sort(), turns.sort()
    figures.update(wake=wakes[len(wakes) // 2], turn=turns[len(turns) // 2])
print(json.dumps(figures))
"""


def build_native(folder):
    """handoff_floor.c built for this interpreter; None where it cannot be built (no C compiler)."""
    out = os.path.join(folder, "handoff_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [*shlex.split(sysconfig.get_config_var("CC") or "cc"), "-O2", "-shared", "-fPIC",
               "-I", sysconfig.get_paths()["include"], str(BENCH / "handoff_floor.c"), "-o", out]
    try:
        subprocess.run(command, check=True, capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError):
        return None
    return out


def floor(kind, rounds, spin=0.0, native="", timed=False):
    done = subprocess.run([sys.executable, "-c", RUN, str(BENCH), kind, str(rounds), str(spin), native,
                           "timed" if timed else "plain"],
                          capture_output=True, text=True, timeout=1200)
    if done.returncode:
        raise SystemExit(f"{kind} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def module_per_quote(python, quotes, channel):
    import bench_backtest_fills as fills
    whole = fills.run(python, quotes, 500, channel)
    fixed = fills.run(python, quotes // 100, 500, channel)
    per = (whole["seconds"] - fixed["seconds"]) / (quotes - quotes // 100)
    return {"us": per * 1e6, "cores": whole["cores"], "seconds": whole["seconds"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100_000)
    parser.add_argument("--spins", default="0,5,10,20,40", help="the native feeder's whiles, us")
    parser.add_argument("--against", help="another interpreter to run the module's runs with as well")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; {args.rounds} rounds")
    with tempfile.TemporaryDirectory(prefix="fxlink-bench-floor-") as folder:
        native = build_native(folder)
        rows = [("plain, polled", floor("polled", args.rounds)), ("plain, answered", floor("answered", args.rounds))]
        if native is None:
            print("no C compiler: the native feeders are left out")
        else:
            rows += [(f"native, spin {s} us", floor("native", args.rounds, float(s), native))
                     for s in args.spins.split(",")]
            rows += [(f"native bare, spin {s} us", floor("bare", args.rounds, float(s), native))
                     for s in args.spins.split(",")]
            best = min((r for name, r in rows if name.startswith("native,")), key=lambda r: r["us"])
            spin = [name for name, r in rows if r is best][0].split()[-2]
            timed = floor("native", args.rounds, float(spin), native, timed=True)
            print(f"native, spin {spin} us, timed by the client (medians): its wake {timed['wake']:.1f} us, "
                  f"its turn {timed['turn']:.1f} us, in a round of {timed['us']:.1f} us")
    pythons = [("this", sys.executable)] + ([("against", args.against)] if args.against else [])
    for label, python in pythons:
        for channel in ("package", "contract"):
            rows.append((f"module ({label}), {channel} channel", module_per_quote(python, args.rounds, channel)))
    width = max(len(name) for name, _ in rows)
    print(f"{'':{width}}  per quote   cores")
    for name, r in rows:
        print(f"{name:{width}}  {r['us']:7.1f} us  {r['cores']:5.2f}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
