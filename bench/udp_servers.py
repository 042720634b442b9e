"""UDP servers for benchmarks on the test host.

  discard PORT   counts datagrams and bytes; a datagram "report" is answered with "COUNT BYTES"
                 and resets the counters
  blast PORT     a datagram "N SIZE RATE" is answered with N datagrams of SIZE bytes, paced at
                 RATE datagrams a second (so the sender does not starve the gateway of CPU)
"""
import socket
import sys
import time

kind, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
s.bind(("0.0.0.0", port))
print("ready", flush=True)
count = size = 0
while True:
    data, peer = s.recvfrom(65535)
    if kind == "discard":
        if data == b"report":
            s.sendto(f"{count} {size}".encode(), peer)
            count = size = 0
        else:
            count += 1
            size += len(data)
    else:
        n, length, rate = map(int, data.split())
        payload = b"x" * length
        start = time.perf_counter()
        burst = 50
        for i in range(0, min(n, 10_000_000), burst):
            for _ in range(burst):
                s.sendto(payload, peer)
            ahead = (i + burst) / rate - (time.perf_counter() - start)
            if ahead > 0:
                time.sleep(ahead)
