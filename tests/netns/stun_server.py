#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A small STUN server (RFC 5389 binding, RFC 5780 CHANGE-REQUEST) for the simulated network.

    stun_server.py PRIMARY_ADDRESS SECOND_ADDRESS [PORT]

Listens on both addresses, each on PORT (3478) and PORT+1, and answers a binding request
with the address and port it came from (MAPPED-ADDRESS and XOR-MAPPED-ADDRESS). A request
whose CHANGE-REQUEST asks for another address or port is answered from that socket, as a
router daemon's NAT-type check expects; that is why the server needs a second address.
"""
import select
import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
XOR_MAPPED_ADDRESS = 0x0020
OTHER_ADDRESS = 0x802C
CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def parse_request(data):
    """(transaction id, change flags) of a binding request, or None."""
    if len(data) < 20:
        return None
    kind, length, cookie = struct.unpack("!HHI", data[:8])
    if kind != BINDING_REQUEST or 20 + length > len(data):
        return None
    transaction = data[8:20]
    flags = 0
    offset = 20
    while offset + 4 <= 20 + length:
        attr, size = struct.unpack("!HH", data[offset:offset + 4])
        value = data[offset + 4:offset + 4 + size]
        if attr == CHANGE_REQUEST and len(value) >= 4:
            flags = struct.unpack("!I", value[:4])[0]
        offset += 4 + ((size + 3) & ~3)
    return transaction, flags


def address_attr(kind, host, port, transaction=None):
    packed_host = socket.inet_aton(host)
    if kind == XOR_MAPPED_ADDRESS:
        port ^= MAGIC >> 16
        packed_host = bytes(a ^ b for a, b in zip(packed_host, struct.pack("!I", MAGIC)))
    return struct.pack("!HHBBH", kind, 8, 0, 1, port) + packed_host


def response(transaction, peer, source, other):
    attrs = (address_attr(MAPPED_ADDRESS, *peer) + address_attr(XOR_MAPPED_ADDRESS, *peer)
             + address_attr(SOURCE_ADDRESS, *source) + address_attr(CHANGED_ADDRESS, *other)
             + address_attr(OTHER_ADDRESS, *other))
    return struct.pack("!HHI", BINDING_RESPONSE, len(attrs), MAGIC) + transaction + attrs


def main():
    primary, second = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 3478
    hosts = (primary, second)
    ports = (port, port + 1)
    sockets = {}
    for h in range(2):
        for p in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((hosts[h], ports[p]))
            sockets[(h, p)] = s
    by_fd = {s.fileno(): key for key, s in sockets.items()}
    while True:
        readable, _, _ = select.select(list(sockets.values()), [], [])
        for s in readable:
            h, p = by_fd[s.fileno()]
            data, peer = s.recvfrom(2048)
            parsed = parse_request(data)
            if parsed is None:
                continue
            transaction, flags = parsed
            rh = h ^ 1 if flags & CHANGE_IP else h
            rp = p ^ 1 if flags & CHANGE_PORT else p
            out = sockets[(rh, rp)]
            other = (hosts[h ^ 1], ports[p ^ 1])
            out.sendto(response(transaction, peer, (hosts[rh], ports[rp]), other), peer)


if __name__ == "__main__":
    main()
