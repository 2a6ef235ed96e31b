"""A name server for the tests' private networks (cli_support.in_private_network):
UDP on a socket it is given, each name answered by the rule of its zone.

`zones` maps a name (lower case, without a final dot; a leading "www." is
looked through, so a name's "www." twin shares its rule) to one of:
- "healthy": A 127.0.0.1, and no IPv6 address (an empty answer);
- "dead": NXDOMAIN;
- "failing": SERVFAIL;
- "stall": no answer ever.
Any other name gets `default`. Healthy answers wait `delay` seconds. Every
query is logged to `log` as "name type" (A, AAAA or the number), one line
each, flushed as it comes."""

import heapq
import socket
import struct
import threading
import time

TYPES = {1: "A", 28: "AAAA"}


def _question(packet):
    """(name, type, end of the question) of a query."""
    labels = []
    i = 12
    while packet[i] != 0:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    qtype = struct.unpack(">H", packet[i + 1:i + 3])[0]
    return ".".join(labels).lower(), qtype, i + 5


def _reply(query, end, rcode, answers=()):
    qid, flags = struct.unpack(">HH", query[:4])
    out_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode  # an answer, recursion as asked, available
    header = struct.pack(">HHHHHH", qid, out_flags, 1, len(answers), 0, 0)
    records = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data
                       for rtype, data in answers)
    return header + query[12:end] + records


class NameServer:
    def __init__(self, sock, zones, *, default="dead", delay=0.0, log=None):
        self.sock = sock
        self.zones = zones
        self.default = default
        self.delay = delay
        self.log = open(log, "a") if log else None
        self.due = []  # (when, sequence, packet, address)
        self.wake = threading.Condition()
        self.sequence = 0
        threading.Thread(target=self._send_due, daemon=True).start()
        threading.Thread(target=self._serve, daemon=True).start()

    def rule(self, name):
        bare = name[4:] if name.startswith("www.") else name
        return self.zones.get(bare, self.default)

    def _serve(self):
        while True:
            packet, address = self.sock.recvfrom(4096)
            try:
                name, qtype, end = _question(packet)
            except (IndexError, struct.error):
                continue
            if self.log:
                self.log.write(f"{name} {TYPES.get(qtype, qtype)}\n")
                self.log.flush()
            rule = self.rule(name)
            if rule == "stall":
                continue
            if rule == "dead":
                self._send(_reply(packet, end, 3), address, 0)
            elif rule == "failing":
                self._send(_reply(packet, end, 2), address, 0)
            else:
                answers = [(1, socket.inet_aton("127.0.0.1"))] if qtype == 1 else []
                self._send(_reply(packet, end, 0, answers), address, self.delay)

    def _send(self, packet, address, delay):
        if delay <= 0:
            self.sock.sendto(packet, address)
            return
        with self.wake:
            self.sequence += 1
            heapq.heappush(self.due, (time.monotonic() + delay, self.sequence, packet, address))
            self.wake.notify()

    def _send_due(self):
        while True:
            with self.wake:
                while not self.due or self.due[0][0] > time.monotonic():
                    self.wake.wait(None if not self.due else self.due[0][0] - time.monotonic())
                _, _, packet, address = heapq.heappop(self.due)
            self.sock.sendto(packet, address)
