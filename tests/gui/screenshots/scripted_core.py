#!/usr/bin/env python3
"""The screenshot harness's helper on the command socket.
scripted_core.py KYVSIM: listens on a port of its own at the root's address
(where the core would), publishes it as the core does and, once the desktop program has connected, sends it each line
of its standard input as one notification record (a JSON object)."""
import json
import socket
import subprocess
import sys
import threading
import time

KEY = r"HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect"


def record(members):
    members.setdefault("phase", 1)
    members.setdefault("phaseStep", 0)
    members.setdefault("version", "5.6.19")
    return json.dumps(members).encode() + b"\n\0"


def keep_alive(client, lock):
    # The receive watchdog of the client must not fire while a shot is taken.
    while True:
        time.sleep(5)
        with lock:
            client.sendall(record({"code": 4, "cmd": 0}))


def serve(kyvsim):
    host = subprocess.run([kyvsim, "core", "address"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    listener = socket.socket()
    listener.bind((host, 0))
    listener.listen(1)
    subprocess.run([kyvsim, "reg", "set", KEY, "winCoreListPort", str(listener.getsockname()[1])], check=True,
                   stdout=subprocess.DEVNULL)
    client, _ = listener.accept()
    client.recv(1)
    lock = threading.Lock()
    threading.Thread(target=keep_alive, args=(client, lock), daemon=True).start()
    for line in sys.stdin:
        if line.strip():
            with lock:
                client.sendall(record(json.loads(line)))


if __name__ == "__main__":
    serve(sys.argv[1])
