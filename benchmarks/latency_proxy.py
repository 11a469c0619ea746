#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that delays every chunk by a fixed time each way,
as a slow link between a workstation and its server would, and counts the
round trips of each connection.

    latency_proxy.py TARGET_PORT DELAY_MS LOG

Prints the port it listens on, then runs until killed. Each chunk is
forwarded at its arrival time plus the delay: chunks in flight overlap, as
on a link, instead of queuing behind one another's sleeps. A round trip is
a reply (server to client) after a request (client to server); when a
connection ends, a line "round_trips N" is appended to LOG.
"""
import heapq
import itertools
import selectors
import socket
import sys
import time


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setblocking(False)


class Connection:
    def __init__(self, client, server):
        self.client = client
        self.server = server
        self.round_trips = 0
        self.requested = False  # client data since the last reply
        self.open = True


def main():
    target_port, delay, log = int(sys.argv[1]), float(sys.argv[2]) / 1000, sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.setblocking(False)
    print(listener.getsockname()[1], flush=True)

    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    due = []  # (time, sequence, connection, destination socket, bytes or None for end)
    sequence = itertools.count()

    def finish(conn):
        if not conn.open:
            return
        conn.open = False
        for sock in (conn.client, conn.server):
            try:
                selector.unregister(sock)
            except (KeyError, ValueError):
                pass
            sock.close()
        with open(log, "a") as out:
            out.write(f"round_trips {conn.round_trips}\n")

    while True:
        timeout = None
        if due:
            timeout = max(0.0, due[0][0] - time.monotonic())
        for key, _ in selector.select(timeout):
            if key.data is None:
                client, _ = listener.accept()
                server = socket.create_connection(("127.0.0.1", target_port))
                nodelay(client)
                nodelay(server)
                conn = Connection(client, server)
                selector.register(client, selectors.EVENT_READ, (conn, server, True))
                selector.register(server, selectors.EVENT_READ, (conn, client, False))
                continue
            conn, destination, from_client = key.data
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if from_client and data:
                conn.requested = True
            elif not from_client and data and conn.requested:
                conn.round_trips += 1
                conn.requested = False
            if not data:
                selector.unregister(key.fileobj)
            heapq.heappush(due, (time.monotonic() + delay, next(sequence), conn, destination,
                                 data or None))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, conn, destination, data = heapq.heappop(due)
            if not conn.open:
                continue
            if data is None:
                finish(conn)
                continue
            try:
                destination.setblocking(True)
                destination.sendall(data)
                destination.setblocking(False)
            except OSError:
                finish(conn)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
