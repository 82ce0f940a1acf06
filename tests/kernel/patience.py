"""How long a test script waits for a guest that takes at most `seconds` on
a quiet machine: on a loaded one each QEMU gets a share of a CPU, so the
limit grows with the load average per CPU when the test starts (as
run.py's boot limit does). The limit only stops a guest that hangs."""

import os


def patience(seconds):
    try:
        per_cpu = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:
        per_cpu = 0.0
    return int(seconds * max(1.0, 1 + per_cpu))
