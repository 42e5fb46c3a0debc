#!/usr/bin/python3
# logind's stand-in: python3-dbusmock's logind template on the system bus that
# DBUS_SYSTEM_BUS_ADDRESS names. It ends when its standard input closes, so it never outlives
# the test that started it.
import subprocess
import sys

mock = subprocess.Popen(
    [sys.executable, "-m", "dbusmock", "--system", "--template", "logind"],
    stdin=subprocess.DEVNULL,
    stdout=subprocess.DEVNULL,
)
try:
    while sys.stdin.buffer.read(4096):
        pass
finally:
    mock.terminate()
    try:
        mock.wait(5)
    except subprocess.TimeoutExpired:
        mock.kill()
        mock.wait()
