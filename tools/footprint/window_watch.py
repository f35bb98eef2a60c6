#!/usr/bin/env python3
"""Starts a program on the X display and measures it as a black box.

Usage: window_watch.py [--title REGEX] [--settle S] [--timeout S] -- PROGRAM [ARGS...]

Prints, one "key value" per line:
  mapped_s  seconds from the start of the process to the map of its first top-level window
            whose title matches REGEX (any title when not given)
  title     that window's title
  pss_mib   the process's proportional set size (smaps_rollup) S seconds after that map
  rss_mib   its resident set size at the same moment
  uss_mib   its private (unshared) memory then; unlike PSS it does not depend on what other
            processes on the machine map the same libraries
Then ends the program (SIGTERM, then SIGKILL) and exits 0; exits 1 when no such window maps
within the timeout or the program dies first.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

from Xlib import X, display as xdisplay


def window_title(d, w):
    for atom in (d.intern_atom("_NET_WM_NAME"), X.NONE):
        try:
            if atom == X.NONE:
                name = w.get_wm_name()
            else:
                prop = w.get_full_property(atom, d.intern_atom("UTF8_STRING"))
                name = prop.value.decode("utf-8", "replace") if prop else None
        except Exception:  # the window may be gone already
            name = None
        if isinstance(name, bytes):
            name = name.decode("latin-1")
        if name:
            return name
    return ""


def rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", default="")
    ap.add_argument("--settle", type=float, default=10.0)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no program given")
    wanted = re.compile(args.title) if args.title else None

    d = xdisplay.Display()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()

    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    mapped = None
    title = ""
    watched = set()
    try:
        deadline = start + args.timeout
        while mapped is None:
            if proc.poll() is not None:
                print(f"error program exited with {proc.returncode}", flush=True)
                return 1
            left = deadline - time.monotonic()
            if left <= 0:
                print("error no window mapped", flush=True)
                return 1
            if not d.pending_events():
                select.select([d.fileno()], [], [], min(left, 0.2))
                if not d.pending_events():
                    continue
            e = d.next_event()
            now = time.monotonic()
            w = None
            if e.type == X.MapNotify and e.event == root and not e.override:
                w = e.window
            elif e.type == X.PropertyNotify and e.window.id in watched:
                w = e.window
            if w is None:
                continue
            t = window_title(d, w)
            if wanted is None or wanted.search(t):
                mapped, title = now - start, t
            elif w.id not in watched:
                # The title may come after the map; watch it.
                watched.add(w.id)
                w.change_attributes(event_mask=X.PropertyChangeMask)
                d.sync()
        time.sleep(args.settle)
        if proc.poll() is not None:
            print(f"error program exited with {proc.returncode} after mapping", flush=True)
            return 1
        r = rollup(proc.pid)
        print(f"mapped_s {mapped:.3f}")
        print(f"title {title}")
        print(f"pss_mib {r.get('Pss', 0) / 1024:.1f}")
        print(f"rss_mib {r.get('Rss', 0) / 1024:.1f}")
        uss = r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
        print(f"uss_mib {uss / 1024:.1f}", flush=True)
        return 0
    finally:
        stop(proc)


if __name__ == "__main__":
    sys.exit(main())
