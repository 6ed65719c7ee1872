#!/usr/bin/env python3
"""Floods of connections against the bridge (loopback only, bounded in count and time).

  flood_client.py idle PORT N ORIGIN PID
      opens N connections that send half a request line and nothing more (one
      the server closes is opened again), waits until the server (Linux
      process PID) has a thread for each or its thread count stops growing (at
      most 60 s), opens the N again (the threads are there now), counts the
      held connections the server has closed, times one trusted POST beside
      them (waiting up to 60 s for its reply) and counts the held connections
      the server had closed once its answer was in; prints "ramp_ms=<time
      until then> reopened=<count> open=<held> closed_before=<count>
      status=<code> ms=<time> closed=<count> held_ms=<time since the N were
      opened again> threads=<the server's threads then>" and closes them
  flood_client.py burst PORT N ORIGIN
      N trusted POSTs at once, each with a body of its own; prints
      "own=<replies with their own body> busy=<503> other=<anything else>
      ms=<time>" and the first few other outcomes
  flood_client.py trickle PORT LIMIT KIND
      sends a request (KIND http) or a TLS ClientHello record (KIND tls) one
      byte a second until the server closes the connection, at most LIMIT s;
      prints "closed_after=<seconds>" (or "closed_after=never")
"""
import selectors
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def post(port, origin, body, timeout=60):
    """The reply's status ("none" for no reply, "none-timeout" when none came
    within TIMEOUT seconds of waiting) and body."""
    s = connect(port)
    s.settimeout(timeout)
    timed_out = False
    reply = b""
    try:
        s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin.encode() +
                  b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        timed_out = True
    finally:
        s.close()
    head, _, rest = reply.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].split(b" ")[1].decode() if head.startswith(b"HTTP/") else "none"
    if timed_out:
        status += "-timeout"
    return status, rest


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def idle(port, n, origin, pid):
    def open_one():
        s = connect(port)
        s.sendall(b"POST / HT")
        return s

    def closed_by_server(s):
        s.setblocking(False)
        try:
            return s.recv(1) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def reopen_closed():
        # A connection the server closed (at its deadline) is opened again.
        count = 0
        for i, s in enumerate(held):
            if closed_by_server(s):
                s.close()
                held[i] = open_one()
                count += 1
        return count

    before = threads(pid)
    t0 = time.monotonic()
    held = [open_one() for _ in range(n)]
    # Until the server has a thread for each, or its count stops growing
    # (a busy machine starts threads slowly; the first ones reach their
    # deadline meanwhile and are opened again).
    reopened, best, best_at = 0, 0, time.monotonic()
    while time.monotonic() - t0 < 60:
        now = threads(pid)
        if now >= before + n:
            break
        if now > best:
            best, best_at = now, time.monotonic()
        elif time.monotonic() - best_at > 3:
            break
        reopened += reopen_closed()
        time.sleep(0.1)
    ramp = (time.monotonic() - t0) * 1000
    # The flood again, now that the server has its threads: it is taken in at
    # once, far from its request deadline (connections of a slow ramp may be
    # close to theirs).
    for s in held:
        s.close()
    held_since = time.monotonic()
    held = [open_one() for _ in range(n)]
    closed_before = sum(1 for s in held if closed_by_server(s))
    t1 = time.monotonic()
    status, body = post(port, origin, b"beside the idle ones")
    ms = (time.monotonic() - t1) * 1000
    if body != b"beside the idle ones":
        status += "-other-body"
    # A POST served behind the flood would get its turn only when a held
    # connection ended (at its deadline): the server closes that one before
    # it answers the POST, so it is found closed once the answer is in (or,
    # with a deadline far off, no answer comes while the client waits).
    closed = sum(1 for s in held if closed_by_server(s))
    held_ms = (time.monotonic() - held_since) * 1000
    server_threads = threads(pid)
    for s in held:
        s.close()
    print("ramp_ms=%.0f reopened=%d open=%d closed_before=%d status=%s ms=%.0f closed=%d held_ms=%.0f threads=%d" %
          (ramp, reopened, len(held), closed_before, status, ms, closed, held_ms, server_threads))


def burst(port, n, origin):
    sel = selectors.DefaultSelector()
    state = {}
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        body = ("reply-%d" % i).encode()
        req = (b"POST / HTTP/1.0\r\nOrigin: " + origin.encode() + b"\r\nContent-Length: " +
               str(len(body)).encode() + b"\r\n\r\n" + body)
        state[s] = {"out": req, "in": b"", "body": body}
        sel.register(s, selectors.EVENT_WRITE)
    own = busy = other = 0
    others = []
    t0 = time.monotonic()
    deadline = t0 + 120
    while state and time.monotonic() < deadline:
        for key, ev in sel.select(timeout=1):
            s = key.fileobj
            st = state[s]
            try:
                if ev & selectors.EVENT_WRITE:
                    sent = s.send(st["out"])
                    st["out"] = st["out"][sent:]
                    if not st["out"]:
                        sel.modify(s, selectors.EVENT_READ)
                    continue
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = None
            if chunk:
                st["in"] += chunk
                continue
            head, _, rest = st["in"].partition(b"\r\n\r\n")
            if head.startswith(b"HTTP/1.0 200") and rest == st["body"]:
                own += 1
            elif head.startswith(b"HTTP/1.0 503"):
                busy += 1
            else:
                other += 1
                others.append("%.1fs:%r" % (time.monotonic() - t0, st["in"][:40]))
            sel.unregister(s)
            s.close()
            del state[s]
    other += len(state)
    for s in state:
        s.close()
    print("own=%d busy=%d other=%d ms=%.0f" % (own, busy, other, (time.monotonic() - t0) * 1000))
    for o in others[:5]:
        print("  other: " + o)


def trickle(port, limit, kind):
    if kind == "tls":
        # A handshake record that announces 512 bytes, sent one byte at a time.
        data = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) * 2
    else:
        data = b"POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nX-Slow: " + b"x" * 200 + b"\r\n\r\n"
    s = connect(port)
    s.settimeout(1.0)
    t0 = time.monotonic()
    closed = None
    for i in range(limit):
        try:
            s.send(data[i % len(data):i % len(data) + 1])
        except OSError:
            closed = time.monotonic() - t0
            break
        try:
            if s.recv(4096) == b"":
                closed = time.monotonic() - t0
                break
        except socket.timeout:
            pass
        except OSError:
            closed = time.monotonic() - t0
            break
    s.close()
    print("closed_after=%s" % ("never" if closed is None else "%.1f" % closed))


def main():
    mode = sys.argv[1]
    if mode == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif mode == "burst":
        burst(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "trickle":
        trickle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
