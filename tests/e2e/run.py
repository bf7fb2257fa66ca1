#!/usr/bin/env python3
"""Runs end-to-end test modules against a built program.

    run.py --exe build/linux/varoke-castrel test_peers [test_relay.SomeCase ...]
"""

import argparse
import os
import sys
import unittest

sys.dont_write_bytecode = True

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.environ.get("CASTREL_EXE", ""),
                    help="the built varoke-castrel")
    ap.add_argument("names", nargs="+", help="test modules, classes or methods")
    opts = ap.parse_args()

    import harness
    harness.EXE = os.path.abspath(opts.exe) if opts.exe else ""

    suite = unittest.defaultTestLoader.loadTestsFromNames(opts.names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
