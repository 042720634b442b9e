"""Tries, all at once, to reach each destination given, from the namespace it runs in (the test
guest), and prints one JSON object: for each probe, what came back ("witness ADDRESS" from
egress_witness.py, "reply" for a ping) or how it failed.

  tcp:ADDRESS:PORT   connect, read the greeting
  udp:ADDRESS:PORT   send a datagram (up to ATTEMPTS times), read the answer
  icmp:ADDRESS       one ping

Usage: egress_probe.py TIMEOUT PROBE...   (TIMEOUT in seconds, for each attempt)
"""
import json
import socket
import subprocess
import sys
import threading

ATTEMPTS = 2


def tcp(address, port, timeout):
    with socket.create_connection((address, int(port)), timeout=timeout) as s:
        return s.recv(100).decode().strip()


def udp(address, port, timeout):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        for _ in range(ATTEMPTS):
            s.sendto(b"probe", (address, int(port)))
            try:
                return s.recv(100).decode()
            except TimeoutError:
                continue
    raise TimeoutError("no answer")


def icmp(address, timeout):
    done = subprocess.run(["ping", "-n", "-c", "1", "-W", str(int(timeout)), address],
                          capture_output=True, text=True, timeout=timeout + 10)
    return "reply" if done.returncode == 0 else "no reply"


def main():
    timeout, probes = float(sys.argv[1]), sys.argv[2:]
    results = {}

    def run(probe):
        kind, *where = probe.split(":")
        try:
            results[probe] = {"tcp": tcp, "udp": udp, "icmp": icmp}[kind](*where, timeout)
        except OSError as e:
            results[probe] = "failed: %s" % (e.strerror or e.__class__.__name__)

    threads = [threading.Thread(target=run, args=(p,)) for p in probes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    main()
