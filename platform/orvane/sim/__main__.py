"""Run the simulated broker as a process: python -m orvane.sim [SCENARIO.json]."""

import argparse
import signal
import sys
import threading

from . import SAMPLE_SCENARIO, ScenarioError, SimBroker

PROG = "python -m orvane.sim"


def _port(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, not {port}")
    return port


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
