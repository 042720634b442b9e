"""A UDP echo server for the test host: every datagram goes back to its sender."""
import socket
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 7
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("0.0.0.0", port))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
