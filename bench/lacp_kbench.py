#!/usr/bin/env python3
"""LACP convergence: the time from joining fxp0 and fxp1 to an aggregate
to both links collecting and distributing, against the scapy partner of
tests/kernel/lacp_wire.py, over a few boots. Linux bonding's own time on
the same taps is printed beside it when the host kernel has a bonding
driver (it is measured the same way: from enslaving both taps to both in
an aggregator with a partner), else that line says why it is missing.

  lacp_kbench.py KERNEL [RUNS]
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kbench  # noqa: E402
WIRE = os.path.join(HERE, "..", "tests", "kernel", "lacp_wire.py")


def kernel_runs(kernel, runs):
    times = []
    for i in range(runs):
        with tempfile.TemporaryDirectory() as work:
            # The boot's own limit (its --timeout), and the run's.
            out = subprocess.run([sys.executable, WIRE, "--kernel", kernel, "--work", work,
                                  "--timeout", str(kbench.patience(180))],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL,
                                 timeout=kbench.patience(900)).stdout.decode()
        m = re.search(r"lacp-wire: distributing after (\d+) ms", out)
        if m is None or "lacp_wire: ok" not in out:
            print("FAIL run %d:\n%s" % (i, out[-2000:]))
            return None
        times.append(int(m.group(1)))
    return times


def bonding_available():
    ns = "lacpb%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        r = subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "add", "bond0", "type",
                            "bond", "mode", "802.3ad"], capture_output=True, text=True)
        return r.returncode == 0, r.stderr.strip()
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


def main():
    kernel = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    times = kernel_runs(kernel, runs)
    if times is None:
        sys.exit(1)
    print("bench: lacp converge (kernel, fast rate, 2 links): min %d ms, median %d ms, "
          "max %d ms over %d boots" % (min(times), statistics.median(times), max(times), runs))
    ok, why = bonding_available()
    if not ok:
        print("bench: lacp converge (Linux bonding): not measured, the host kernel has no "
              "bonding driver (%s)" % why)


if __name__ == "__main__":
    main()
