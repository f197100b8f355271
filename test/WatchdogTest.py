"""The tests' watchdog: a command that outlives its limit has every thread's stack printed, then it and
the processes it started are killed; a command that ends in time keeps its own status."""
import os
import subprocess
import sys
import unittest

WATCHDOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'watchdog.py')


class WatchdogTest(unittest.TestCase):
    def test_a_hung_command_and_its_child_are_shown_and_killed(self):
        # A parent waiting on a child that sleeps: both must be shown, both must go.
        script = ('import subprocess, sys; child = subprocess.Popen([sys.executable, "-c", '
                  '"import time; time.sleep(120)"]); print(child.pid, flush=True); child.wait()')
        result = subprocess.run([sys.executable, WATCHDOG, '2', sys.executable, '-c', script],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 124, result.stderr)
        self.assertIn('still runs after 2 s: the stacks of its 2 processes follow', result.stderr)
        self.assertEqual(result.stderr.count('=== watchdog: every thread of process'), 2, result.stderr)
        self.assertRegex(result.stderr, r'#0 ')
        child = int(result.stdout.split()[0])
        # The watchdog returns only once the kernel has ended the child (a zombie has ended).
        try:
            with open('/proc/%d/stat' % child) as f:
                state = f.read().split(') ')[1][0]
        except OSError:
            state = 'gone'
        self.assertIn(state, ('gone', 'Z', 'X'))

    def test_a_command_in_time_keeps_its_status(self):
        for code, expected in ((0, 0), (3, 3)):
            result = subprocess.run([sys.executable, WATCHDOG, '60', sys.executable, '-c',
                                     'import sys; sys.exit(%d)' % code], timeout=120)
            self.assertEqual(result.returncode, expected)
        result = subprocess.run([sys.executable, WATCHDOG, '60', sys.executable, '-c',
                                 'import os, signal; os.kill(os.getpid(), signal.SIGTERM)'], timeout=120)
        self.assertEqual(result.returncode, 128 + 15)


if __name__ == '__main__':
    unittest.main()
