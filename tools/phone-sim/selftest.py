#!/usr/bin/python3
"""Self-test of the phone simulator, speaking to it with Python's own HTTPS
client as a laptop would. Every simulator runs on 127.0.0.1 with a free port
and a temporary state folder."""

import atexit
import datetime as dt
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from phone_sim import ANSWER_LABEL, REQUEST_LABEL  # noqa: E402  (the laptop holds the same values)

PYTHON = "/usr/bin/python3"
# Simulators share one media cache for the run, never the user's own.
CACHE = tempfile.mkdtemp(prefix="phone-sim-cache-")
atexit.register(shutil.rmtree, CACHE, ignore_errors=True)


class Sim:
    """One simulator process and a laptop-side client for it."""

    def __init__(self, *args, state_dir=None, prefix=()):
        self.own_dir = state_dir is None
        self.dir = state_dir or tempfile.mkdtemp(prefix="phone-sim-test-")
        self.args = args
        path = os.path.join(self.dir, "state.json")
        # A reused folder holds the last run's file until the new phone
        # replaces it: waiting for it to appear must not find that one.
        if os.path.exists(path):
            os.remove(path)
        self.proc = subprocess.Popen(
            [*prefix, PYTHON, os.path.join(HERE, "phone_sim.py"), "--port", "0", "--state-dir", self.dir,
             "--cache-dir", CACHE, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("simulator exited: %s" % self.proc.stderr.read().decode())
            try:
                with open(path) as f:
                    self.state = json.load(f)
                break
            except (OSError, ValueError):
                if time.time() > deadline:
                    raise RuntimeError("simulator did not start")
                time.sleep(0.05)
        self.port = self.state["port"]

    def stop(self, keep_dir=False):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        if self.own_dir and not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def read_state(self):
        with open(os.path.join(self.dir, "state.json")) as f:
            return json.load(f)

    # ---- control endpoint ----

    def ctl(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.state["controlPort"], path), data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    # ---- the phone's API ----

    def conn(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=30)

    def call(self, method, path, token=None, body=None, headers=None, conn=None):
        c = conn or self.conn()
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json; charset=utf-8"
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        payload = r.read()
        if conn is None:
            c.close()
        return r, payload

    def json(self, method, path, token=None, body=None, **kw):
        r, payload = self.call(method, path, token, body, **kw)
        return r.status, json.loads(payload)

    def seen_fingerprint(self):
        c = self.conn()
        c.connect()
        fp = hashlib.sha256(c.sock.getpeercert(binary_form=True)).hexdigest()
        c.close()
        return fp

    def pair(self, code=None, laptop_id="laptop-1", fp=None):
        """The laptop's half of pairing; gives (status, answer, key)."""
        fp = (fp or self.seen_fingerprint()).encode()
        code = code or self.read_state()["code"]
        key = hashlib.pbkdf2_hmac("sha256", code.encode(), REQUEST_LABEL + fp, 100_000, 32)
        proof = hmac.new(key, REQUEST_LABEL + fp + b"|" + laptop_id.encode(), hashlib.sha256).hexdigest()
        st, answer = self.json("POST", "/v1/pair", body={"laptopId": laptop_id, "laptopName": "test", "proof": proof})
        return st, answer, key

    def token(self):
        st, answer, _ = self.pair()
        assert st == 200, answer
        return answer["token"]

    def listing(self, token, limit=500):
        out, after = [], ""
        while True:
            q = "/v1/assets?" + ("after=%s&" % after if after else "") + "limit=%d" % limit
            st, page = self.json("GET", q, token)
            assert st == 200, page
            out += page["assets"]
            if not page.get("next"):
                return out
            after = page["next"]


def wrong_code(code):
    return ("0" if code[0] != "0" else "1") + code[1:]


class SimCase(unittest.TestCase):
    """One simulator for the whole class, started with ARGS; PAIRED classes
    also get a token and the library as the control endpoint describes it."""
    ARGS = ()
    PAIRED = True

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(*cls.ARGS)
        if cls.PAIRED:
            cls.token = cls.sim.token()
            cls.lib = cls.sim.ctl("/library")["assets"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()


class Pairing(SimCase):
    ARGS = ("--sample", "4", "--lock-seconds", "1.5")
    PAIRED = False

    def setUp(self):
        self.sim.ctl("/unlock", {})

    def test_proofs_both_ways(self):
        sim = self.sim
        fp = sim.seen_fingerprint()
        code = sim.read_state()["code"]
        self.assertRegex(code, r"^[0-9A-HJKMNP-TV-Z]{8}$")
        st, answer, key = sim.pair(code, "laptop-A", fp)
        self.assertEqual(st, 200, answer)
        self.assertEqual(list(answer), ["deviceId", "name", "token", "proof"])
        self.assertEqual(answer["deviceId"], sim.state["deviceId"])
        self.assertTrue(answer["token"])
        expected = hmac.new(key, ANSWER_LABEL + fp.encode() + b"|laptop-A|" + answer["token"].encode(),
                            hashlib.sha256).hexdigest()
        self.assertEqual(answer["proof"], expected)
        # The shown code is used up; the state file shows the next one.
        self.assertNotEqual(sim.read_state()["code"], code)
        st, info = sim.json("GET", "/v1/info", answer["token"])
        self.assertTrue(info["paired"])
        st, info = sim.json("GET", "/v1/info")
        self.assertFalse(info["paired"])

    def test_phone_checks_laptop_proof(self):
        # Each ingredient of the laptop's proof matters: the code, and the
        # fingerprint the laptop saw.
        sim = self.sim
        code = sim.read_state()["code"]
        cases = [("code", dict(code=wrong_code(code))), ("fingerprint", dict(code=code, fp="0" * 64))]
        for what, kw in cases:
            with self.subTest(what):
                st, answer, _ = sim.pair(**kw)
                self.assertEqual((st, answer["error"]), (403, "bad_code"))
        self.assertEqual(sim.read_state()["code"], code)

    def test_lock_after_five_wrong_codes(self):
        sim = self.sim
        code = sim.read_state()["code"]
        for _ in range(5):
            st, answer, _ = sim.pair(wrong_code(code))
            self.assertEqual(answer["error"], "bad_code")
        st, answer, _ = sim.pair(code)
        self.assertEqual((st, answer["error"]), (429, "locked"))
        time.sleep(1.6)
        st, answer, _ = sim.pair(code)
        self.assertEqual(st, 200, answer)

    def test_wrong_codes_must_be_in_a_row(self):
        sim = self.sim
        for _ in range(4):
            sim.pair(wrong_code(sim.read_state()["code"]))
        self.assertEqual(sim.pair()[0], 200)
        for _ in range(4):
            sim.pair(wrong_code(sim.read_state()["code"]))
        self.assertEqual(sim.pair()[0], 200)

    def test_token_is_checked_on_every_request(self):
        sim = self.sim
        aid = sim.ctl("/library")["assets"][0]["id"]
        requests = [("GET", "/v1/assets?limit=5"), ("GET", "/v1/assets/%s/thumb?px=64" % aid),
                    ("GET", "/v1/assets/%s/res/photo" % aid), ("GET", "/v1/assets/%s/res/photo/sha256" % aid),
                    ("POST", "/v1/delete")]
        good = sim.token()
        for method, path in requests:
            for token in (None, "not-a-token"):
                with self.subTest(path=path, token=token):
                    st, answer = sim.json(method, path, token, {"items": []} if method == "POST" else None)
                    self.assertEqual((st, answer["error"]), (401, "unauthorized"))
            r, _ = sim.call(method, path, good, {"items": []} if method == "POST" else None)
            self.assertEqual(r.status, 200, path)

    def test_code_rotates(self):
        sim = Sim("--sample", "1", "--code-period", "0.5")
        try:
            first = sim.read_state()["code"]
            deadline = time.time() + 5
            while sim.read_state()["code"] == first and time.time() < deadline:
                time.sleep(0.1)
            self.assertNotEqual(sim.read_state()["code"], first)
        finally:
            sim.stop()


class Certificate(unittest.TestCase):
    def test_stable_across_restarts_until_renewed(self):
        sim = Sim("--sample", "1")
        try:
            fp = sim.seen_fingerprint()
            self.assertEqual(fp, sim.state["fingerprint"])
            self.assertEqual(sim.json("GET", "/v1/info")[1]["fingerprint"], fp)
            device = sim.state["deviceId"]
            sim.stop(keep_dir=True)
            again = Sim("--sample", "1", state_dir=sim.dir)
            self.assertEqual((again.seen_fingerprint(), again.state["deviceId"]), (fp, device))
            again.stop()
            renewed = Sim("--sample", "1", "--new-cert", state_dir=sim.dir)
            self.assertNotEqual(renewed.seen_fingerprint(), fp)
            self.assertEqual(renewed.state["deviceId"], device)
            renewed.stop()
        finally:
            shutil.rmtree(sim.dir, ignore_errors=True)

    def test_refuses_tls_below_1_2(self):
        sim = Sim("--sample", "1")
        try:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.set_ciphers("ALL:@SECLEVEL=0")
            with socket.create_connection(("127.0.0.1", sim.port), 10) as raw:
                with self.assertRaises(ssl.SSLError):
                    ctx.wrap_socket(raw).do_handshake()
        finally:
            sim.stop()


class Library(SimCase):
    ARGS = ("--sample", "14", "--seed", "5", "--size", "3M")

    def setUp(self):
        self.sim.ctl("/faults/clear", {})

    def get(self, path, headers=None, conn=None):
        return self.sim.call("GET", path, self.token, headers=headers, conn=conn)

    def test_paging_covers_the_library_once(self):
        assets = self.sim.listing(self.token, limit=4)
        self.assertEqual([a["id"] for a in assets], [a["id"] for a in self.lib])
        self.assertEqual(list(assets[0]), ["id", "kind", "created", "modified", "width", "height", "duration",
                                           "resources"])
        self.assertEqual(list(assets[0]["resources"][0]), ["rid", "name", "mime", "size"])
        st, page = self.sim.json("GET", "/v1/assets?limit=500", self.token)
        self.assertEqual((len(page["assets"]), page["next"]), (len(self.lib), None))
        for bad in ("limit=0", "limit=x", "after=%21%21&limit=5"):
            with self.subTest(bad):
                st, answer = self.sim.json("GET", "/v1/assets?" + bad, self.token)
                self.assertEqual((st, answer["error"]), (400, "bad_request"))

    def test_sample_has_every_kind_of_item(self):
        lib = self.lib
        rids = {tuple(r["rid"] for r in a["resources"]) for a in lib}
        self.assertTrue({("photo",), ("video",), ("photo", "video"), ("photo", "edited")} <= rids, rids)
        self.assertTrue(any(r["size"] is None for a in lib for r in a["resources"]))
        created = [dt.datetime.fromisoformat(a["created"].replace("Z", "+00:00")) for a in lib]
        self.assertGreater((max(created) - min(created)).days, 2 * 365)
        self.assertGreaterEqual(len({c.utcoffset() for c in created}), 3)
        videos = [a for a in lib if a["kind"] == "video" and not a["id"].startswith("BIG")]
        self.assertTrue(all(a["duration"] > 0 for a in videos))
        for a in lib[:6]:
            for r in a["resources"]:
                r2, data = self.get("/v1/assets/%s/res/%s" % (a["id"], r["rid"]))
                if r["mime"] == "image/jpeg":
                    self.assertEqual((data[:2], data[-2:]), (b"\xff\xd8", b"\xff\xd9"))
                    sof = data.index(b"\xff\xc0")
                    self.assertEqual(data[sof + 5:sof + 9], bytes(
                        [a["height"] >> 8, a["height"] & 255, a["width"] >> 8, a["width"] & 255]))
                else:
                    self.assertEqual((data[:4], data[8:12]), (b"RIFF", b"AVI "))
        # Items look different from one another.
        photos = [a for a in lib if a["resources"][0]["rid"] == "photo"]
        self.assertEqual(len({r["sha256"] for a in photos for r in a["resources"]}),
                         sum(len(a["resources"]) for a in photos))

    def test_sample_is_deterministic(self):
        same, other = Sim("--sample", "14", "--seed", "5", "--size", "3M"), Sim("--sample", "14", "--seed", "6")
        try:
            self.assertEqual(same.ctl("/library")["assets"], self.lib)
            self.assertNotEqual([a["id"] for a in other.ctl("/library")["assets"]], [a["id"] for a in self.lib])
        finally:
            same.stop()
            other.stop()

    def test_media_cache_serves_the_same_and_redraws_damaged_entries(self):
        cache = tempfile.mkdtemp(prefix="phone-sim-cache-")
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        args = ("--sample", "5", "--seed", "11", "--cache-dir", cache)
        sim = Sim(*args)
        try:
            first = sim.ctl("/library")["assets"]
        finally:
            sim.stop()
        folder = os.path.join(cache, "sample-media")
        entries = sorted(os.path.join(folder, name) for name in os.listdir(folder))
        self.assertEqual(len(entries), sum(len(a["resources"]) for a in first))
        with open(entries[0], "r+b") as f:
            f.truncate(100)
        with open(entries[1], "r+b") as f:
            f.seek(-10, os.SEEK_END)
            flipped = bytes([f.read(1)[0] ^ 1])
            f.seek(-10, os.SEEK_END)
            f.write(flipped)
        sim = Sim(*args)
        try:
            self.assertEqual(sim.ctl("/library")["assets"], first)
            token = sim.token()
            for a in first:
                for r in a["resources"]:
                    resp, data = sim.call("GET", "/v1/assets/%s/res/%s" % (a["id"], r["rid"]), token)
                    self.assertEqual(hashlib.sha256(data).hexdigest(), r["sha256"])
        finally:
            sim.stop()
        for path in entries[:2]:
            with open(path, "rb") as f:
                entry = f.read()
            self.assertEqual(hashlib.sha256(entry[32:]).digest(), entry[:32])

    def test_downloads_match_their_hashes(self):
        for a in self.lib:
            for r in a["resources"]:
                path = "/v1/assets/%s/res/%s" % (a["id"], r["rid"])
                resp, data = self.get(path)
                self.assertEqual(resp.status, 200)
                self.assertEqual(int(resp.getheader("Content-Length")), len(data))
                self.assertEqual(resp.getheader("Content-Type"), r["mime"])
                st, h = self.sim.json("GET", path + "/sha256", self.token)
                self.assertEqual(h, {"sha256": hashlib.sha256(data).hexdigest()})
                self.assertEqual(r["sha256"], h["sha256"])

    def test_ranges(self):
        big = next(a for a in self.lib if a["id"].startswith("BIG"))
        path = "/v1/assets/%s/res/video" % big["id"]
        _, full = self.get(path)
        size = len(full)
        self.assertEqual(size, 3 << 20)
        self.assertNotEqual(full[:1 << 20], full[1 << 20:2 << 20])
        for start in (1, (1 << 20) + 3, size - 1):
            with self.subTest(start=start):
                resp, data = self.get(path, {"Range": "bytes=%d-" % start})
                self.assertEqual(resp.status, 206)
                self.assertEqual(resp.getheader("Content-Range"), "bytes %d-%d/%d" % (start, size - 1, size))
                self.assertEqual(data, full[start:])
        for start in (size, size + 10):
            with self.subTest(start=start):
                resp, data = self.get(path, {"Range": "bytes=%d-" % start})
                self.assertEqual(resp.status, 416)
                self.assertEqual(resp.getheader("Content-Range"), "bytes */%d" % size)
                self.assertEqual(json.loads(data)["error"], "range_not_satisfiable")

    def test_thumbnails(self):
        a = self.lib[0]
        for px in (64, 256):
            resp, data = self.get("/v1/assets/%s/thumb?px=%d" % (a["id"], px))
            self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "image/jpeg"))
            sof = data.index(b"\xff\xc0")
            h, w = int.from_bytes(data[sof + 5:sof + 7], "big"), int.from_bytes(data[sof + 7:sof + 9], "big")
            self.assertLessEqual(abs(max(w, h) - px), 8)
        resp, data = self.get("/v1/assets/nope/thumb?px=64")
        self.assertEqual((resp.status, json.loads(data)["error"]), (404, "not_found"))

    def test_keep_alive_and_what_the_phone_saw(self):
        self.sim.ctl("/reset-seen", {})
        a = self.lib[0]
        path = "/v1/assets/%s/res/photo" % a["id"]
        c = self.sim.conn()
        self.get("/v1/info", conn=c)
        sock = c.sock
        _, data = self.get(path, {"Range": "bytes=10-"}, conn=c)
        self.assertIs(c.sock, sock)
        c.close()
        self.sim.call("GET", "/v1/info")
        seen = self.sim.ctl("/seen")
        reqs = seen["requests"]
        self.assertEqual([(r["path"], r["token"], r["tokenValid"]) for r in reqs],
                         [("/v1/info", True, True), (path, True, True), ("/v1/info", False, False)])
        self.assertEqual((reqs[1]["range"], reqs[1]["status"], reqs[1]["bytesSent"]), ("bytes=10-", 206, len(data)))
        self.assertEqual(seen["bytesSent"], sum(r["bytesSent"] for r in reqs))


class Deletion(SimCase):
    ARGS = ("--sample", "8", "--seed", "3")

    def setUp(self):
        self.sim.ctl("/restore", {})
        self.sim.ctl("/policy", {"delete": "accept", "delay": 0})

    def items(self, asset, rids=None, sha=None):
        return [{"id": asset["id"], "rid": r["rid"], "sha256": sha or r["sha256"]}
                for r in asset["resources"] if rids is None or r["rid"] in rids]

    def delete(self, items):
        return self.sim.json("POST", "/v1/delete", self.token, {"items": items})

    def ids(self):
        return [a["id"] for a in self.sim.listing(self.token)]

    def test_accept_deletes_only_fully_proven_assets(self):
        single = next(a for a in self.lib if len(a["resources"]) == 1)
        double = next(a for a in self.lib if len(a["resources"]) == 2)
        wrong = next(a for a in self.lib if len(a["resources"]) == 1 and a is not single)
        items = (self.items(single) + self.items(double, rids={"photo"}) + self.items(wrong, sha="0" * 64)
                 + [{"id": "gone", "rid": "photo", "sha256": "0" * 64}])
        st, answer = self.delete(items)
        self.assertEqual(st, 200, answer)
        self.assertEqual(answer, {"deleted": [single["id"]], "kept": [
            {"id": double["id"], "reason": "incomplete"}, {"id": wrong["id"], "reason": "hash_mismatch"},
            {"id": "gone", "reason": "not_found"}]})
        self.assertNotIn(single["id"], self.ids())
        r, _ = self.sim.call("GET", "/v1/assets/%s/res/photo" % single["id"], self.token)
        self.assertEqual(r.status, 404)
        # Asking again: the phone no longer has it.
        self.assertEqual(self.delete(self.items(single))[1]["kept"], [{"id": single["id"], "reason": "not_found"}])
        self.assertEqual([a["id"] for a in self.sim.ctl("/library")["trash"]], [single["id"]])
        self.assertEqual(self.sim.ctl("/restore", {})["restored"], [single["id"]])
        self.assertEqual(self.ids(), [a["id"] for a in self.lib])
        st, answer = self.delete(self.items(double))
        self.assertEqual(answer["deleted"], [double["id"]])

    def test_refusing_policies(self):
        asset = self.lib[0]
        cases = [("decline", 403, "cancelled", "ask"), ("off", 403, "delete_off", "off"),
                 ("unsupported", 501, "delete_unsupported", "unsupported"), ("busy", 409, "busy", "ask")]
        for policy, status, code, mode in cases:
            with self.subTest(policy):
                self.sim.ctl("/policy", {"delete": policy})
                self.assertEqual(self.sim.json("GET", "/v1/info", self.token)[1]["delete"], mode)
                st, answer = self.delete(self.items(asset))
                self.assertEqual((st, answer["error"]), (status, code))
                self.assertIn(asset["id"], self.ids())

    def test_busy_while_the_user_is_asked(self):
        self.sim.ctl("/policy", {"delay": 1.0})
        first = {}
        t = threading.Thread(target=lambda: first.update(answer=self.delete(self.items(self.lib[0]))))
        t.start()
        time.sleep(0.3)
        st, answer = self.delete(self.items(self.lib[1]))
        t.join()
        self.assertEqual((st, answer["error"]), (409, "busy"))
        self.assertEqual(first["answer"][1]["deleted"], [self.lib[0]["id"]])


class Faults(SimCase):
    ARGS = ("--sample", "9", "--seed", "11", "--size", "2M")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = next(a for a in cls.lib if a["id"].startswith("BIG"))
        cls.path = "/v1/assets/%s/res/video" % cls.big["id"]
        cls.size = 2 << 20

    def setUp(self):
        self.sim.ctl("/faults/clear", {})

    def fault(self, **kw):
        self.sim.ctl("/faults", kw)

    def get(self, path, headers=None):
        return self.sim.call("GET", path, self.token, headers=headers)

    def read_all(self, headers=None):
        """Downloads the big file; gives (response, bytes received, error)."""
        c = self.sim.conn()
        c.request("GET", self.path, headers=dict(headers or {}, Authorization="Bearer " + self.token))
        r = c.getresponse()
        got, err = bytearray(), None
        try:
            while True:
                piece = r.read(65536)
                if not piece:
                    break
                got += piece
        except (http.client.IncompleteRead, ssl.SSLError, ConnectionError) as e:
            err = e
        c.close()
        return r, bytes(got), err

    def test_stall(self):
        self.fault(stall={"after": 100000, "seconds": 1.2})
        t0 = time.monotonic()
        r, data, err = self.read_all()
        self.assertGreaterEqual(time.monotonic() - t0, 1.1)
        self.assertEqual((len(data), err), (self.size, None))

    def test_drop_once(self):
        self.fault(drop={"after": 300000, "count": 1})
        r, data, err = self.read_all()
        self.assertLessEqual(len(data), 300000)
        r, data, err = self.read_all()
        self.assertEqual((len(data), err), (self.size, None))

    def test_ignore_range_and_wrong_range_start(self):
        _, full = self.get(self.path)
        self.fault(ignoreRange=True)
        r, data = self.get(self.path, {"Range": "bytes=1000-"})
        self.assertEqual((r.status, data), (200, full))
        self.sim.ctl("/faults/clear", {})
        self.fault(rangeShift={"by": -1})
        r, data = self.get(self.path, {"Range": "bytes=1000-"})
        self.assertEqual(r.getheader("Content-Range"), "bytes 999-%d/%d" % (self.size - 1, self.size))
        self.assertEqual(data, full[999:])
        self.sim.ctl("/faults/clear", {})
        self.fault(short={"by": 10})
        r, data = self.get(self.path, {"Range": "bytes=1000-"})
        self.assertEqual(r.getheader("Content-Range"), "bytes 1000-%d/%d" % (self.size - 1, self.size))
        self.assertEqual(data, full[1000:-10])

    def test_hash_faults(self):
        a, b = self.lib[0], self.lib[1]

        def sha(x):
            path = "/v1/assets/%s/res/%s/sha256" % (x["id"], x["resources"][0]["rid"])
            return self.sim.json("GET", path, self.token)[1]["sha256"]

        self.fault(wrongHash={"id": a["id"], "rid": a["resources"][0]["rid"]})
        self.assertRegex(sha(a), r"^[0-9a-f]{64}$")
        self.assertNotEqual(sha(a), a["resources"][0]["sha256"])
        self.assertEqual(sha(b), b["resources"][0]["sha256"])
        for form in ("upper", "short", "long"):
            with self.subTest(form):
                self.fault(malformedHash={"id": a["id"], "form": form})
                self.assertNotRegex(sha(a), r"^[0-9a-f]{64}$")

    def test_huge_json(self):
        self.fault(hugeJson={"path": "/v1/assets"})
        r, data = self.get("/v1/assets?limit=500")
        self.assertGreater(len(data), 16 << 20)
        self.assertEqual(len(json.loads(data)["assets"]), len(self.lib))

    def test_slow_sending(self):
        self.fault(rate={"bytesPerSecond": 4_000_000, "id": self.big["id"]})
        t0 = time.monotonic()
        _, data, err = self.read_all()
        self.assertEqual(len(data), self.size)
        self.assertGreaterEqual(time.monotonic() - t0, self.size / 4_000_000 * 0.9)
        # Other assets keep their speed.
        t0 = time.monotonic()
        self.get("/v1/assets/%s/res/%s" % (self.lib[0]["id"], self.lib[0]["resources"][0]["rid"]))
        self.assertLess(time.monotonic() - t0, 0.5)

    def test_protocol_version(self):
        self.fault(version=2)
        self.assertEqual(self.sim.json("GET", "/v1/info")[1]["v"], 2)

    def test_forced_status(self):
        self.fault(status={"path": "/v1/assets", "status": 503, "count": 1})
        self.assertEqual(self.sim.json("GET", "/v1/assets?limit=1", self.token), (503, {
            "error": "busy", "message": "forced by a test"}))
        self.assertEqual(self.sim.json("GET", "/v1/assets?limit=1", self.token)[0], 200)
        self.fault(status={"path": "/v1/info", "status": 401, "body": "nope"})
        r, data = self.sim.call("GET", "/v1/info")
        self.assertEqual((r.status, data), (401, b"nope"))

    def test_revoked_tokens(self):
        self.fault(revokeTokens=True)
        self.assertEqual(self.sim.json("GET", "/v1/assets?limit=1", self.token)[0], 401)
        self.assertFalse(self.sim.json("GET", "/v1/info", self.token)[1]["paired"])
        self.sim.ctl("/faults", {"revokeTokens": None})
        self.assertEqual(self.sim.json("GET", "/v1/assets?limit=1", self.token)[0], 200)

    def test_partial_access(self):
        self.assertNotIn("access", self.sim.json("GET", "/v1/info")[1])
        self.fault(access="partial")
        self.assertEqual(self.sim.json("GET", "/v1/info")[1]["access"], "partial")
        shown = {a["id"] for a in self.sim.listing(self.token)}
        hidden = [a for a in self.lib if a["id"] not in shown]
        self.assertTrue(hidden and shown)
        r, _ = self.get("/v1/assets/%s/res/%s" % (hidden[0]["id"], hidden[0]["resources"][0]["rid"]))
        self.assertEqual(r.status, 404)

    def test_chunked_answers(self):
        _, full = self.get(self.path)
        self.fault(chunked=True)
        for path, want in ((self.path, full), ("/v1/info", None)):
            r, data = self.get(path)
            self.assertEqual((r.getheader("Transfer-Encoding"), r.getheader("Content-Length")), ("chunked", None))
            if want is not None:
                self.assertEqual(data, want)
            else:
                self.assertEqual(json.loads(data)["v"], 1)

    def test_modified_changes(self):
        target = self.lib[2]["id"]
        self.fault(modifiedChanges=[target])
        first, second = self.sim.listing(self.token), self.sim.listing(self.token)
        for a, b in zip(first, second):
            self.assertEqual(a["modified"] != b["modified"], a["id"] == target, a["id"])

    def test_vanish_and_come_back(self):
        target = self.lib[1]["id"]
        self.fault(vanish=[target])
        self.assertNotIn(target, [a["id"] for a in self.sim.listing(self.token)])
        self.assertEqual(self.sim.json("GET", "/v1/assets/%s/res/photo/sha256" % target, self.token)[0], 404)
        self.sim.ctl("/faults", {"vanish": None})
        self.assertIn(target, [a["id"] for a in self.sim.listing(self.token)])

    def test_hostile_json(self):
        self.fault(deepJson={"bytes": 4096, "count": 1})
        r, data = self.get("/v1/assets?limit=5")
        self.assertEqual(data, b"[" * 4096)
        self.fault(deepJson={"bytes": 4096, "closed": True, "count": 1})
        self.assertEqual(self.get("/v1/assets?limit=5")[1], b"[" * 2048 + b"]" * 2048)
        self.fault(hugeJson={"bytes": 1 << 20, "unclosed": True})
        r, data = self.get("/v1/assets?limit=5")
        self.assertEqual((len(data), data[-1:]), (1 << 20, b"x"))

    def test_ill_formed_utf8_names(self):
        target = self.lib[0]["id"]
        self.fault(badUtf8Names={"ids": [target]})
        r, data = self.get("/v1/assets?limit=500")
        with self.assertRaises(UnicodeDecodeError):
            data.decode()
        page = json.loads(data.decode(errors="replace"))
        bad = [a["id"] for a in page["assets"] if a["resources"][0]["name"].startswith("\ufffd")]
        self.assertEqual(bad, [target])

    def test_extra_ids_in_a_delete_answer(self):
        self.sim.ctl("/policy", {"delete": "accept", "delay": 0})
        self.fault(extraDeleteIds={"ids": ["never-asked"]})
        st, answer = self.sim.json("POST", "/v1/delete", self.token, {"items": []})
        self.assertEqual(answer["deleted"], [])  # nothing asked, nothing answered
        st, answer = self.sim.json("POST", "/v1/delete", self.token,
                                   {"items": [{"id": "nosuch", "rid": "photo", "sha256": "0" * 64}]})
        self.assertEqual(answer, {"deleted": ["never-asked"], "kept": [{"id": "nosuch", "reason": "not_found"}]})

    def test_body_held_open_after_its_value(self):
        self.fault(openBody={"path": "/v1/info", "extra": 100})
        c = self.sim.conn()
        c.request("GET", "/v1/info")
        r = c.getresponse()
        value = json.JSONDecoder().raw_decode(r.read1(65536).decode())[0]
        self.assertEqual(value["v"], 1)
        self.sim.ctl("/faults/clear", {})  # releases the held answer
        with self.assertRaises((http.client.IncompleteRead, ConnectionError, ssl.SSLError)):
            r.read()
        c.close()

    def test_answer_made_then_held_back(self):
        self.fault(hold={"path": "/v1/assets", "count": 1})
        c = self.sim.conn()
        c.request("GET", "/v1/assets?limit=500", headers={"Authorization": "Bearer " + self.token})
        while not [q for q in self.sim.ctl("/seen")["requests"] if q["path"] == "/v1/assets" and q.get("stalled")]:
            time.sleep(0.02)
        self.sim.ctl("/faults", {"vanish": [self.lib[0]["id"]]})
        self.sim.ctl("/faults", {"hold": None})  # releases the held answer
        ids = [a["id"] for a in json.loads(c.getresponse().read())["assets"]]
        self.assertIn(self.lib[0]["id"], ids)  # as it was when the answer was made
        self.assertNotIn(self.lib[0]["id"], [a["id"] for a in json.loads(self.get("/v1/assets?limit=500")[1])["assets"]])
        c.close()

    def test_thumbnail_held_until_cleared(self):
        target, other = self.lib[0]["id"], self.lib[1]["id"]
        self.fault(thumbStall={"id": target})
        c = self.sim.conn()
        c.request("GET", "/v1/assets/%s/thumb?px=64" % target, headers={"Authorization": "Bearer " + self.token})
        path = "/v1/assets/%s/thumb" % target
        while not [q for q in self.sim.ctl("/seen")["requests"] if q["path"] == path and q.get("stalled")]:
            time.sleep(0.02)
        r, data = self.get("/v1/assets/%s/thumb?px=64" % other)  # another asset's is not held
        self.assertEqual((r.status, data[:2]), (200, b"\xff\xd8"))
        self.sim.ctl("/faults/clear", {})  # releases the held answer
        r = c.getresponse()
        self.assertEqual((r.status, r.read()[:2]), (200, b"\xff\xd8"))
        c.close()

    def test_certificate_swap_after_the_first_handshake(self):
        first = self.sim.seen_fingerprint()
        self.fault(certSwap={"after": 1})
        self.assertEqual(self.sim.seen_fingerprint(), first)
        swapped = self.sim.seen_fingerprint()
        self.assertNotEqual(swapped, first)
        r, _ = self.get("/v1/info")
        self.assertEqual(r.getheader("Connection"), "close")
        self.sim.ctl("/faults/clear", {})
        self.assertEqual(self.sim.seen_fingerprint(), first)

    def test_refused_handshake(self):
        self.fault(refuseHandshake=True)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            self.sim.call("GET", "/v1/info")
        self.sim.ctl("/faults/clear", {})
        self.assertEqual(self.sim.call("GET", "/v1/info")[0].status, 200)

    def test_unknown_fault_is_refused(self):
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.fault(stal={"after": 1})
        self.assertEqual(e.exception.code, 400)


MDNS_QUERY = b"\0\0\0\0\0\1\0\0\0\0\0\0\x09_quaylark\x04_tcp\x05local\x00\x00\x0c\x00\x01"
ASK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.1"))
s.settimeout(2)
for _ in range(5):
    s.sendto(bytes.fromhex(sys.argv[1]), ("224.0.0.251", 5353))
    try:
        sys.stdout.write(s.recvfrom(9000)[0].hex())
        break
    except socket.timeout:
        pass
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and ip netns")
class Announcement(unittest.TestCase):
    """Multicast DNS only ever inside two namespaces joined by a veth pair."""

    def run_ip(self, *args):
        subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def setUp(self):
        tag = "%d" % os.getpid()
        self.laptop, self.phone = "qksim-l" + tag, "qksim-p" + tag
        try:
            self.run_ip("netns", "add", self.laptop)
        except subprocess.CalledProcessError:
            self.skipTest("ip netns is not available")
        self.addCleanup(self.run_ip, "netns", "del", self.laptop)
        self.run_ip("netns", "add", self.phone)
        self.addCleanup(self.run_ip, "netns", "del", self.phone)
        self.run_ip("link", "add", "qkl" + tag, "netns", self.laptop, "type", "veth", "peer", "name", "qkp" + tag,
                    "netns", self.phone)
        for ns, dev, addr in ((self.laptop, "qkl" + tag, "10.77.0.1/24"), (self.phone, "qkp" + tag, "10.77.0.2/24")):
            self.run_ip("-n", ns, "addr", "add", addr, "dev", dev)
            self.run_ip("-n", ns, "link", "set", dev, "up")
            self.run_ip("-n", ns, "link", "set", "lo", "up")
            self.run_ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

    def test_announces_service_with_txt_keys(self):
        sim = Sim("--sample", "1", "--host", "10.77.0.2", "--mdns", prefix=("ip", "netns", "exec", self.phone))
        try:
            time.sleep(1)
            out = subprocess.run(["ip", "netns", "exec", self.laptop, PYTHON, "-c", ASK, MDNS_QUERY.hex()],
                                 capture_output=True, text=True, timeout=30).stdout
            answer = bytes.fromhex(out)
            self.assertIn(b"\x09_quaylark\x04_tcp\x05local", answer)
            # TXT data is a run of length-prefixed strings.
            for want in (b"v=1", b"id=" + sim.state["deviceId"].encode(),
                         b"fp=" + sim.state["fingerprint"][:16].encode(), b"os=ios"):
                self.assertIn(bytes([len(want)]) + want, answer)
            self.assertIn(b"\x00\x00\x00\x00" + sim.port.to_bytes(2, "big"), answer)
        finally:
            sim.stop()

    def test_refused_outside_a_namespace(self):
        d = tempfile.mkdtemp(prefix="phone-sim-test-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        r = subprocess.run([PYTHON, os.path.join(HERE, "phone_sim.py"), "--port", "0", "--mdns", "--state-dir", d],
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("network namespace", r.stderr)


if __name__ == "__main__":
    result = unittest.TextTestRunner(verbosity=1, stream=sys.stderr).run(
        unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
