#!/bin/sh
# udhcpc's event script: configures the lease and reports what the server sent.
case "$1" in
  bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    [ -n "$router" ] && ip route replace default via "$router" dev "$interface"
    echo "lease ip=$ip subnet=$subnet router=$router dns=$dns mtu=$mtu lease=$lease serverid=$serverid"
    ;;
esac
exit 0
