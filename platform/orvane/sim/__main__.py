"""Run the simulated broker as a process: python -m orvane.sim [SCENARIO.json]."""

import argparse
import signal
import sys
import threading

from . import SAMPLE_SCENARIO, ScenarioError, SimBroker
from .walk import MAX_RATE

PROG = "python -m orvane.sim"


def _port(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, not {port}")
    return port


def _rate(text):
    try:
        rate = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of quotes a second: {text!r}") from None
    if not 0 <= rate <= MAX_RATE:
        raise argparse.ArgumentTypeError(f"a rate is 0 to {MAX_RATE:g} quotes a second, not {text}")
    return rate


def _seed(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run the simulated CTP broker: a trade front and a market-data front on TCP. "
                    "Prints 'trade_front ADDRESS' and 'md_front ADDRESS', then serves until "
                    "interrupted (Ctrl-C or SIGTERM).")
    parser.add_argument("scenario", nargs="?", default=SAMPLE_SCENARIO,
                        help="scenario JSON file: instruments, account, positions, orders, faults "
                             "(default: the sample scenario, user 100001 / sim-pass at broker 9999)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address both fronts listen on (default: 127.0.0.1)")
    parser.add_argument("--trade-port", type=_port, default=0, metavar="PORT",
                        help="port of the trade front (default 0: one chosen by the system)")
    parser.add_argument("--md-port", type=_port, default=0, metavar="PORT",
                        help="port of the market-data front (default 0: one chosen by the system)")
    parser.add_argument("--walk-rate", type=_rate, default=0.0, metavar="QUOTES_PER_S",
                        help="move the market: every quoted instrument gets this many quotes a second, "
                             "its price a random walk on its tick grid inside the day's price limits, "
                             "its book around the price, so resting orders fill as it moves "
                             "(default 0: the scenario's quotes only, prices never move)")
    parser.add_argument("--seed", type=_seed, default=0, metavar="N",
                        help="seed of the walk: the same seed and scenario give the same prices (default 0)")
    return parser


def _fail(message):
    print(f"{PROG}: error: {message}", file=sys.stderr, flush=True)
    return 2


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        broker = SimBroker(args.scenario)
    except ScenarioError as e:
        return _fail(f"the scenario does not load: {e}")
    # The handler is in place before the addresses are printed: a caller may
    # stop the broker as soon as it has read them.
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    try:
        broker.start(args.host, args.trade_port, args.md_port)
    except OSError as e:
        return _fail(e.strerror or str(e))
    print(f"trade_front {broker.trade_front}")
    print(f"md_front {broker.md_front}", flush=True)
    if args.walk_rate > 0:
        walk = broker.walk(args.walk_rate, args.seed)
        print(f"market walk: {', '.join(walk.instruments)} at {args.walk_rate:g} quotes a second each, "
              f"seed {args.seed}", file=sys.stderr, flush=True)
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
