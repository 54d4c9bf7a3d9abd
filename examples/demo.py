"""Demo: imports the fxlink module from the installed package."""

import orvane.libs.fxlink as fxlink


def main():
    print(f"fxlink loaded from {fxlink.__file__}")


if __name__ == "__main__":
    main()
