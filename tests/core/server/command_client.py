#!/usr/bin/env python3
"""A front-end stand-in that speaks the command socket's bytes.

Usage: command_client.py HOST PORT STEP...
  send:TEXT   send TEXT (\\n in TEXT is a line break); "greet:G" sends one byte
  pause:MS    wait MS milliseconds
  read:MS     print every frame that arrives within MS milliseconds
Each frame is printed as its JSON text on one line; a frame that does not
end in a line break and a zero byte is printed as BADFRAME.
"""
import socket
import sys
import time


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    conn = socket.create_connection((host, port), timeout=5)
    pending = b""
    for step in sys.argv[3:]:
        verb, _, arg = step.partition(":")
        if verb == "greet":
            conn.sendall(arg.encode("latin-1"))
        elif verb == "send":
            conn.sendall(arg.replace("\\n", "\n").encode())
        elif verb == "pause":
            time.sleep(int(arg) / 1000.0)
        elif verb == "read":
            deadline = time.monotonic() + int(arg) / 1000.0
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                conn.settimeout(left)
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    print("CLOSED")
                    break
                pending += chunk
                while b"\0" in pending:
                    frame, _, pending = pending.partition(b"\0")
                    if not frame.endswith(b"\n"):
                        print("BADFRAME")
                    print(frame.rstrip(b"\n").decode())
            sys.stdout.flush()
    if pending:
        print("BADFRAME")


if __name__ == "__main__":
    main()
