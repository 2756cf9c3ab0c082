#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A UPnP gateway that misbehaves, for the tests; run in the home router's namespace.

    hostile_igd.py MODE LAN_ADDRESS LOG

Answers SSDP searches on LAN_ADDRESS with a description at http://LAN_ADDRESS:5000/rootDesc.xml
and serves it, and its control URL, on port 5000. MODE:
  drip            the description's body comes one byte every 2 s
  control-elsewhere  the description names its control URL on 127.0.0.1 (the asker's own loopback)
  location-elsewhere the search answer's LOCATION is on 127.0.0.1
  permanent-only  a working gateway that refuses any lease but 0 with error 725
Every request is written to LOG, one line each.
"""
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE, LAN, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
PORT = 5000
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
mappings = {}
lock = threading.Lock()


def log(text):
    with lock, open(LOG, "a") as f:
        f.write(text + "\n")


def description():
    control = "http://127.0.0.1:%d/ctl" % PORT if MODE == "control-elsewhere" else "/ctl"
    return ("""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>hostile</friendlyName><deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>
<serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>%s</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>
""" % (SERVICE, control)).encode()


def soap(action, values):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
            % (action, SERVICE, body, action)).encode()


def fault(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>error</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>'
            % code).encode()


def arg(body, name):
    start = body.find("<%s>" % name)
    end = body.find("</%s>" % name)
    return body[start + len(name) + 2:end] if start >= 0 and end > start else ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        log("GET %s" % self.path)
        body = description()
        if MODE != "drip":
            return self.send(200, body)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(2)
        except OSError:
            log("GET closed by the client")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode(errors="replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        log("POST %s %s lease=%s" % (self.path, action, arg(body, "NewLeaseDuration")))
        port = arg(body, "NewExternalPort")
        if action == "GetExternalIPAddress":
            return self.send(200, soap(action, {"NewExternalIPAddress": "203.0.113.5"}))
        if action == "GetSpecificPortMappingEntry":
            if port not in mappings:
                return self.send(500, fault(714))
            client, description = mappings[port]
            return self.send(200, soap(action, {"NewInternalPort": port, "NewInternalClient": client,
                                                "NewEnabled": "1", "NewPortMappingDescription": description,
                                                "NewLeaseDuration": "0"}))
        if action == "AddPortMapping":
            if arg(body, "NewLeaseDuration") not in ("", "0"):
                return self.send(500, fault(725))
            mappings[port] = (arg(body, "NewInternalClient"), arg(body, "NewPortMappingDescription"))
            return self.send(200, soap(action, {}))
        if action == "DeletePortMapping":
            if mappings.pop(port, None) is None:
                return self.send(500, fault(714))
            return self.send(200, soap(action, {}))
        return self.send(500, fault(401))


def ssdp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(LAN)))
    host = "127.0.0.1" if MODE == "location-elsewhere" else LAN
    while True:
        data, peer = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        st = "upnp:rootdevice"
        for line in data.decode(errors="replace").split("\r\n"):
            if line.lower().startswith("st:"):
                st = line[3:].strip()
        log("SEARCH from %s for %s" % (peer[0], st))
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                  "USN: uuid:00000000-0000-0000-0000-000000000001::%s\r\nEXT:\r\nSERVER: hostile/1.0 UPnP/1.1\r\n"
                  "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (st, st, host, PORT))
        sock.sendto(answer.encode(), peer)


server = ThreadingHTTPServer((LAN, PORT), Handler)
server.daemon_threads = True
threading.Thread(target=ssdp, daemon=True).start()
server.serve_forever()
