#!/usr/bin/env python3
"""Opens the gateway's /v1/ethernet as a page of ORIGIN would, without a browser, and prints the
answer: "101 Switching Protocols" when the session admits that origin, "401 Unauthorized" when
it does not (or when the token is unknown, expired or revoked: the gateway does not say which).

Usage: ws_origin_check.py PROTOCOL ORIGIN [HOST:PORT]
  PROTOCOL   the session's "protocol" member: tamrinet.<token>
  ORIGIN     the Origin header, exactly as a browser sends it (http://localhost:3000); "" for none
  HOST:PORT  the gateway, 127.0.0.1:8086 by default

A 101 takes the VM slot until this program exits and closes the connection. Exit status 0 for
101, 1 for any other answer (or none).
"""
import base64
import os
import socket
import sys

if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) < 3:
    sys.exit(__doc__)
protocol, origin = sys.argv[1], sys.argv[2]
host, port = (sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1:8086").rsplit(":", 1)
request = (f"GET /v1/ethernet HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\n"
           f"Sec-WebSocket-Protocol: {protocol}\r\n" + (f"Origin: {origin}\r\n" if origin else "")
           + "\r\n")
with socket.create_connection((host, int(port)), timeout=10) as s:
    s.sendall(request.encode())
    answer = b""
    while b"\r\n\r\n" not in answer and (chunk := s.recv(4096)):
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    length = next((int(v) for k, _, v in (l.partition(":") for l in lines[1:])
                   if k.strip().lower() == "content-length"), 0)
    while len(body) < length and (chunk := s.recv(4096)):
        body += chunk
    print(" ".join(filter(None, [lines[0], body.decode(errors="replace").strip()])))
sys.exit(0 if lines[0].split(" ")[1:2] == ["101"] else 1)
