#!/usr/bin/env python3
"""A raw WebSocket client for the panel's terminal (standard library only).

    wsterm.py URL [--cookie C] [--origin O] [--insecure] SCRIPT

URL is https://host:port/api/shell (or http://). SCRIPT is a JSON list of steps:
  ["send", "text"|"binary", DATA]   a frame from the client (masked, as a browser sends it)
  ["send-big", "text"|"binary", N]  a frame of N bytes "x"
  ["expect", REGEX, SECONDS]        wait until the terminal output so far matches
  ["expect-close", CODE, SECONDS]   wait for the server's close frame with that status
  ["close"]                         send a close frame (1000) and drop the connection
  ["sleep", SECONDS]
Prints "status N" when the upgrade is refused (and exits 0), otherwise the output read, and
"closed N" for a close frame. Exits 1 with a message when a step is not met.
"""
import base64, json, os, re, socket, ssl, struct, sys, time
from urllib.parse import urlparse


def die(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def main():
    args = sys.argv[1:]
    opts = {"--cookie": None, "--origin": None}
    insecure = False
    rest = []
    i = 0
    while i < len(args):
        if args[i] in opts:
            opts[args[i]] = args[i + 1]
            i += 2
        elif args[i] == "--insecure":
            insecure = True
            i += 1
        else:
            rest.append(args[i])
            i += 1
    url, script = urlparse(rest[0]), json.loads(rest[1])
    port = url.port or (443 if url.scheme == "https" else 80)
    sock = socket.create_connection((url.hostname, port), timeout=20)
    if url.scheme == "https":
        ctx = ssl.create_default_context()
        if insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock, server_hostname=url.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    hdr = [f"GET {url.path} HTTP/1.1", f"Host: {url.netloc}", "Upgrade: websocket",
           "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if opts["--cookie"]:
        hdr.append("Cookie: " + opts["--cookie"])
    if opts["--origin"]:
        hdr.append("Origin: " + opts["--origin"])
    sock.sendall(("\r\n".join(hdr) + "\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            die("connection closed during the handshake")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ")[1])
    if status != 101:
        print(f"status {status}")
        return

    out = bytearray()
    closed = [None]

    def frame():
        nonlocal buf
        while True:
            if len(buf) >= 2:
                b1, b2 = buf[0], buf[1]
                n, off = b2 & 0x7F, 2
                if n == 126 and len(buf) >= 4:
                    n, off = struct.unpack(">H", buf[2:4])[0], 4
                elif n == 127 and len(buf) >= 10:
                    n, off = struct.unpack(">Q", buf[2:10])[0], 10
                if n < 126 or off > 2:
                    if len(buf) >= off + n:
                        payload, buf = buf[off:off + n], buf[off + n:]
                        return b1 & 0x0F, payload
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk

    def send(op, data):
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            h = struct.pack(">BB", 0x80 | op, 0x80 | n)
        elif n < 65536:
            h = struct.pack(">BBH", 0x80 | op, 0x80 | 126, n)
        else:
            h = struct.pack(">BBQ", 0x80 | op, 0x80 | 127, n)
        sock.sendall(h + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def pump(deadline):
        sock.settimeout(max(0.05, deadline - time.time()))
        try:
            op, payload = frame()
        except (socket.timeout, TimeoutError):
            return
        if op is None:
            closed[0] = closed[0] or -1
        elif op == 8:
            closed[0] = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
        elif op == 9:
            send(10, payload)
        elif op in (1, 2, 0):
            out.extend(payload)
            sys.stdout.write(payload.decode("utf-8", "replace"))
            sys.stdout.flush()

    for st in script:
        if st[0] == "send":
            data = st[2].encode() if isinstance(st[2], str) else bytes(st[2])
            send(1 if st[1] == "text" else 2, data)
        elif st[0] == "send-big":
            try:
                send(1 if st[1] == "text" else 2, b"x" * st[2])
            except OSError:
                pass  # the server may close before it has read it all
        elif st[0] == "expect":
            deadline = time.time() + st[2]
            while not re.search(st[1], out.decode("utf-8", "replace")):
                if closed[0] is not None or time.time() > deadline:
                    die(f"\nexpected /{st[1]}/ in the output")
                pump(deadline)
        elif st[0] == "expect-close":
            deadline = time.time() + st[2]
            while closed[0] is None and time.time() < deadline:
                pump(deadline)
            print(f"\nclosed {closed[0]}")
            if closed[0] != st[1]:
                die(f"expected close {st[1]}, got {closed[0]}")
        elif st[0] == "close":
            send(8, struct.pack(">H", 1000))
            sock.close()
            return
        elif st[0] == "sleep":
            time.sleep(st[1])


main()
