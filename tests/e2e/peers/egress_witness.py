"""Listeners that note every visitor: TCP and UDP on each address given, at one port, and every
ICMP echo request the namespace receives. Each arrival is a line "tcp|udp|icmp ADDRESS SOURCE"
in the events file (the address reached, the sender), written at once; prints "ready" once
everything listens. A TCP visitor gets "witness ADDRESS\\n" and the connection closes; a UDP
datagram is answered with "witness ADDRESS".

Usage: egress_witness.py EVENTS_FILE PORT ADDRESS...   (runs until it is killed)
"""
import socket
import sys
import threading

ICMP_ECHO_REQUEST = 8


def main():
    events_path, port, addresses = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    events = open(events_path, "a", buffering=1)
    lock = threading.Lock()

    def note(kind, address, source):
        with lock:
            events.write(f"{kind} {address} {source}\n")

    def serve_tcp(listener, address):
        while True:
            conn, peer = listener.accept()
            note("tcp", address, peer[0])
            with conn:
                try:
                    conn.sendall(f"witness {address}\n".encode())
                except OSError:
                    pass

    def serve_udp(sock, address):
        while True:
            _, peer = sock.recvfrom(65535)
            note("udp", address, peer[0])
            sock.sendto(f"witness {address}".encode(), peer)

    def watch_icmp(sock):
        while True:
            packet = sock.recv(65535)
            header = (packet[0] & 0x0F) * 4
            if len(packet) > header and packet[header] == ICMP_ECHO_REQUEST:
                note("icmp", socket.inet_ntoa(packet[16:20]), socket.inet_ntoa(packet[12:16]))

    threads = []
    for address in addresses:
        listener = socket.create_server((address, port))
        datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        datagrams.bind((address, port))
        threads += [threading.Thread(target=serve_tcp, args=(listener, address), daemon=True),
                    threading.Thread(target=serve_udp, args=(datagrams, address), daemon=True)]
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    threads.append(threading.Thread(target=watch_icmp, args=(icmp,), daemon=True))
    for t in threads:
        t.start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
