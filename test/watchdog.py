#!/usr/bin/env python3
"""Runs one test command under a time limit. Should it outlive the limit, the stack of every thread of
the command and of each process it started is printed (through gdb) before all of them are killed,
so that a hang explains itself in the test's log instead of ending as a bare time-out.

    watchdog.py SECONDS COMMAND [ARGUMENT...]

Exits with the command's status (128 plus the signal for a signal), or 124 after a kill.
"""
import os
import signal
import subprocess
import sys
import time

MOST_PROCESSES = 12


def descendants(root):
    """The process and every process below it, parents first."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the parent's id is the second field after it.
        fields = stat[stat.rfind(')') + 2:].split()
        if len(fields) > 1:
            children.setdefault(int(fields[1]), []).append(int(entry))
    order = [root]
    i = 0
    while i < len(order):
        order.extend(children.get(order[i], []))
        i += 1
    return order


def command_line(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().replace(b'\0', b' ').decode(errors='replace').strip()[:300]
    except OSError:
        return '(gone)'


def alive(pid):
    """Whether the process still runs: a zombie has ended and waits only for its parent."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(')') + 2:][:1] != 'Z'


def kill_all(root):
    """Kills the process and everything below it, and waits until the kernel has ended each one: a
    killed process goes on existing for a moment while it is torn down."""
    pids = descendants(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        os.killpg(root, signal.SIGKILL)
    except OSError:
        pass
    deadline = time.monotonic() + 30
    while any(alive(pid) for pid in pids[1:]) and time.monotonic() < deadline:
        time.sleep(0.05)


def print_stacks(pids):
    # gdb must not inherit a preloaded sanitizer runtime meant for the test's interpreter.
    environment = {k: v for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'ASAN_OPTIONS')}
    for pid in pids[:MOST_PROCESSES]:
        print('=== watchdog: every thread of process %d: %s ===' % (pid, command_line(pid)),
              file=sys.stderr, flush=True)
        try:
            subprocess.run(['gdb', '-batch', '-nx', '-q', '-p', str(pid), '-ex', 'set pagination off',
                            '-ex', 'thread apply all bt'],
                           stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr,
                           env=environment, timeout=120)
        except FileNotFoundError:
            print('watchdog: gdb is not installed, so no stacks', file=sys.stderr, flush=True)
            return
        except subprocess.TimeoutExpired:
            print('watchdog: gdb took over 120 s on process %d' % pid, file=sys.stderr, flush=True)
    if len(pids) > MOST_PROCESSES:
        print('watchdog: %d more processes left out' % (len(pids) - MOST_PROCESSES), file=sys.stderr)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    seconds = float(sys.argv[1])
    command = sys.argv[2:]
    process = subprocess.Popen(command, start_new_session=True)

    def forward(number, frame):
        try:
            os.killpg(process.pid, number)
        except OSError:
            pass
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)

    try:
        status = process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        pids = descendants(process.pid)
        print('\nwatchdog: %s still runs after %g s: the stacks of its %d processes follow, then all are killed'
              % (command[0], seconds, len(pids)), file=sys.stderr, flush=True)
        print_stacks(pids)
        kill_all(process.pid)
        process.wait()
        return 124
    return status if status >= 0 else 128 - status


if __name__ == '__main__':
    sys.exit(main())
