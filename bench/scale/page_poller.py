#!/usr/bin/env python3
"""Asks the status page for "/" every 100 ms, as a browser left open on it
would, and writes every request's start and latency as JSON when it ends,
each with the machine's number of threads ready to run at that moment.

    page_poller.py --out FILE [--seconds 600] [--interval 0.1]

Runs on the server host (ip netns exec); ends on SIGTERM or after --seconds.
A request that fails or takes longer than the timeout is kept with its time
and the reason.
"""

import argparse
import http.client
import json
import signal
import time

REQUEST_TIMEOUT_S = 5


def fetch():
    connection = http.client.HTTPConnection("127.0.0.1", 8080, timeout=REQUEST_TIMEOUT_S)
    try:
        connection.request("GET", "/")
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def runnable_threads():
    """Threads running or ready to run on the whole machine now."""
    try:
        with open("/proc/loadavg") as load:
            return int(load.read().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--interval", type=float, default=0.1)
    args = parser.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    requests = []
    start = time.monotonic()
    limit = int(args.seconds / args.interval) + 1
    next_at = start
    while not stopping and len(requests) < limit and time.monotonic() - start < args.seconds:
        began = time.monotonic()
        began_ms = int(time.time() * 1000)
        try:
            outcome = fetch()
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
        requests.append({"at_ms": began_ms, "ms": (time.monotonic() - began) * 1000, "status": outcome,
                         "runnable": runnable_threads()})
        next_at += args.interval
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.monotonic()
    with open(args.out, "w") as out:
        json.dump(requests, out)


if __name__ == "__main__":
    main()
