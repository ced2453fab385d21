"""Reading what a program under a pseudo-terminal writes, for the console checks."""
import os
import select
import time


def read_chunk(master, deadline):
    """The next bytes the program wrote to the terminal, or None when the deadline (a
    time.monotonic() value) passed first or the program's side of the terminal closed."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([master], [], [], left)
        if not r:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            return None
        return chunk or None
