import sys


def main() -> int:
    from korvex import _korvex

    run_cli = getattr(_korvex, "run_cli", None)
    if run_cli is None:
        print("korvex: the command line is not available in this build", file=sys.stderr)
        return 2
    return run_cli(sys.argv)


if __name__ == "__main__":
    sys.exit(main())
