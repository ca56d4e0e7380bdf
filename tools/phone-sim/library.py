"""The simulated phone's library: assets, their resources and the bytes behind them.

Resource bytes are never held whole unless they are small generated media
that could not be cached: folder files are read from disk, sample media from
their cache entries, and benchmark files are generated on the fly, 1 MiB at a
time, so a multi-gigabyte "video" costs one pattern buffer.
"""

import datetime as dt
import hashlib
import json
import mimetypes
import multiprocessing
import os
import random
import tempfile
import threading

import media

CHUNK = 1 << 20


class Source:
    size = 0

    def chunks(self, start, end):
        """Yields the bytes [start, end) in pieces of at most CHUNK."""
        raise NotImplementedError

    def cache_key(self):
        return None


class BytesSource(Source):
    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.digest = hashlib.sha256(data).hexdigest()

    def chunks(self, start, end):
        mv = memoryview(self.data)
        for off in range(start, end, CHUNK):
            yield mv[off : min(end, off + CHUNK)]


class FileSource(Source):
    offset = 0

    def __init__(self, path):
        self.path = path
        st = os.stat(path)
        self.size = st.st_size
        self.mtime_ns = st.st_mtime_ns

    def chunks(self, start, end):
        with open(self.path, "rb") as f:
            f.seek(self.offset + start)
            left = end - start
            while left > 0:
                data = f.read(min(CHUNK, left))
                if not data:
                    return
                left -= len(data)
                yield data

    def cache_key(self):
        return "file:%s:%d:%d" % (self.path, self.size, self.mtime_ns)


class CachedSource(FileSource):
    """Generated media read from its cache entry, whose digest was checked
    when the entry was loaded or written."""

    offset = 32  # the entry's SHA-256 header

    def __init__(self, path, size, digest, recipe):
        self.path, self.size, self.digest, self.recipe = path, size, digest, recipe

    def chunks(self, start, end):
        try:
            yield from super().chunks(start, end)
        except FileNotFoundError:
            # The cache was cleared under a running phone: the recipe still
            # makes the same bytes, which beats failing the download.
            yield from BytesSource(media.render(self.recipe)).chunks(start, end)


class MediaCache:
    """Sample media on disk, so a large sample is drawn once rather than at
    every start. An entry is named by the generator's version and the recipe,
    which together fix every byte, and holds the SHA-256 of the media followed
    by the media: a truncated or damaged entry fails the check and is made
    again. Entries appear whole through os.replace, so simulators sharing the
    folder never read one half-written."""

    def __init__(self, root):
        self.dir = None
        if root:
            d = os.path.join(root, "sample-media")
            try:
                os.makedirs(d, mode=0o700, exist_ok=True)
                self.dir = d
            except OSError:
                pass

    def path(self, recipe):
        key = hashlib.sha256(repr((media.VERSION,) + recipe).encode()).hexdigest()[:32]
        return os.path.join(self.dir, key)

    def load(self, recipe):
        if self.dir is None:
            return None
        path = self.path(recipe)
        try:
            with open(path, "rb") as f:
                entry = f.read()
        except OSError:
            return None
        digest = hashlib.sha256(entry[32:])
        if len(entry) < 32 or digest.digest() != entry[:32]:
            return None
        return CachedSource(path, len(entry) - 32, digest.hexdigest(), recipe)

    def make(self, recipe):
        """Draws the recipe and stores it; the bytes themselves are returned
        only when they could not be stored."""
        data = media.render(recipe)
        digest = hashlib.sha256(data)
        if self.dir is not None:
            path = self.path(recipe)
            fd, tmp = tempfile.mkstemp(dir=self.dir, prefix=".new-")
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(digest.digest())
                    f.write(data)
                os.replace(tmp, path)
                return CachedSource(path, len(data), digest.hexdigest(), recipe)
            except OSError:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
        return BytesSource(data)

    def sources(self, recipes):
        """One source per recipe, loading what the cache holds and drawing the
        rest on every core: drawing is pure Python, some 20 ms an item."""
        out = [self.load(r) for r in recipes]
        missing = [k for k, src in enumerate(out) if src is None]
        workers = min(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1,
                      len(missing) // 8)
        if workers > 1:
            # Forking is safe here: the library is built before any thread starts.
            ctx = multiprocessing.get_context("fork")
            with ctx.Pool(workers) as pool:
                made = pool.map(self.make, [recipes[k] for k in missing], chunksize=8)
        else:
            made = [self.make(recipes[k]) for k in missing]
        for k, src in zip(missing, made):
            out[k] = src
        return out


class PatternSource(Source):
    """Deterministic bytes of any length: a 1 MiB random pattern whose first 8
    bytes are replaced by the chunk's number, so no two chunks are equal."""

    def __init__(self, key, size):
        self.key = key
        self.size = size
        self._pattern = None

    def pattern(self):
        if self._pattern is None:
            self._pattern = random.Random(self.key).randbytes(CHUNK)
        return self._pattern

    def chunks(self, start, end):
        buf = bytearray(self.pattern())
        mv = memoryview(buf)
        k = start // CHUNK
        off = start % CHUNK
        pos = start
        while pos < end:
            buf[0:8] = k.to_bytes(8, "big")
            n = min(CHUNK - off, end - pos)
            yield mv[off : off + n]
            pos += n
            off = 0
            k += 1

    def cache_key(self):
        return "pattern:v1:%s:%d" % (self.key, self.size)


class Resource:
    def __init__(self, rid, name, mime, source, hide_size=False):
        self.rid, self.name, self.mime, self.source = rid, name, mime, source
        self.hide_size = hide_size

    def wire(self):
        return {
            "rid": self.rid,
            "name": self.name,
            "mime": self.mime,
            "size": None if self.hide_size else self.source.size,
        }


class Asset:
    def __init__(self, ordinal, aid, kind, created, modified, width, height, duration, resources, scene=None):
        self.ordinal, self.id, self.kind = ordinal, aid, kind
        self.created, self.modified = created, modified
        self.width, self.height, self.duration = width, height, duration
        self.resources = resources
        self.scene = scene

    def resource(self, rid):
        for r in self.resources:
            if r.rid == rid:
                return r
        return None

    def wire(self, modified=None):
        return {
            "id": self.id,
            "kind": self.kind,
            "created": self.created,
            "modified": modified or self.modified,
            "width": self.width,
            "height": self.height,
            "duration": self.duration,
            "resources": [r.wire() for r in self.resources],
        }

    def thumb(self, px):
        scene = self.scene or placeholder_scene(self.id, self.kind)
        w, h = (self.width, self.height) if self.width and self.height else (4, 3)
        return scene.thumb(w, h, px)


def placeholder_scene(aid, kind):
    n = int(hashlib.sha256(aid.encode()).hexdigest()[:8], 16)
    return media.Scene((n % 1000) / 1000, 0.25, 0.3, "V" if kind == "video" else str(n % 100))


def rfc3339(t):
    s = t.isoformat()
    return s[:-6] + "Z" if s.endswith("+00:00") else s


class Hashes:
    """SHA-256 of resources, computed by streaming once and cached in memory
    and in the state folder, so a big file is hashed once across restarts."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.busy = {}
        self.cache = {}
        try:
            with open(path) as f:
                self.cache = json.load(f)
        except (OSError, ValueError):
            pass

    def of(self, source):
        if getattr(source, "digest", None):
            return source.digest
        key = source.cache_key()
        while True:
            with self.lock:
                if key in self.cache:
                    return self.cache[key]
                ev = self.busy.get(key)
                if ev is None:
                    self.busy[key] = threading.Event()
                    break
            ev.wait()
        try:
            h = hashlib.sha256()
            for piece in source.chunks(0, source.size):
                h.update(piece)
            with self.lock:
                self.cache[key] = h.hexdigest()
                self._save()
                return self.cache[key]
        finally:
            with self.lock:
                self.busy.pop(key).set()

    def _save(self):
        keep = self.cache
        tmp = self.path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(keep, f)
            os.replace(tmp, self.path)
        except OSError:
            pass


OFFSETS = ["Z", "+02:00", "-05:00", "+05:30", "+09:00", "-08:00", "+01:00", "-03:00"]


def moment(rng, sec, offset):
    """The created and modified texts of an item taken sec seconds into 2022
    (and later), in the zone of offset ("Z", "+02:00"); modified is up to 30
    days after."""
    tz = dt.timezone.utc
    if offset != "Z":
        sign = 1 if offset[0] == "+" else -1
        tz = dt.timezone(sign * dt.timedelta(hours=int(offset[1:3]), minutes=int(offset[4:6])))
    taken = (dt.datetime(2022, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(seconds=sec)).astimezone(tz)
    return rfc3339(taken), rfc3339(taken + dt.timedelta(seconds=rng.randrange(0, 86400 * 30)))


def sample(n, seed, big_sizes=(), cache_dir=None):
    """A deterministic library of n items spread over three years, plus one
    benchmark video per entry of big_sizes. Media are drawn once into
    cache_dir and read from there afterwards."""
    rng = random.Random(seed)
    span = 3 * 365 * 86400
    moments = sorted(rng.randrange(span) for _ in range(n))
    assets, pending, recipes = [], [], []
    for i, sec in enumerate(moments):
        offset = OFFSETS[rng.randrange(len(OFFSETS))] if i >= len(OFFSETS) else OFFSETS[i]
        created, modified = moment(rng, sec, offset)
        # Every kind appears in the first few items so small samples cover them all.
        kind = ["photo", "video", "live", "edited"][i] if i < 4 else rng.choices(
            ["photo", "video", "live", "edited"], [6, 2, 1.5, 1.5]
        )[0]
        number = 1000 + i
        aid = "S%04d-%08X" % (i, rng.getrandbits(32))
        look = (rng.random(), 0.15 + 0.7 * rng.random(), 0.15 + 0.3 * rng.random(), str(i + 1), 0.5 + rng.random())
        scene = media.Scene(*look)
        portrait = rng.random() < 0.3
        w, h = (480, 640) if portrait else (640, 480)
        hide = i % 9 == 5
        res = []
        duration = None
        # Resources get their sources below, once every recipe is known, so
        # the drawing can be shared out and the cache asked in one go.
        if kind == "video":
            frames = 8 + rng.randrange(17)
            vw, vh = (120, 160) if portrait else (160, 120)
            res.append(Resource("video", "IMG_%04d.AVI" % number, "video/x-msvideo", None, hide))
            recipes.append(("avi", look, vw, vh, frames, 4))
            w, h, duration = vw, vh, frames / 4
        else:
            res.append(Resource("photo", "IMG_%04d.JPG" % number, "image/jpeg", None, hide))
            recipes.append(("jpeg", look, w, h, False))
            if kind == "live":
                res.append(Resource("video", "IMG_%04d.AVI" % number, "video/x-msvideo", None, hide))
                recipes.append(("avi", look, w // 4, h // 4, 6, 4))
            elif kind == "edited":
                res.append(Resource("edited", "IMG_E%04d.JPG" % number, "image/jpeg", None, hide))
                recipes.append(("jpeg", look, w, h, True))
        pending += res
        assets.append(Asset(i, aid, "video" if kind == "video" else "photo", created, modified, w, h, duration,
                            res, scene))
    for r, src in zip(pending, MediaCache(cache_dir).sources(recipes)):
        r.source = src
    for k, size in enumerate(big_sizes):
        taken = rfc3339(dt.datetime(2025, 1, 1, 12, 0, k, tzinfo=dt.timezone.utc))
        aid = "BIG%d-%d" % (k + 1, size)
        src = PatternSource("%s:%s" % (seed, aid), size)
        res = [Resource("video", "BIG_%04d.MP4" % (k + 1), "video/mp4", src)]
        assets.append(Asset(n + k, aid, "video", taken, taken, 1920, 1080, 60.0, res))
    return assets


def plain(n, seed):
    """A deterministic library of n items whose files are a few KiB of pattern
    bytes: nothing is drawn, so libraries of tens of thousands of items start
    at once (listing benchmarks). Kinds and resources as in sample()."""
    rng = random.Random("plain:%s" % seed)
    span = 3 * 365 * 86400
    assets = []
    for i, sec in enumerate(sorted(rng.randrange(span) for _ in range(n))):
        created, modified = moment(rng, sec, OFFSETS[rng.randrange(len(OFFSETS))])
        kind = rng.choices(["photo", "video", "live", "edited"], [6, 2, 1.5, 1.5])[0]
        aid = "P%06d-%08X" % (i, rng.getrandbits(32))
        number = 1000 + i % 9000

        def src(rid):
            return PatternSource("plain:%s:%s:%s" % (seed, aid, rid), 2048 + rng.randrange(6144))

        if kind == "video":
            res = [Resource("video", "IMG_%04d.MOV" % number, "video/quicktime", src("video"))]
            duration = 1.0 + rng.randrange(600) / 10
        else:
            res = [Resource("photo", "IMG_%04d.HEIC" % number, "image/heic", src("photo"))]
            duration = None
            if kind == "live":
                res.append(Resource("video", "IMG_%04d.MOV" % number, "video/quicktime", src("video")))
            elif kind == "edited":
                res.append(Resource("edited", "IMG_E%04d.HEIC" % number, "image/heic", src("edited")))
        assets.append(Asset(i, aid, "video" if kind == "video" else "photo", created, modified, 4032, 3024, duration,
                            res))
    return assets


def from_folder(root):
    """Assets from the files under root: kind from the file type, a live photo
    from a picture and a video sharing a base name, an edited version from a
    picture named like its original plus "_edited", dates from the files."""
    groups = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.startswith("."):
                continue
            mime = mimetypes.guess_type(name)[0] or ""
            if not (mime.startswith("image/") or mime.startswith("video/")):
                continue
            stem, _ = os.path.splitext(name)
            edited = stem.lower().endswith("_edited")
            if edited:
                stem = stem[: -len("_edited")]
            key = os.path.join(os.path.relpath(dirpath, root), stem).lower()
            groups.setdefault(key, []).append((os.path.join(dirpath, name), name, mime, edited))
    assets = []
    for key in sorted(groups):
        files = groups[key]
        pics = [f for f in files if f[2].startswith("image/") and not f[3]]
        vids = [f for f in files if f[2].startswith("video/")]
        edits = [f for f in files if f[3] and f[2].startswith("image/")]
        res = []
        if pics:
            res.append(Resource("photo", pics[0][1], pics[0][2], FileSource(pics[0][0])))
        if vids:
            res.append(Resource("video", vids[0][1], vids[0][2], FileSource(vids[0][0])))
        if edits:
            res.append(Resource("edited", edits[0][1], edits[0][2], FileSource(edits[0][0])))
        if not res:
            continue
        first = pics[0] if pics else vids[0]
        st = os.stat(first[0])
        taken = dt.datetime.fromtimestamp(st.st_mtime).astimezone()
        when = rfc3339(taken.replace(microsecond=0))
        w = h = 0
        if pics and pics[0][2] == "image/jpeg":
            with open(pics[0][0], "rb") as f:
                wh = media.jpeg_size(f.read(1 << 16))
            if wh:
                w, h = wh
        aid = "F" + hashlib.sha256(key.encode()).hexdigest()[:20]
        kind = "photo" if pics else "video"
        assets.append(Asset(len(assets), aid, kind, when, when, w, h, None, res))
    return assets
