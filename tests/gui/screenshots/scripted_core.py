#!/usr/bin/env python3
"""The screenshot harness's helpers on the command socket.
scripted_core.py KYVSIM: listens on a port of its own, publishes it as the
core does and reports Connecting to the desktop program that connects.
scripted_core.py KYVSIM --pause: sends the running core a stop command."""
import json
import socket
import subprocess
import sys
import time

KEY = r"HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect"


def record(**members):
    members.setdefault("phase", 1)
    members.setdefault("phaseStep", 0)
    members.setdefault("version", "5.6.19")
    return json.dumps(members).encode() + b"\n\0"


def serve(kyvsim):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    subprocess.run([kyvsim, "reg", "set", KEY, "winCoreListPort", str(listener.getsockname()[1])], check=True,
                   stdout=subprocess.DEVNULL)
    client, _ = listener.accept()
    client.recv(1)
    client.sendall(record(code=0, state=1))
    while True:
        # The receive watchdog of the client must not fire while the shot is taken.
        time.sleep(5)
        client.sendall(record(code=4, cmd=0))


def pause(kyvsim):
    port = subprocess.run([kyvsim, "reg", "get", KEY, "winCoreListPort"], check=True, capture_output=True,
                          text=True).stdout.split()[-1]
    with socket.create_connection(("127.0.0.1", int(port))) as core:
        core.sendall(b"\xb8" + json.dumps({"cmd": 2, "state": -1}).encode() + b"\n")
        time.sleep(1)


if __name__ == "__main__":
    if sys.argv[2:] == ["--pause"]:
        pause(sys.argv[1])
    else:
        serve(sys.argv[1])
