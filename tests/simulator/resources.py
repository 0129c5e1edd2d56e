"""Resources in memory: "/TYPE/create", "/append", "/list", "/info", "/get",
"/download" and "/delete" for the seven resource types."""

import asyncio
import base64
import binascii
import datetime
import hashlib
import json
import uuid

from protocol import failed, reply_to

TYPES = ["UNDEFINED", "FIRMWARE_UPDATE", "WAVE", "CALIB_MESH", "OSTREL_BINARY", "DEBUG_INFO", "JOB_RESULT"]

# The bytes of a generated resource: byte i is i % 251, so that a piece moved,
# lost or repeated anywhere shows.
_PERIOD = bytes(range(251))


def pattern(size):
    return (_PERIOD * (size // len(_PERIOD) + 1))[:size]


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def _not_found(resource_id):
    return failed("ID_NOT_FOUND", "could not find {0} with {1} '{2}'", ["resource", "resource_id", resource_id])


class StoredResource:
    def __init__(self, kind, name, data=b"", **members):
        stamp = _now()
        self.info = {"resource_id": uuid.uuid4().hex, "type": kind, "sub_type": "DEFAULT", "created_by": "CLIENT",
                     "job_id": "", "name": name, "created": stamp, "updated": stamp, "size": 0, "header": None,
                     **members}
        self.data = bytearray(data)
        self.info["size"] = len(self.data)

    def append(self, data):
        self.data += data
        self.info["size"] = len(self.data)
        self.info["updated"] = _now()


class Resources:
    def __init__(self, workstation):
        self.workstation = workstation
        self.stores = {kind: {} for kind in TYPES}
        # "after": the download's bytes follow its reply; "before": they precede it.
        self.download_order = "after"
        self.download_delay = 0
        # After that many more "/get" answers the resource read is deleted, as by another client.
        self.delete_after_gets = None
        # A busy workstation answers "/get" with pieces of at most this many bytes, if given.
        self.get_piece_limit = None
        # The delays of the next downloads, one each; download_delay applies after them.
        self.next_download_delays = []
        # The pauses between the first and the second message (the reply and the
        # bytes, in the default order) of the next downloads, one each; none after them.
        self.next_download_gaps = []
        # The end of the latest download of each connection: a connection's
        # downloads are answered in the order they were asked for.
        self.latest_delivery = {}

    def lookup(self, kind, request):
        return self.stores[kind].get(request.get("resource_id"))

    def endpoints(self, kind):
        store = self.stores[kind]

        async def create(peer, request):
            name = request.get("name")
            if not isinstance(name, str):
                return failed("PARAMETER_MISSING", "parameter '{0}' missing", ["name"])
            resource = StoredResource(kind, name)
            store[resource.info["resource_id"]] = resource
            return {"resource": resource.info}

        async def append(peer, request):
            resource = self.lookup(kind, request)
            if resource is None:
                return _not_found(request.get("resource_id"))
            try:
                data = base64.b64decode(request.get("data", ""), validate=True)
            except (binascii.Error, TypeError, ValueError):
                return failed("RESOURCE_CONTENT_INVALID", "resource content invalid: {0}", ["data"])
            resource.append(data)
            return {}

        async def listing(peer, request):
            return {"resources": [resource.info for resource in store.values()]}

        async def info(peer, request):
            resource = self.lookup(kind, request)
            return _not_found(request.get("resource_id")) if resource is None else {"resource": resource.info}

        async def get(peer, request):
            resource = self.lookup(kind, request)
            if resource is None:
                return _not_found(request.get("resource_id"))
            offset, limit = request.get("offset", 0), request.get("limit", 0)
            if self.get_piece_limit is not None:
                limit = min(limit, self.get_piece_limit)
            piece = bytes(resource.data[offset:offset + limit])
            if self.delete_after_gets is not None:
                self.delete_after_gets -= 1
                if self.delete_after_gets == 0:
                    self.delete_after_gets = None
                    del store[resource.info["resource_id"]]
            return {"data": base64.b64encode(piece).decode(), "resource_total_size": len(resource.data)}

        async def download(peer, request):
            resource = self.lookup(kind, request)
            if resource is None:
                return _not_found(request.get("resource_id"))
            delay = self.next_download_delays.pop(0) if self.next_download_delays else self.download_delay
            gap = self.next_download_gaps.pop(0) if self.next_download_gaps else 0
            previous = self.latest_delivery.get(peer)
            done = asyncio.get_running_loop().create_future()
            self.latest_delivery[peer] = done
            self.workstation.spawn(self.deliver(peer, request, bytes(resource.data), delay, previous, done, gap))
            return None

        async def delete(peer, request):
            if store.pop(request.get("resource_id"), None) is None:
                return _not_found(request.get("resource_id"))
            return {}

        return {"create": create, "append": append, "list": listing, "info": info, "get": get,
                "download": download, "delete": delete}

    async def deliver(self, peer, request, data, delay, previous, done, gap=0):
        """The reply and the bytes of one download, in the configured order, `delay`
        seconds after the request and not before those of the connection's download
        asked for before it, the second `gap` seconds after the first."""
        loop = asyncio.get_running_loop()
        due = loop.time() + delay
        try:
            if previous is not None:
                await previous
            await asyncio.sleep(max(0.0, due - loop.time()))
            reply = json.dumps(reply_to(request, {}))
            first, second = (data, reply) if self.download_order == "before" else (reply, data)
            await peer.connection.send(first)
            await asyncio.sleep(gap)
            await peer.connection.send(second)
        finally:
            done.set_result(None)

    # Control commands

    async def cmd_resource_put(self, type, name="", data=None, size=None, **members):
        """Stores a resource: `data` (base64) or `size` bytes of the pattern; other
        members (sub_type, created_by, job_id, header) as given. Replies its info."""
        content = base64.b64decode(data) if data is not None else pattern(size or 0)
        resource = StoredResource(type, name, content, **members)
        self.stores[type][resource.info["resource_id"]] = resource
        return {"resource": resource.info}

    async def cmd_resource_contents(self, type, resource_id):
        """The stored bytes of a resource: length, sha256 and whether they are the pattern."""
        data = bytes(self.stores[type][resource_id].data)
        return {"length": len(data), "sha256": hashlib.sha256(data).hexdigest(), "is_pattern": data == pattern(len(data))}

    async def cmd_resource_options(self, download_order=None, download_delay=None, next_download_delays=None,
                                   next_download_gaps=None, delete_after_gets=None, get_piece_limit=None):
        if get_piece_limit is not None:
            self.get_piece_limit = get_piece_limit or None
        if delete_after_gets is not None:
            if delete_after_gets < 1:
                raise ValueError(f"delete_after_gets must be at least 1, not {delete_after_gets!r}")
            self.delete_after_gets = delete_after_gets
        if download_order is not None:
            if download_order not in ("before", "after"):
                raise ValueError(f"unknown download order {download_order!r}")
            self.download_order = download_order
        if download_delay is not None:
            self.download_delay = download_delay
        if next_download_delays is not None:
            self.next_download_delays = list(next_download_delays)
        if next_download_gaps is not None:
            self.next_download_gaps = list(next_download_gaps)


def register(workstation):
    resources = Resources(workstation)
    # Jobs that take a stored resource (the mesh file) find it here.
    workstation.resources = resources
    for kind in TYPES:
        for operation, handler in resources.endpoints(kind).items():
            workstation.endpoints[f"/{kind}/{operation}"] = handler
    workstation.commands.update({
        "resource_put": resources.cmd_resource_put,
        "resource_contents": resources.cmd_resource_contents,
        "resource_options": resources.cmd_resource_options,
    })
