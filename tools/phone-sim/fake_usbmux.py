#!/usr/bin/env python3
"""A stand-in for the iPhone USB multiplexer (usbmuxd / Apple Mobile Device
Service) with one attached device whose app port leads to a phone simulator.

It speaks the multiplexer's protocol: 16-byte little-endian headers (length,
version 1, type 8, tag) around XML property lists. ListDevices lists the one
device; Connect to that device and its phone port answers Result 0 and from
then on carries raw bytes between the client and the simulator. Standard
library only.

    fake_usbmux.py --listen unix:/tmp/x/usbmuxd --phone 127.0.0.1:40817
    fake_usbmux.py --listen tcp:127.0.0.1:0 --phone 10.99.0.2:41820

Once listening it prints one line, "ready <unix:PATH | tcp:HOST:PORT>", on
stdout (and writes it to --ready-file when given).
"""

import argparse
import os
import plistlib
import socket
import socketserver
import struct
import sys
import threading

HEADER = struct.Struct("<IIII")
MAX_PACKET = 1 << 20

# The multiplexer's result codes.
RESULT_OK = 0
RESULT_BAD_COMMAND = 1
RESULT_BAD_DEVICE = 2
RESULT_CONNECTION_REFUSED = 3
RESULT_BAD_VERSION = 6


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_packet(sock):
    head = read_exact(sock, HEADER.size)
    if head is None:
        return None
    length, version, kind, tag = HEADER.unpack(head)
    if length < HEADER.size or length > MAX_PACKET:
        raise ValueError(f"packet of {length} bytes")
    if version != 1 or kind != 8:
        raise ValueError(f"packet version {version} type {kind}")
    payload = read_exact(sock, length - HEADER.size)
    if payload is None:
        raise ValueError("connection closed inside a packet")
    return tag, plistlib.loads(payload, fmt=plistlib.FMT_XML)


def write_packet(sock, tag, message):
    payload = plistlib.dumps(message, fmt=plistlib.FMT_XML)
    sock.sendall(HEADER.pack(len(payload) + HEADER.size, 1, 8, tag) + payload)


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        cfg = self.server.cfg
        sock = self.request
        while True:
            try:
                packet = read_packet(sock)
            except (ValueError, OSError, plistlib.InvalidFileException) as e:
                log(cfg, f"bad request: {e}")
                return
            if packet is None:
                return
            tag, msg = packet
            kind = msg.get("MessageType")
            log(cfg, f"request tag {tag}: {msg}")
            if kind == "ListDevices":
                write_packet(sock, tag, {"DeviceList": [self.device_entry()]})
            elif kind == "Connect":
                phone = self.connect(msg)
                if isinstance(phone, int):
                    write_packet(sock, tag, {"MessageType": "Result", "Number": phone})
                    continue
                write_packet(sock, tag, {"MessageType": "Result", "Number": RESULT_OK})
                # From here on the connection is the device port's byte stream.
                up = threading.Thread(target=pipe, args=(sock, phone), daemon=True)
                up.start()
                pipe(phone, sock)
                up.join()
                phone.close()
                return
            else:
                write_packet(sock, tag, {"MessageType": "Result", "Number": RESULT_BAD_COMMAND})

    def device_entry(self):
        cfg = self.server.cfg
        return {
            "DeviceID": cfg.device_id,
            "MessageType": "Attached",
            "Properties": {
                "ConnectionSpeed": 480000000,
                "ConnectionType": "USB",
                "DeviceID": cfg.device_id,
                "LocationID": 0,
                "ProductID": 4776,
                "SerialNumber": cfg.serial,
            },
        }

    def connect(self, msg):
        """A socket to the simulator, or the result code of the refusal."""
        cfg = self.server.cfg
        if msg.get("DeviceID") != cfg.device_id:
            return RESULT_BAD_DEVICE
        sent = msg.get("PortNumber")
        if not isinstance(sent, int):
            return RESULT_BAD_COMMAND
        port = ((sent & 0xFF) << 8) | ((sent >> 8) & 0xFF)  # network byte order on the wire
        if port != cfg.phone_port:
            return RESULT_CONNECTION_REFUSED
        try:
            return socket.create_connection(cfg.phone, timeout=10)
        except OSError as e:
            log(cfg, f"cannot reach the phone at {cfg.phone}: {e}")
            return RESULT_CONNECTION_REFUSED


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def log(cfg, text):
    if cfg.verbose:
        print(f"fake-usbmux: {text}", file=sys.stderr, flush=True)


def split_host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="tcp:127.0.0.1:27015",
                    help="unix:PATH or tcp:HOST:PORT (port 0 picks a free one)")
    ap.add_argument("--phone", required=True, help="HOST:PORT the device's app port leads to")
    ap.add_argument("--phone-port", type=int, default=41820, help="the device port that leads to --phone")
    ap.add_argument("--serial", default="00008030-001A2B3C4D5E802E")
    ap.add_argument("--device-id", type=int, default=1)
    ap.add_argument("--ready-file", default="")
    ap.add_argument("--verbose", action="store_true")
    cfg = ap.parse_args()
    cfg.phone = split_host_port(cfg.phone)

    if cfg.listen.startswith("unix:"):
        path = cfg.listen[len("unix:"):]
        if os.path.exists(path):
            os.unlink(path)
        server = UnixServer(path, Handler)
        os.chmod(path, 0o666)
        where = f"unix:{path}"
    elif cfg.listen.startswith("tcp:"):
        host, port = split_host_port(cfg.listen[len("tcp:"):])
        server = TCPServer((host, port), Handler)
        where = f"tcp:{host}:{server.server_address[1]}"
    else:
        ap.error("--listen takes unix:PATH or tcp:HOST:PORT")
    server.cfg = cfg

    line = f"ready {where}"
    if cfg.ready_file:
        tmp = cfg.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, cfg.ready_file)
    print(line, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if where.startswith("unix:"):
            try:
                os.unlink(where[len("unix:"):])
            except OSError:
                pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
