#!/usr/bin/env python3
"""Holds idle TLS connections open to https://127.0.0.1:443 for a bounded time.

Usage: idle_clients.py COUNT SECONDS READY_FILE
Opens COUNT connections (loopback only), completes each TLS handshake and sends nothing. Writes
READY_FILE once all are open, then holds them for at most SECONDS (or until SIGTERM), and prints
how many the server still held at the end.
"""
import signal
import socket
import ssl
import sys
import time


def main():
    count, seconds, ready_file = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", 443), timeout=10)
        held.append(context.wrap_socket(raw, server_hostname="127.0.0.1"))
    with open(ready_file, "w") as f:
        f.write(str(len(held)))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    deadline = time.monotonic() + seconds
    while not stop and time.monotonic() < deadline:
        time.sleep(0.1)
    still_open = 0
    for conn in held:
        conn.setblocking(False)
        try:
            still_open += conn.recv(1) != b""  # data would be odd; b"" is the server's close
        except ssl.SSLWantReadError:
            still_open += 1  # nothing to read: still open
        except (ssl.SSLError, OSError):
            pass
        conn.close()
    print(f"idle connections held to the end: {still_open} of {len(held)}")


if __name__ == "__main__":
    main()
