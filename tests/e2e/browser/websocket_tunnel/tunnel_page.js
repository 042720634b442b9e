// Test page: opens the Ethernet tunnel the way a browser VM does, sends a DHCP DISCOVER built
// here and gathers what comes back. The test calls openTunnel() and checks the result.

function checksum(bytes) {
  let sum = 0;
  for (let i = 0; i < bytes.length; i += 2) sum += (bytes[i] << 8) | (bytes[i + 1] || 0);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >>> 16);
  return ~sum & 0xffff;
}

function put16(bytes, at, value) {
  bytes[at] = value >>> 8;
  bytes[at + 1] = value & 0xff;
}

// A broadcast DHCP DISCOVER (RFC 2131) from `mac`, in an Ethernet frame.
function dhcpDiscover(mac, xid) {
  const bootp = new Uint8Array(244);
  bootp.set([1, 1, 6, 0]);  // BOOTREQUEST, Ethernet, 6-byte addresses, no hops
  bootp.set([(xid >>> 24) & 0xff, (xid >>> 16) & 0xff, (xid >>> 8) & 0xff, xid & 0xff], 4);
  put16(bootp, 10, 0x8000);  // broadcast flag: we have no address to be answered at
  bootp.set(mac, 28);
  bootp.set([99, 130, 83, 99], 236);  // magic cookie
  bootp.set([53, 1, 1, 255], 240);  // message type DISCOVER, end
  const payload = bootp;

  const udp = new Uint8Array(8 + payload.length);
  put16(udp, 0, 68);
  put16(udp, 2, 67);
  put16(udp, 4, udp.length);
  udp.set(payload, 8);
  const pseudo = new Uint8Array(12 + udp.length);
  pseudo.set([0, 0, 0, 0, 255, 255, 255, 255, 0, 17], 0);
  put16(pseudo, 10, udp.length);
  pseudo.set(udp, 12);
  put16(udp, 6, checksum(pseudo) || 0xffff);

  const ip = new Uint8Array(20 + udp.length);
  ip.set([0x45, 0]);
  put16(ip, 2, ip.length);
  put16(ip, 4, 1);
  ip.set([64, 17], 8);  // TTL, UDP
  ip.set([0, 0, 0, 0, 255, 255, 255, 255], 12);
  put16(ip, 10, checksum(ip.subarray(0, 20)));
  ip.set(udp, 20);

  const frame = new Uint8Array(14 + ip.length);
  frame.set([255, 255, 255, 255, 255, 255], 0);
  frame.set(mac, 6);
  put16(frame, 12, 0x0800);
  frame.set(ip, 14);
  return frame;
}

function toBase64(bytes) {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

// Opens url offering `protocol`, sends the DISCOVER once open and waits (at most waitMs) for the
// first frame back. Gives what happened: whether it opened, the subprotocol chosen, the close
// code, and every frame received (base64).
async function openTunnel(url, protocol, waitMs) {
  const mac = [0x52, 0x54, 0x00, 0xaa, 0x00, 0x09];
  const result = { opened: false, protocol: null, error: false, closeCode: null, frames: [], sent: "" };
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, waitMs);
    let ws;
    try {
      ws = new WebSocket(url, [protocol]);
    } catch (e) {
      result.error = String(e);
      clearTimeout(timer);
      resolve();
      return;
    }
    ws.binaryType = "arraybuffer";
    ws.onopen = () => {
      result.opened = true;
      result.protocol = ws.protocol;
      const discover = dhcpDiscover(mac, 0x7a3c0001);
      result.sent = toBase64(discover);
      ws.send(discover);
    };
    ws.onmessage = (event) => {
      result.frames.push(toBase64(new Uint8Array(event.data)));
      clearTimeout(timer);
      ws.close(1000, "test done");
      resolve();
    };
    ws.onerror = () => { result.error = true; };
    ws.onclose = (event) => {
      result.closeCode = event.code;
      clearTimeout(timer);
      resolve();
    };
  });
  return result;
}
