"""Run the simulated broker as a process: python -m orvane.sim [SCENARIO.json]."""

import argparse
import signal
import sys
import threading

from . import SAMPLE_SCENARIO, SimBroker


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvane.sim", description="Run the simulated CTP broker.")
    parser.add_argument("scenario", nargs="?", default=SAMPLE_SCENARIO, help="scenario JSON file (default: the sample)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--trade-port", type=int, default=0)
    parser.add_argument("--md-port", type=int, default=0)
    args = parser.parse_args(argv)
    # The handler is in place before the addresses are printed: a caller may
    # stop the broker as soon as it has read them.
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    broker = SimBroker(args.scenario).start(args.host, args.trade_port, args.md_port)
    print(f"trade_front {broker.trade_front}")
    print(f"md_front {broker.md_front}", flush=True)
    try:
        while not done.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        broker.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
