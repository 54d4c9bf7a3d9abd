"""Demo against the simulated broker: starts the broker with the sample
scenario and imports the fxlink module."""

from orvane.sim import SAMPLE_SCENARIO, SimBroker

import orvane.libs.fxlink as fxlink


def main():
    print(f"fxlink loaded from {fxlink.__file__}")
    broker = SimBroker(SAMPLE_SCENARIO).start()
    try:
        print(f"simulated broker: trade front {broker.trade_front}, market-data front {broker.md_front}")
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
