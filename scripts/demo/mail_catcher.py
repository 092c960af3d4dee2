#!/usr/bin/python3
"""A local SMTP server for the demo: accepts every mail on a loopback port and saves it
as NNN.eml (the message as received) and NNN.html (its HTML body) in a folder, printing
one line per mail. Writes the port it listens on to --port-file once it accepts."""
import argparse
import email
import email.policy
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller


class Catcher:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            number = self.count
        base = os.path.join(self.folder, f"{number:03d}")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        part = msg.get_body(preferencelist=("html", "plain"))
        html = part.get_content() if part is not None else ""
        with open(base + ".html", "w", encoding="utf-8") as f:
            f.write('<!doctype html><meta charset="utf-8">\n' + html + "\n")
        to = ", ".join(envelope.rcpt_tos)
        print(f"mail {number:03d} to {to}: {msg['subject']} -> {base}.html", flush=True)
        return "250 OK"


def free_port():
    # The controller checks that it answers by connecting to the port it was given, so it
    # needs a real number rather than 0.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    os.makedirs(args.folder, exist_ok=True)

    port = args.port or free_port()
    controller = Controller(Catcher(args.folder), hostname="127.0.0.1", port=port)
    controller.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, args.port_file)

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
