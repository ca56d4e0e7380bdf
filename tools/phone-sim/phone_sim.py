#!/usr/bin/python3
"""Quaylark phone simulator: the phone companion app's HTTPS JSON API.

An independent implementation of the phone's side of the wire, used as the
real peer of every integration test and as the demo phone. See README.md for
flags, the control endpoint and the state file.
"""

import argparse
import base64
import bisect
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library  # noqa: E402

# The two pairing labels mixed into the key and the proofs. They never travel on
# the wire; the laptop holds the same fixed values.
REQUEST_LABEL = b"qkpair-request"  # 14 bytes: salt prefix and laptop proof
ANSWER_LABEL = b"qkpair-answer-v1"  # 16 bytes: phone proof
assert len(REQUEST_LABEL) == 14 and len(ANSWER_LABEL) == 16

CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
PBKDF2_ROUNDS = 100_000
VALID_ID = re.compile(r"[A-Za-z0-9._~-]{1,128}")
VALID_RID = re.compile(r"[a-z0-9]{1,16}")
VALID_SHA = re.compile(r"[0-9a-f]{64}")
MAX_BODY = 16 << 20
HUGE_JSON = (16 << 20) + (1 << 20)

STATUS_CODES = {401: "unauthorized", 404: "not_found", 409: "busy", 416: "range_not_satisfiable",
                429: "locked", 500: "internal", 503: "busy"}

# Deletion policies: what the phone's user answers when asked to delete.
POLICIES = ("accept", "decline", "busy", "off", "unsupported")
# Faults a test can switch on; see README.md for each value's shape.
FAULTS = ("stall", "drop", "ignoreRange", "rangeShift", "wrongHash", "malformedHash", "hugeJson", "rate",
          "version", "status", "revokeTokens", "access", "chunked", "modifiedChanges", "vanish", "short",
          "deepJson", "badUtf8Names", "extraDeleteIds", "openBody", "certSwap", "refuseHandshake", "hold",
          "thumbStall")
# Stands in a resource name for bytes that are not UTF-8 (see badUtf8Names):
# json.dumps cannot write them, so they are put into the encoded answer.
BAD_UTF8_MARK = "@@bad-utf8@@"
# Latin-1 "é", a stray byte, an encoded surrogate, a cut-off two-byte sequence.
BAD_UTF8_BYTES = b"\xe9t\xe9\xff\xed\xa0\x80\xc3"


def now_rfc3339(t=None):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t if t is not None else time.time()))


def write_json_file(path, obj, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f, indent=2)
        f.write("\n")
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def make_certificate(state_dir, fresh):
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    cert, key = os.path.join(state_dir, "cert.pem"), os.path.join(state_dir, "key.pem")
    if fresh or not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "3650", "-subj", "/CN=Quaylark phone simulator", "-keyout", key + ".tmp", "-out",
             cert + ".tmp"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key + ".tmp", 0o600)
        os.replace(key + ".tmp", key)
        os.replace(cert + ".tmp", cert)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


class Phone:
    """Everything the phone knows, guarded by one lock."""

    def __init__(self, args, fingerprint, state_dir, assets):
        self.args = args
        self.fingerprint = fingerprint
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.assets = {a.id: a for a in assets}
        self.order = None  # the assets by ordinal, made again after a change of self.assets
        self.trash = {}
        self.hashes = library.Hashes(os.path.join(state_dir, "hashes.json"))
        self.tokens_path = os.path.join(state_dir, "tokens.json")
        self.tokens = {}
        try:
            with open(self.tokens_path) as f:
                self.tokens = json.load(f)
        except (OSError, ValueError):
            pass
        device_path = os.path.join(state_dir, "device.json")
        try:
            with open(device_path) as f:
                self.device_id = json.load(f)["deviceId"]
        except (OSError, ValueError, KeyError):
            self.device_id = "sim-" + secrets.token_hex(8)
            write_json_file(device_path, {"deviceId": self.device_id})
        if args.device_id:
            self.device_id = args.device_id
        self.policy = args.delete_policy
        self.delete_delay = args.delete_delay
        self.deleting = False
        self.faults = {}
        self.fault_gen = 0
        self.handshakes = 0  # since certSwap was set
        self.alt_ctx = None
        self.modified_bumps = {}
        self.seen = []
        self.bytes_sent = 0
        self.code = ""
        self.code_expires = 0.0
        self.wrong = 0
        self.locked_until = 0.0
        self.address = self.port = self.control_port = None

    # ---- pairing code ----

    def rotate_code(self):
        with self.lock:
            self.code = self.args.code or "".join(secrets.choice(CODE_ALPHABET) for _ in range(8))
            self.code_expires = time.time() + self.args.code_period
        self.save_state()

    def code_loop(self):
        while not self.stopping.wait(0.2):
            if not self.args.code and time.time() >= self.code_expires:
                self.rotate_code()
                print("phone-sim: new pairing code %s-%s" % (self.code[:4], self.code[4:]), flush=True)

    # ---- state file ----

    def state(self):
        return {
            "address": self.address,
            "port": self.port,
            "url": "https://%s:%d" % (("[%s]" % self.address) if ":" in self.address else self.address, self.port),
            "controlPort": self.control_port,
            "fingerprint": self.fingerprint,
            "code": self.code,
            "codeExpires": now_rfc3339(self.code_expires),
            "deviceId": self.device_id,
            "name": self.args.name,
            "pid": os.getpid(),
        }

    def save_state(self):
        if self.port is None:
            return
        with self.lock:
            st = self.state()
        write_json_file(os.path.join(self.state_dir, "state.json"), st)

    # ---- faults ----

    def set_faults(self, changes):
        unknown = [k for k in changes if k not in FAULTS]
        if unknown:
            raise ValueError("unknown fault %s" % ", ".join(unknown))
        with self.lock:
            for k, v in changes.items():
                if v is None or v is False:
                    self.faults.pop(k, None)
                else:
                    if k == "status" and isinstance(v, dict):
                        v = [v]
                    self.faults[k] = v
            if "certSwap" in changes:
                self.handshakes = 0
            self.fault_gen += 1
            return dict(self.faults)

    def clear_faults(self):
        with self.lock:
            self.faults = {}
            self.fault_gen += 1

    def take(self, name, aid=None, rid=None):
        """The settings of fault name when it applies to this resource, using up
        one of its "count" when it has one."""
        with self.lock:
            f = self.faults.get(name)
            if f is None:
                return None
            opts = f if isinstance(f, dict) else {}
            if "id" in opts and opts["id"] != aid:
                return None
            if "rid" in opts and opts["rid"] != rid:
                return None
            return self.used(name, opts)

    def used(self, name, opts):
        """Uses up one of a taken fault's "count"; gives a copy of its settings
        with "gen", the generation of the faults it was taken under (a stall
        it starts ends when they change after that; called under the lock)."""
        if "count" in opts:
            opts["count"] -= 1
            if opts["count"] <= 0:
                self.faults.pop(name, None)
        return dict(opts, gen=self.fault_gen)

    def fault(self, name):
        with self.lock:
            return self.faults.get(name)

    def take_for_path(self, name, path, default_prefix=""):
        """Like take, for faults aimed at answers by "path" (exact) or
        "prefix"; a "count" is used up only by answers that match."""
        with self.lock:
            f = self.faults.get(name)
            if f is None:
                return None
            opts = f if isinstance(f, dict) else {}
            if "path" in opts and opts["path"] != path:
                return None
            if not path.startswith(opts.get("prefix", default_prefix)):
                return None
            return self.used(name, opts)

    def tls_context(self, base):
        """The TLS settings of the next connection: base, or those of the
        faults that change the handshake."""
        with self.lock:
            if self.faults.get("refuseHandshake"):
                return self.refusing_ctx()
            swap = self.faults.get("certSwap")
            if swap is None:
                return base
            after = swap.get("after", 1) if isinstance(swap, dict) else 1
            self.handshakes += 1
            if self.handshakes <= after:
                return base
            if self.alt_ctx is None:
                cert, key, _ = make_certificate(os.path.join(self.state_dir, "alt"), False)
                self.alt_ctx = server_context(cert, key)
            return self.alt_ctx

    def refusing_ctx(self):
        # TLS 1.2 asks for the laptop's certificate after sending its own, and
        # the handshake fails without one: the laptop has seen a certificate
        # whose key was never proven.
        cert, key = os.path.join(self.state_dir, "cert.pem"), os.path.join(self.state_dir, "key.pem")
        ctx = server_context(cert, key)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cafile=cert)
        return ctx

    # ---- library ----

    def visible(self, asset):
        """Whether the phone can see the asset now (partial access and
        disappearing assets hide some)."""
        with self.lock:
            vanish = self.faults.get("vanish") or []
            access = self.faults.get("access")
        if asset.id in vanish:
            return False
        if access == "partial" and asset.ordinal % 3 == 2:
            return False
        return True

    def ordered(self):
        """The assets by ordinal and their ordinals, kept until self.assets
        changes (whoever changes it sets self.order to None)."""
        with self.lock:
            if self.order is None:
                assets = sorted(self.assets.values(), key=lambda a: a.ordinal)
                self.order = (assets, [a.ordinal for a in assets])
            return self.order

    def page(self, last, limit):
        """At most limit visible assets after the ordinal last, and whether a
        visible one follows; one step per asset shown, so a library of 50,000
        pages as quickly as a small one."""
        assets, ordinals = self.ordered()
        out = []
        for k in range(bisect.bisect_right(ordinals, last), len(assets)):
            if not self.visible(assets[k]):
                continue
            if len(out) == limit:
                return out, True
            out.append(assets[k])
        return out, False

    def find(self, aid):
        with self.lock:
            a = self.assets.get(aid)
        return a if a is not None and self.visible(a) else None

    def wire_asset(self, a):
        with self.lock:
            changing = a.id in (self.faults.get("modifiedChanges") or [])
            if changing:
                self.modified_bumps[a.id] = self.modified_bumps.get(a.id, 0) + 1
            bump = self.modified_bumps.get(a.id, 0)
        if not bump:
            return a.wire()
        # Each listing of a changing asset shows a later modified time, as if
        # the user kept editing it on the phone.
        return a.wire(modified=now_rfc3339(1_700_000_000 + bump * 61))

    # ---- tokens ----

    def token_state(self, header):
        """(sent, valid) for an Authorization header."""
        if not header:
            return False, False
        if not header[:7].lower() == "bearer ":
            return True, False
        token = header[7:].strip()
        with self.lock:
            if self.faults.get("revokeTokens"):
                return True, False
            return True, token in self.tokens

    def issue_token(self, laptop_id, laptop_name):
        token = secrets.token_urlsafe(32)
        with self.lock:
            # A laptop that pairs again replaces its earlier token.
            self.tokens = {t: v for t, v in self.tokens.items() if v.get("laptopId") != laptop_id}
            self.tokens[token] = {"laptopId": laptop_id, "laptopName": laptop_name, "pairedAt": now_rfc3339()}
            write_json_file(self.tokens_path, self.tokens, 0o600)
        return token

    # ---- what the phone saw ----

    def record(self, entry):
        with self.lock:
            self.seen.append(entry)
            if len(self.seen) > 20000:
                del self.seen[:10000]

    def add_sent(self, entry, n):
        with self.lock:
            entry["bytesSent"] += n
            self.bytes_sent += n


class Aborted(Exception):
    """The fault closed the connection on purpose."""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuaylarkPhoneSim/1"
    timeout = 300

    def setup(self):
        super().setup()
        self.request.do_handshake()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        if self.server.phone.args.verbose:
            sys.stderr.write("phone-sim: %s %s\n" % (self.address_string(), fmt % args))

    @property
    def phone(self):
        return self.server.phone

    # ---- sending ----

    def begin(self, status, ctype, length, extra=None, chunked=False):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if self.phone.fault("certSwap"):
            # Every request makes a new connection, so the swap shows.
            self.send_header("Connection", "close")
            self.close_connection = True
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.entry["status"] = status
        self.chunked = chunked

    def put(self, data):
        if not data:
            return
        if self.chunked:
            self.connection.sendall(b"%x\r\n" % len(data))
            self.connection.sendall(data)
            self.connection.sendall(b"\r\n")
        else:
            self.connection.sendall(data)
        self.phone.add_sent(self.entry, len(data))

    def end(self):
        if self.chunked:
            self.connection.sendall(b"0\r\n\r\n")
        self.entry["complete"] = True

    def want_chunked(self):
        c = self.phone.fault("chunked")
        if not c:
            return False
        if isinstance(c, dict):
            return self.path_only.startswith(c.get("prefix", "")) and c.get("path", self.path_only) == self.path_only
        return True

    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()
        body = body.replace(BAD_UTF8_MARK.encode(), BAD_UTF8_BYTES)
        chunked = self.want_chunked()
        if status in (204, 304):
            self.begin(status, None, None, headers)
            self.entry["complete"] = True
            return
        if 200 <= status < 300:
            hold = self.phone.take_for_path("hold", self.path_only)
            if hold is not None:
                # The answer is made now and reaches the laptop later, as over
                # a slow link: what it says may be stale by then.
                self.do_stall(hold, "hold")
            deep = self.phone.take_for_path("deepJson", self.path_only, "/v1/assets")
            if deep is not None:
                return self.send_deep(deep)
            held = self.phone.take_for_path("openBody", self.path_only)
            if held is not None:
                return self.send_held_open(body, held)
        self.begin(status, "application/json; charset=utf-8", len(body), headers, chunked)
        self.put(body)
        self.end()

    def send_deep(self, opts):
        """deepJson: nothing but nested arrays, closed or not."""
        size = int(opts.get("bytes", MAX_BODY))
        depth = size // 2 if opts.get("closed") else size
        rest = size - depth if opts.get("closed") else 0
        self.begin(200, "application/json; charset=utf-8", depth + rest, chunked=self.want_chunked())
        for byte, n in ((b"[", depth), (b"]", rest)):
            block = byte * library.CHUNK
            while n > 0:
                k = min(n, len(block))
                self.put(block[:k])
                n -= k
        self.end()

    def send_held_open(self, body, opts):
        """openBody: the answer promises more bytes than its JSON value, sends
        the value and then nothing until the faults are cleared."""
        extra = int(opts.get("extra", 1 << 20))
        self.begin(200, "application/json; charset=utf-8", len(body) + extra)
        self.put(body)
        self.do_stall(opts, "openBody")
        self.abort()

    def fail(self, status, code=None, message="", headers=None):
        self.send_json(status, {"error": code or STATUS_CODES.get(status, "bad_request"), "message": message},
                       headers)

    def abort(self):
        """Drops the connection as a phone that walked out of Wi-Fi range would."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise Aborted()

    def stream(self, source, start, end, aid, rid):
        """Sends bytes [start, end) of source with the download faults applied."""
        stall = self.phone.take("stall", aid, rid)
        drop = self.phone.take("drop", aid, rid)
        rate = self.phone.take("rate", aid, rid)
        stall_at = stall.get("after", 0) if stall is not None else None
        drop_at = drop.get("after", 0) if drop is not None else None
        bps = rate.get("bytesPerSecond", 65536) if rate is not None else None
        sent = 0
        began = time.monotonic()
        for piece in source.chunks(start, end):
            mv = memoryview(piece)
            while len(mv):
                n = len(mv)
                if stall_at is not None and sent < stall_at:
                    n = min(n, stall_at - sent)
                if drop_at is not None:
                    n = min(n, drop_at - sent)
                if bps is not None:
                    n = min(n, max(1, bps // 20))
                    # Hold each piece back until the rate allows all of it.
                    ahead = (sent + n) / bps - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                self.put(mv[:n])
                sent += n
                mv = mv[n:]
                if stall_at is not None and sent >= stall_at:
                    self.do_stall(stall, "stall")
                    stall_at = None
                if drop_at is not None and sent >= drop_at:
                    self.abort()
        if drop_at is not None:
            self.abort()
        self.end()

    def do_stall(self, opts, fault):
        """Waits opts["seconds"] (default an hour), or until the faults change
        after this one was taken and no longer hold it. A change made before
        the wait began counts: the laptop may have seen the stall's first bytes
        and cleared the faults before this thread got here."""
        until = time.monotonic() + opts.get("seconds", 3600)
        self.entry["stalled"] = True
        while time.monotonic() < until and not self.phone.stopping.is_set():
            with self.phone.lock:
                if self.phone.fault_gen != opts["gen"] and fault not in self.phone.faults:
                    break
            time.sleep(0.05)

    # ---- requests ----

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        self.path_only = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        sent, valid = self.phone.token_state(self.headers.get("Authorization"))
        self.entry = {
            "at": now_rfc3339(), "method": method, "path": url.path, "query": url.query,
            "range": self.headers.get("Range"), "token": sent, "tokenValid": valid,
            "status": None, "bytesSent": 0, "complete": False,
        }
        self.token_valid = valid
        self.phone.record(self.entry)
        self.chunked = False
        body = b""
        length = self.headers.get("Content-Length")
        if length:
            try:
                n = int(length)
            except ValueError:
                n = -1
            if n < 0 or n > MAX_BODY:
                self.close_connection = True
                return self.fail(413 if n > 0 else 400, "bad_request", "request body too large or unreadable")
            body = self.rfile.read(n)
        try:
            if self.forced(method):
                return
            self.route(method, url.path, body)
        except Aborted:
            pass
        except (BrokenPipeError, ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def forced(self, method):
        with self.phone.lock:
            rules = self.phone.faults.get("status") or []
            hit = None
            for rule in rules:
                if rule.get("method", method) != method:
                    continue
                if "path" in rule and rule["path"] != self.path_only:
                    continue
                if not self.path_only.startswith(rule.get("prefix", "")):
                    continue
                if rule.get("skip", 0) > 0:
                    # Let this many matching requests through first.
                    rule["skip"] -= 1
                    continue
                hit = dict(rule)
                if "count" in rule:
                    rule["count"] -= 1
                    if rule["count"] <= 0:
                        rules.remove(rule)
                break
        if hit is None:
            return False
        status = int(hit.get("status", 500))
        if "body" in hit:
            data = hit["body"].encode()
            self.begin(status, "text/plain; charset=utf-8", len(data), chunked=self.want_chunked())
            self.put(data)
            self.end()
        elif status < 300:
            self.send_json(status, {})
        else:
            self.fail(status, hit.get("error"), hit.get("message", "forced by a test"))
        return True

    def route(self, method, path, body):
        if path == "/v1/info":
            return self.need(method, "GET") and self.info()
        if path == "/v1/pair":
            return self.need(method, "POST") and self.pair(body)
        if path == "/v1/assets":
            return self.need(method, "GET") and self.authorised() and self.assets()
        if path == "/v1/delete":
            return self.need(method, "POST") and self.authorised() and self.delete(body)
        parts = path.split("/")
        # /v1/assets/{id}/thumb, /v1/assets/{id}/res/{rid}, /v1/assets/{id}/res/{rid}/sha256
        if len(parts) >= 5 and parts[:3] == ["", "v1", "assets"]:
            if not self.need(method, "GET") or not self.authorised():
                return
            aid = parts[3]
            if not VALID_ID.fullmatch(aid):
                return self.fail(400, "bad_request", "malformed asset id")
            if len(parts) == 5 and parts[4] == "thumb":
                return self.thumb(aid)
            if len(parts) in (6, 7) and parts[4] == "res" and (len(parts) == 6 or parts[6] == "sha256"):
                rid = parts[5]
                if not VALID_RID.fullmatch(rid):
                    return self.fail(400, "bad_request", "malformed resource id")
                return self.sha256(aid, rid) if len(parts) == 7 else self.download(aid, rid)
        self.fail(404, "not_found", "no such request")

    def need(self, method, want):
        if method != want:
            self.fail(405, "method_not_allowed", "use %s" % want, {"Allow": want})
            return False
        return True

    def authorised(self):
        if not self.token_valid:
            self.fail(401, "unauthorized", "pair with this phone first")
            return False
        return True

    def info(self):
        p = self.phone
        version = p.fault("version")
        access = p.fault("access") or ""
        with p.lock:
            policy = p.policy
        out = {
            "v": 1 if version is None else version,
            "deviceId": p.device_id,
            "name": p.args.name,
            "os": p.args.os,
            "model": p.args.model,
            "appVersion": p.args.app_version,
            "fingerprint": p.fingerprint,
            # Info never refuses a token: it reports whether it accepts it.
            "paired": self.token_valid,
            "delete": {"unsupported": "unsupported", "off": "off"}.get(policy, "ask"),
        }
        if access:
            out["access"] = access
        self.send_json(200, out)

    def assets(self):
        q = self.query
        try:
            limit = int(q.get("limit", ["100"])[0])
            if limit < 1:
                raise ValueError
        except ValueError:
            return self.fail(400, "bad_request", "limit must be a positive number")
        limit = min(limit, 1000)
        after = q.get("after", [""])[0]
        last = -1
        if after:
            try:
                kind, value = base64.urlsafe_b64decode(after.encode() + b"==").decode().split(":", 1)
                if kind != "o":
                    raise ValueError
                last = int(value)
            except (ValueError, UnicodeDecodeError):
                return self.fail(400, "bad_request", "unreadable cursor")
        page, more = self.phone.page(last, limit)
        nxt = None
        if more:
            # The cursor names the last ordinal shown, so deletions between
            # pages neither skip nor repeat items.
            nxt = base64.urlsafe_b64encode(b"o:%d" % page[-1].ordinal).decode().rstrip("=")
        out = {"assets": [self.phone.wire_asset(a) for a in page], "next": nxt}
        bad = self.phone.fault("badUtf8Names")
        if bad:
            ids = bad.get("ids") if isinstance(bad, dict) else None
            for a in out["assets"]:
                if ids is None or a["id"] in ids:
                    for r in a["resources"]:
                        r["name"] = BAD_UTF8_MARK + r["name"]
        huge = self.phone.take("hugeJson")
        if huge is not None and self.path_only == huge.get("path", "/v1/assets"):
            return self.send_huge(out, int(huge.get("bytes", HUGE_JSON)), bool(huge.get("unclosed")))
        self.send_json(200, out)

    def send_huge(self, obj, size, unclosed=False):
        head = json.dumps(obj, separators=(",", ":")).encode()[:-1] + b',"padding":"'
        tail = b"" if unclosed else b'"}'
        pad = max(0, size - len(head) - len(tail))
        chunked = self.want_chunked()
        self.begin(200, "application/json; charset=utf-8", len(head) + pad + len(tail), chunked=chunked)
        self.put(head)
        block = b"x" * library.CHUNK
        while pad > 0:
            n = min(pad, len(block))
            self.put(block[:n])
            pad -= n
        self.put(tail)
        self.end()

    def thumb(self, aid):
        a = self.phone.find(aid)
        if a is None:
            return self.fail(404, "not_found", "no such asset")
        try:
            px = int(self.query.get("px", ["256"])[0])
            if px < 1:
                raise ValueError
        except ValueError:
            return self.fail(400, "bad_request", "px must be a positive number")
        data = a.thumb(max(16, min(px, 1024)))
        stall = self.phone.take("thumbStall", aid)
        if stall is not None:
            # As a phone whose app was suspended: nothing is sent, not even
            # the answer's headers.
            self.do_stall(stall, "thumbStall")
        self.begin(200, "image/jpeg", len(data), chunked=self.want_chunked())
        self.put(data)
        self.end()

    def resource(self, aid, rid):
        a = self.phone.find(aid)
        r = a.resource(rid) if a is not None else None
        if r is None:
            self.fail(404, "not_found", "no such asset or resource")
        return a, r

    def sha256(self, aid, rid):
        a, r = self.resource(aid, rid)
        if r is None:
            return
        digest = self.phone.hashes.of(r.source)
        if self.phone.take("wrongHash", aid, rid) is not None:
            digest = hashlib.sha256(digest.encode()).hexdigest()
        bad = self.phone.take("malformedHash", aid, rid)
        if bad is not None:
            form = bad.get("form", "upper")
            digest = {"upper": digest.upper(), "short": digest[:63], "long": digest + "0"}.get(form, digest.upper())
        self.send_json(200, {"sha256": digest})

    def download(self, aid, rid):
        a, r = self.resource(aid, rid)
        if r is None:
            return
        size = r.source.size
        headers = {"ETag": '"%s-%s-%d"' % (hashlib.sha256(a.id.encode()).hexdigest()[:8], rid, size),
                   "Accept-Ranges": "bytes"}
        start = self.range_start(self.headers.get("Range"))
        if start is not None and self.phone.take("ignoreRange", aid, rid) is not None:
            start = None
        chunked = self.want_chunked()
        if start is None:
            self.begin(200, r.mime, size, headers, chunked)
            return self.stream(r.source, 0, size, aid, rid)
        if start >= size:
            headers["Content-Range"] = "bytes */%d" % size
            return self.fail(416, "range_not_satisfiable", "the file has %d bytes" % size, headers)
        shift = self.phone.take("rangeShift", aid, rid)
        first = start
        if shift is not None:
            # A phone that miscounts: the header and the bytes both start elsewhere.
            first = min(size - 1, max(0, start + int(shift.get("by", 1))))
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, size - 1, size)
        end = size
        short = self.phone.take("short", aid, rid)
        if short is not None:
            # The answer ends cleanly but early: its length says so, its range does not.
            end = max(first, size - int(short.get("by", 1)))
        self.begin(206, r.mime, end - first, headers, chunked)
        self.stream(r.source, first, end, aid, rid)

    @staticmethod
    def range_start(header):
        """The first byte of a single "bytes=N-" or "bytes=N-M" range; anything
        else is ignored and the whole file sent, as HTTP allows."""
        if not header:
            return None
        m = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*(\d*)\s*", header)
        if not m:
            return None
        return int(m.group(1))

    def read_json(self, body):
        try:
            obj = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            obj = None
        if not isinstance(obj, dict):
            self.fail(400, "bad_request", "the body must be a JSON object")
            return None
        return obj

    def pair(self, body):
        req = self.read_json(body)
        if req is None:
            return
        laptop_id, laptop_name, proof = req.get("laptopId"), req.get("laptopName", ""), req.get("proof")
        if not isinstance(laptop_id, str) or not laptop_id or not isinstance(proof, str) or \
                not isinstance(laptop_name, str):
            return self.fail(400, "bad_request", "laptopId, laptopName and proof are needed")
        p = self.phone
        with p.lock:
            wait = p.locked_until - time.time()
            code = p.code
        if wait > 0:
            return self.fail(429, "locked", "too many wrong codes; try again in %d s" % (int(wait) + 1),
                             {"Retry-After": str(int(wait) + 1)})
        fp = p.fingerprint.encode()
        key = hashlib.pbkdf2_hmac("sha256", code.encode(), REQUEST_LABEL + fp, PBKDF2_ROUNDS, 32)
        expected = hmac.new(key, REQUEST_LABEL + fp + b"|" + laptop_id.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected.encode(), proof.encode()):
            with p.lock:
                p.wrong += 1
                if p.wrong >= p.args.max_wrong:
                    p.wrong = 0
                    p.locked_until = time.time() + p.args.lock_seconds
            return self.fail(403, "bad_code", "the code does not match the one this phone shows")
        with p.lock:
            p.wrong = 0
        token = p.issue_token(laptop_id, laptop_name)
        phone_proof = hmac.new(key, ANSWER_LABEL + fp + b"|" + laptop_id.encode() + b"|" + token.encode(),
                               hashlib.sha256).hexdigest()
        if not p.args.code:
            # A shown code is good for one pairing; the next one is in the state
            # file before the laptop hears back.
            p.rotate_code()
        print("phone-sim: paired with %s (%s)" % (laptop_name or "?", laptop_id), flush=True)
        self.send_json(200, {"deviceId": p.device_id, "name": p.args.name, "token": token, "proof": phone_proof})

    def delete(self, body):
        req = self.read_json(body)
        if req is None:
            return
        items = req.get("items")
        if not isinstance(items, list) or not all(
                isinstance(i, dict) and all(isinstance(i.get(k), str) for k in ("id", "rid", "sha256"))
                for i in items):
            return self.fail(400, "bad_request", "items must list id, rid and sha256")
        self.entry["items"] = len(items)
        p = self.phone
        refusal = None
        with p.lock:
            policy, delay = p.policy, p.delete_delay
            if policy == "unsupported":
                refusal = (501, "delete_unsupported", "this phone cannot delete")
            elif policy == "off":
                refusal = (403, "delete_off", "deleting is switched off in the app")
            elif policy == "busy" or p.deleting:
                refusal = (409, "busy", "the phone is asking about another deletion")
            elif items:
                p.deleting = True
        if refusal:
            return self.fail(*refusal)
        if not items:
            return self.send_json(200, {"deleted": [], "kept": []})
        try:
            # The phone's user reads the question and answers.
            if delay > 0:
                p.stopping.wait(delay)
            if policy == "decline":
                return self.fail(403, "cancelled", "the phone's user declined")
            answer = self.delete_items(items)
            extra = p.take("extraDeleteIds")
            if extra is not None:
                # The phone claims assets that nobody asked it to delete.
                answer["deleted"] += extra.get("ids", ["never-asked"])
            return self.send_json(200, answer)
        finally:
            with p.lock:
                p.deleting = False

    def delete_items(self, items):
        p = self.phone
        named = {}
        for it in items:
            named.setdefault(it["id"], []).append((it["rid"], it["sha256"]))
        deleted, kept = [], []
        for aid, pairs in named.items():
            a = p.find(aid)
            if a is None:
                kept.append({"id": aid, "reason": "not_found"})
                continue
            reason = None
            rids = {r.rid for r in a.resources}
            for rid, sha in pairs:
                r = a.resource(rid)
                if r is None:
                    reason = reason or "unknown_resource"
                elif p.hashes.of(r.source) != sha:
                    reason = reason or "hash_mismatch"
            if reason is None and rids - {rid for rid, _ in pairs}:
                # Deleting an asset deletes all its files, so every one of them
                # must be held by the laptop.
                reason = "incomplete"
            if reason:
                kept.append({"id": aid, "reason": reason})
                continue
            with p.lock:
                if p.assets.pop(aid, None) is not None:
                    p.order = None
                    p.trash[aid] = a
                    deleted.append(aid)
                else:
                    kept.append({"id": aid, "reason": "not_found"})
        return {"deleted": deleted, "kept": kept}


class PhoneServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, addr, phone, ctx):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.phone = phone
        self.ctx = ctx
        super().__init__(addr, Handler)

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(self.server_address)
        self.server_address = self.socket.getsockname()

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the request's own thread (Handler.setup), so a
        # slow or broken client never holds up the accept loop.
        ctx = self.phone.tls_context(self.ctx)
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ssl.SSLError, Aborted)):
            return
        super().handle_error(request, client_address)


class ControlHandler(BaseHTTPRequestHandler):
    """Loopback control endpoint for tests: plain HTTP, JSON in and out."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj, indent=1).encode() + b"\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.server.phone
        path = urllib.parse.urlsplit(self.path).path
        if path == "/state":
            with p.lock:
                st = p.state()
                st.update(policy=p.policy, deleteDelay=p.delete_delay, faults=p.faults,
                          lockedFor=max(0.0, round(p.locked_until - time.time(), 3)), wrongCodes=p.wrong)
            return self.reply(200, st)
        if path == "/seen":
            with p.lock:
                return self.reply(200, {"requests": [dict(e) for e in p.seen], "bytesSent": p.bytes_sent})
        if path == "/faults":
            with p.lock:
                return self.reply(200, p.faults)
        if path == "/library":
            return self.reply(200, {"assets": self.described(sorted(p.assets.values(), key=lambda a: a.ordinal)),
                                    "trash": self.described(sorted(p.trash.values(), key=lambda a: a.ordinal))})
        self.reply(404, {"error": "not_found"})

    def described(self, assets):
        out = []
        for a in assets:
            w = a.wire()
            for r, wr in zip(a.resources, w["resources"]):
                wr["realSize"] = r.source.size
                wr["sha256"] = self.server.phone.hashes.of(r.source)
            out.append(w)
        return out

    def do_POST(self):
        p = self.server.phone
        path = urllib.parse.urlsplit(self.path).path
        n = int(self.headers.get("Content-Length") or 0)
        try:
            req = json.loads(self.rfile.read(n) or b"{}")
            if not isinstance(req, dict):
                raise ValueError("the body must be a JSON object")
            if path == "/faults":
                return self.reply(200, p.set_faults(req))
            if path == "/faults/clear":
                p.clear_faults()
                return self.reply(200, {})
            if path == "/reset-seen":
                with p.lock:
                    p.seen = []
                    p.bytes_sent = 0
                return self.reply(200, {})
            if path == "/policy":
                with p.lock:
                    if "delete" in req:
                        if req["delete"] not in POLICIES:
                            raise ValueError("policy must be one of %s" % ", ".join(POLICIES))
                        p.policy = req["delete"]
                    if "delay" in req:
                        p.delete_delay = float(req["delay"])
                    return self.reply(200, {"delete": p.policy, "delay": p.delete_delay})
            if path == "/restore":
                with p.lock:
                    ids = req.get("ids") or list(p.trash)
                    restored = [i for i in ids if i in p.trash]
                    for i in restored:
                        p.assets[i] = p.trash.pop(i)
                    p.order = None
                return self.reply(200, {"restored": restored})
            if path == "/code":
                code = str(req.get("code") or "")
                if code and (len(code) != 8 or any(c not in CODE_ALPHABET for c in code)):
                    raise ValueError("a code is 8 characters of %s" % CODE_ALPHABET)
                # A given code stays until changed; none means a new random, rotating one.
                p.args.code = code
                p.rotate_code()
                return self.reply(200, {"code": p.code})
            if path == "/unlock":
                with p.lock:
                    p.wrong = 0
                    p.locked_until = 0.0
                return self.reply(200, {})
            if path == "/forget":
                with p.lock:
                    p.tokens = {}
                    write_json_file(p.tokens_path, p.tokens, 0o600)
                return self.reply(200, {})
            self.reply(404, {"error": "not_found"})
        except (ValueError, TypeError, KeyError) as e:
            self.reply(400, {"error": "bad_request", "message": str(e)})


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(i?B?)", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError("a size like 4096, 200M or 1G")
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2).upper()]


def in_named_netns():
    """Whether this process runs in a network namespace made by "ip netns add",
    the only place where announcing by multicast is allowed."""
    try:
        me = os.stat("/proc/self/ns/net")
        for name in os.listdir("/run/netns"):
            st = os.stat(os.path.join("/run/netns", name))
            if (st.st_dev, st.st_ino) == (me.st_dev, me.st_ino):
                return True
    except OSError:
        pass
    return False


def announce(phone):
    """Multicast DNS announcement through python3-zeroconf, on the one
    interface that holds the phone's address."""
    from zeroconf import IPVersion, ServiceInfo, Zeroconf

    a = phone.args
    props = {"v": "1", "id": phone.device_id, "fp": phone.fingerprint[:16], "os": a.os}
    host = re.sub(r"[^A-Za-z0-9-]", "-", a.name) or "phone"
    info = ServiceInfo("_quaylark._tcp.local.", "%s._quaylark._tcp.local." % a.name,
                       addresses=[socket.inet_aton(phone.address)], port=phone.port, properties=props,
                       server="%s.local." % host)
    zc = Zeroconf(interfaces=[phone.address], ip_version=IPVersion.V4Only)
    zc.register_service(info)
    return zc, info


def main(argv=None):
    ap = argparse.ArgumentParser(description="Quaylark phone simulator")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=41820, help="HTTPS port; 0 picks a free one (default 41820)")
    ap.add_argument("--control-port", type=int, default=0, help="loopback control port (default: a free one)")
    ap.add_argument("--state-dir", default=os.path.join(os.path.expanduser("~"), ".cache", "quaylark-phone-sim"))
    ap.add_argument("--new-cert", action="store_true", help="make a new certificate (a changed fingerprint)")
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    ap.add_argument("--cache-dir", metavar="DIR", default=os.path.join(cache_home, "quaylark-phone-sim"),
                    help="where generated sample media are kept between starts; empty for none")
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--library", metavar="DIR", help="serve the photos and videos under DIR")
    src.add_argument("--sample", type=int, metavar="N", default=None, help="generate N sample items (default 24)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the generated sample (default 1)")
    ap.add_argument("--size", type=parse_size, action="append", default=[], metavar="BYTES",
                    help="add a benchmark video of this size (e.g. 1G); repeatable")
    ap.add_argument("--plain", type=int, default=0, metavar="N",
                    help="add N items of a few KiB of pattern bytes each, nothing drawn (large libraries)")
    ap.add_argument("--name", default="Simulated Phone")
    ap.add_argument("--os", default="ios")
    ap.add_argument("--model", default="iPhone 15")
    ap.add_argument("--app-version", default="1.0.0")
    ap.add_argument("--device-id", default="", help="override the device identifier kept in the state folder")
    ap.add_argument("--code", default="", help="a fixed pairing code (8 characters) instead of rotating ones")
    ap.add_argument("--code-period", type=float, default=300, help="seconds a code is shown (default 300)")
    ap.add_argument("--max-wrong", type=int, default=5, help="wrong codes in a row before locking (default 5)")
    ap.add_argument("--lock-seconds", type=float, default=60, help="how long pairing stays locked (default 60)")
    ap.add_argument("--delete-policy", choices=POLICIES, default="accept")
    ap.add_argument("--delete-delay", type=float, default=0.0, help="seconds the user takes to answer (default 0)")
    ap.add_argument("--fault", default="{}", metavar="JSON", help="faults to start with, as POST /faults takes")
    ap.add_argument("--mdns", action="store_true", help="announce by multicast DNS (network namespaces only)")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = ap.parse_args(argv)
    if args.code:
        args.code = args.code.upper().replace("-", "")
        if len(args.code) != 8 or any(c not in CODE_ALPHABET for c in args.code):
            ap.error("--code must be 8 characters of %s" % CODE_ALPHABET)
    if args.mdns and (not in_named_netns() or args.host in ("0.0.0.0", "::") or args.host.startswith("127.")):
        # Multicast must never leave on the machine's real interfaces.
        ap.error("--mdns only runs inside a network namespace, on a specific non-loopback address")

    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    state_path = os.path.join(args.state_dir, "state.json")
    try:
        os.remove(state_path)  # a stale file must never point tests at a dead phone
    except FileNotFoundError:
        pass
    cert, key, fingerprint = make_certificate(args.state_dir, args.new_cert)
    if args.library:
        assets = library.from_folder(args.library)
    else:
        drawn = args.sample if args.sample is not None else (0 if args.plain else 24)
        assets = library.sample(drawn, args.seed, args.size, args.cache_dir)
        args.size = []
    if args.size:
        assets += library.sample(0, args.seed, args.size)
    if args.plain:
        assets += library.plain(args.plain, args.seed)
    for k, a in enumerate(assets):
        a.ordinal = k

    phone = Phone(args, fingerprint, args.state_dir, assets)
    phone.set_faults(json.loads(args.fault))
    ctx = server_context(cert, key)
    server = PhoneServer((args.host, args.port), phone, ctx)
    control = ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True
    control.phone = phone
    phone.address, phone.port = args.host, server.server_address[1]
    phone.control_port = control.server_address[1]
    phone.rotate_code()

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (server, control)]
    threads.append(threading.Thread(target=phone.code_loop, daemon=True))
    for t in threads:
        t.start()
    zc = None
    if args.mdns:
        zc, info = announce(phone)
    st = phone.state()
    print("phone-sim: %s  code %s-%s  fingerprint %s…  control http://127.0.0.1:%d  (%d items)" % (
        st["url"], phone.code[:4], phone.code[4:], fingerprint[:16], phone.control_port, len(assets)), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    phone.stopping.set()
    if zc is not None:
        zc.unregister_service(info)
        zc.close()
    server.shutdown()
    control.shutdown()
    try:
        os.remove(state_path)
    except FileNotFoundError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
