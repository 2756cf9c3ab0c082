# SPDX-License-Identifier: MIT
"""A small reverse proxy for the simulated Internet host: one HTTP request per
connection, passed to the upstream service with the client's address added to
X-Forwarded-For as a proxy does (to the last such header, else in a new one),
and the service's answer passed back until the service closes.

    forwarding_proxy.py LISTEN_ADDRESS LISTEN_PORT UPSTREAM_ADDRESS UPSTREAM_PORT [--with-port]

--with-port adds "ADDRESS:PORT" instead of the bare address, as a badly set up
proxy does; the service must refuse such a header rather than guess.
"""

import socket
import socketserver
import sys

MAX_HEAD = 16384
MAX_BODY = 65536
TIMEOUT = 15


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(TIMEOUT)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = client.recv(4096)
                if not chunk:
                    return
                data += chunk
                if len(data) > MAX_HEAD:
                    return
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            request_line, headers = lines[0], lines[1:]
            length = 0
            for header in headers:
                name, _, value = header.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length > MAX_BODY:
                return
            while len(body) < length:
                chunk = client.recv(4096)
                if not chunk:
                    return
                body += chunk
        except (OSError, ValueError):
            return

        peer_address, peer_port = self.client_address[0], self.client_address[1]
        entry = f"{peer_address}:{peer_port}" if self.server.with_port else peer_address
        kept = []
        last_forwarded = None
        for header in headers:
            name = header.partition(b":")[0].strip().lower()
            if name in (b"connection", b"keep-alive", b"proxy-connection"):
                continue
            if name == b"x-forwarded-for":
                last_forwarded = len(kept)
            kept.append(header)
        if last_forwarded is None:
            kept.append(b"X-Forwarded-For: " + entry.encode())
        else:
            kept[last_forwarded] += b", " + entry.encode()
        kept.append(b"Connection: close")
        upstream_request = b"\r\n".join([request_line] + kept) + b"\r\n\r\n" + body[:length]

        try:
            with socket.create_connection(self.server.upstream, timeout=TIMEOUT) as upstream:
                upstream.sendall(upstream_request)
                while True:
                    chunk = upstream.recv(65536)
                    if not chunk:
                        break
                    client.sendall(chunk)
        except OSError:
            try:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    if len(sys.argv) not in (5, 6) or (len(sys.argv) == 6 and sys.argv[5] != "--with-port"):
        sys.exit(__doc__)
    server = Server((sys.argv[1], int(sys.argv[2])), Handler)
    server.upstream = (sys.argv[3], int(sys.argv[4]))
    server.with_port = len(sys.argv) == 6
    server.serve_forever()


if __name__ == "__main__":
    main()
