"""Programs the end-to-end tests run inside their namespaces: the test host's TCP servers and a
UDP echo, a TCP client for the guest, the egress probe and its witness, a faulty wire between two
namespaces, and the DHCP client's event script. Each runs as a script; the tests also import
tcp_servers for its port numbers."""
