#!/usr/bin/python3
"""Stand-ins for the Cloudflare API (/client/v4/...) and the Backblaze B2 API
(/b2api/v3/...) on one HTTPS server, for tests only. Built on
https_stand_in.py: same arguments ([--while-stdin] DIR [PORT]), same certificates, the same
request records (an Authorization value only as its SHA-256), and a scripted
route still wins over the stateful API (to answer errors, HTML, a redirect,
an oversized or a hanging reply...).

The state is seeded from DIR/state.json (read again whenever it changes) and
written after every change to DIR/state-now.json:
{"cloudflare": {"accounts": [{"id", "name"}],
                "tokens": [{"id", "value", "accounts": [account ids], ...}],
                "buckets": {account id: [{"name", "public"}]},
                "permission_groups": [...]   (a default list when absent)},
 "b2": {"keys": [{"keyId", "key", "accountId", "capabilities", "bucketId", "keyName"}],
        "buckets": [{"bucketId", "bucketName", "bucketType", "accountId"}],
        "s3ApiUrl": "https://s3.<region>.example" (the address answered),
        "apiUrlSuffix": "/" (appended to the API address answered)},
 "delay_ms": a wait before every answer of the stateful API (a slow provider),
 "quote_secrets": true: deleting the pasted credential is refused with a
   message that quotes every secret the conversation was given since the
   paste (Cloudflare: each made token's id, value and the value's SHA-256;
   Backblaze: the session token, each made key's id and key and their
   Basic pair), which are written to "quoted" in DIR/state-now.json}
"""

import base64
import hashlib
import json
import os
import secrets
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_stand_in as base  # noqa: E402

SEED = os.path.join(base.DIR, "state.json")
NOW = os.path.join(base.DIR, "state-now.json")

R2_WRITE = "Workers R2 Storage Bucket Item Write"
DEFAULT_GROUPS = [
    {"id": "c8fed203ed3043cba015a93ad1616f1f", "name": "Zone Read", "scopes": ["com.cloudflare.api.account.zone"]},
    {"id": "bf7481a1826f439697cb59a20b22293e", "name": "Workers R2 Storage Bucket Item Read",
     "scopes": ["com.cloudflare.edge.r2.bucket"]},
    {"id": "2efd5506f9c8494dacb1fa10a3e7d5b6", "name": R2_WRITE, "scopes": ["com.cloudflare.edge.r2.bucket"]},
]

lock = threading.Lock()
held = {"seed": None, "state": {}, "b2_sessions": {}}


def current_state():
    if base.reread_object(SEED, held, "seed", "state"):
        held["b2_sessions"] = {}
    s = held["state"]
    cf = s.setdefault("cloudflare", {})
    cf.setdefault("accounts", [])
    cf.setdefault("tokens", [])
    cf.setdefault("buckets", {})
    cf.setdefault("permission_groups", DEFAULT_GROUPS)
    b2 = s.setdefault("b2", {})
    b2.setdefault("keys", [])
    b2.setdefault("buckets", [])
    b2.setdefault("s3ApiUrl", "https://s3.us-west-004.backblazeb2.test")
    return s


def quoting(state, values):
    """The values a refusal quotes, kept where the test can read them."""
    state["quoted"] = values
    save(state)
    return " ".join(values)


def save(state):
    with open(NOW + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.rename(NOW + ".tmp", NOW)


def reply(status, value):
    return {"status": status, "headers": {"Content-Type": "application/json"}, "body": json.dumps(value)}


def body_json(body):
    try:
        value = json.loads(body or b"{}")
        return value if isinstance(value, dict) else {}
    except ValueError:
        return {}


# ---- Cloudflare ----

def cf_ok(result):
    return reply(200, {"success": True, "errors": [], "messages": [], "result": result})


def cf_error(status, code, message):
    return reply(status, {"success": False, "errors": [{"code": code, "message": message}], "messages": [],
                          "result": None})


def cloudflare(handler, method, path, body, state):
    cf = state["cloudflare"]
    auth = handler.headers.get("Authorization") or ""
    token = next((t for t in cf["tokens"] if auth == "Bearer " + t.get("value", "")), None)
    if token is None:
        return cf_error(400, 6003, "Invalid request headers")
    reach = token.get("accounts", [a["id"] for a in cf["accounts"]])
    parts = path.split("/")[3:]  # after "/client/v4"

    if method == "GET" and parts == ["accounts"]:
        return cf_ok([{"id": a["id"], "name": a.get("name", ""), "type": "standard"}
                      for a in cf["accounts"] if a["id"] in reach])
    if method == "POST" and len(parts) == 4 and parts[0] == "accounts" and parts[2:] == ["r2", "buckets"]:
        account = parts[1]
        if account not in reach:
            return cf_error(403, 10000, "Authentication error")
        name = body_json(body).get("name", "")
        buckets = cf["buckets"].setdefault(account, [])
        if any(b["name"] == name for b in buckets):
            return cf_error(409, 10004, "The bucket you tried to create already exists, and you own it.")
        buckets.append({"name": name, "public": False})
        save(state)
        return cf_ok({"name": name, "creation_date": "2026-01-01T00:00:00Z", "location": "ENAM"})
    if method == "GET" and parts == ["user", "tokens", "permission_groups"]:
        return cf_ok(cf["permission_groups"])
    if method == "POST" and parts == ["user", "tokens"]:
        made = body_json(body)
        new = {"id": secrets.token_hex(16), "value": secrets.token_urlsafe(30), "name": made.get("name", ""),
               "policies": made.get("policies", []), "accounts": []}
        cf["tokens"].append(new)
        save(state)
        return cf_ok({"id": new["id"], "name": new["name"], "status": "active", "policies": new["policies"],
                      "value": new["value"]})
    if method == "GET" and parts == ["user", "tokens", "verify"]:
        return cf_ok({"id": token["id"], "status": "active"})
    if method == "DELETE" and len(parts) == 3 and parts[:2] == ["user", "tokens"] and state.get("quote_secrets"):
        made = [t for t in cf["tokens"] if t.get("policies")]
        values = [v for t in made for v in (t["id"], t["value"], hashlib.sha256(t["value"].encode()).hexdigest())]
        return cf_error(403, 9109, "cannot delete while " + quoting(state, values) + " exist")
    if method == "DELETE" and len(parts) == 3 and parts[:2] == ["user", "tokens"]:
        found = [t for t in cf["tokens"] if t["id"] == parts[2]]
        if not found:
            return cf_error(404, 1003, "Token not found")
        cf["tokens"].remove(found[0])
        save(state)
        return cf_ok({"id": parts[2]})
    return cf_error(404, 7003, "No route for that URI")


# ---- Backblaze B2 ----

def b2_error(status, code, message):
    return reply(status, {"status": status, "code": code, "message": message})


def b2_authorize(handler, state):
    b2 = state["b2"]
    auth = handler.headers.get("Authorization") or ""
    if not auth.startswith("Basic "):
        return b2_error(401, "bad_auth_token", "authorization header is not Basic")
    try:
        key_id, key = base64.b64decode(auth[6:], validate=True).decode("utf-8").split(":", 1)
    except (ValueError, UnicodeDecodeError):
        return b2_error(400, "bad_request", "malformed Basic authorization")
    found = next((k for k in b2["keys"] if k["keyId"] == key_id and k["key"] == key), None)
    if found is None:
        return b2_error(401, "unauthorized", "")
    session = secrets.token_urlsafe(24)
    held["b2_sessions"][session] = key_id
    port = handler.server.server_address[1]
    return reply(200, {
        "accountId": found["accountId"],
        "authorizationToken": session,
        "apiInfo": {"storageApi": {
            "apiUrl": "https://127.0.0.1:%d" % port + b2.get("apiUrlSuffix", ""),
            "downloadUrl": "https://127.0.0.1:%d" % port,
            "s3ApiUrl": b2["s3ApiUrl"],
            "capabilities": found.get("capabilities", []),
            "bucketId": found.get("bucketId"),
            "absoluteMinimumPartSize": 5000000, "recommendedPartSize": 100000000,
        }},
        "applicationKeyExpirationTimestamp": None,
    })


def b2_call(handler, name, body, state):
    b2 = state["b2"]
    key_id = held["b2_sessions"].get(handler.headers.get("Authorization") or "")
    key = next((k for k in b2["keys"] if k["keyId"] == key_id), None)
    if key is None:
        return b2_error(401, "bad_auth_token", "Invalid authorization token")
    caps = key.get("capabilities", [])
    asked = body_json(body)
    if name == "b2_create_bucket":
        if "writeBuckets" not in caps:
            return b2_error(401, "unauthorized", "unauthorized")
        if any(b["bucketName"] == asked.get("bucketName") for b in b2["buckets"]):
            return b2_error(400, "duplicate_bucket_name", "Bucket name is already in use.")
        bucket = {"accountId": asked.get("accountId"), "bucketId": secrets.token_hex(12),
                  "bucketName": asked.get("bucketName"), "bucketType": asked.get("bucketType")}
        b2["buckets"].append(bucket)
        save(state)
        return reply(200, dict(bucket, bucketInfo={}, revision=1))
    if name == "b2_create_key":
        if "writeKeys" not in caps:
            return b2_error(401, "unauthorized", "unauthorized")
        new = {"keyId": "0004" + secrets.token_hex(10), "key": "K004" + secrets.token_urlsafe(20),
               "accountId": asked.get("accountId"), "capabilities": asked.get("capabilities", []),
               "bucketId": asked.get("bucketId"), "keyName": asked.get("keyName")}
        b2["keys"].append(new)
        save(state)
        return reply(200, {"applicationKeyId": new["keyId"], "applicationKey": new["key"],
                           "accountId": new["accountId"], "capabilities": new["capabilities"],
                           "bucketId": new["bucketId"], "keyName": new["keyName"], "namePrefix": None})
    if name == "b2_delete_key" and state.get("quote_secrets"):
        values = [handler.headers.get("Authorization") or ""]
        for k in b2["keys"]:
            if k.get("bucketId"):
                pair = base64.b64encode((k["keyId"] + ":" + k["key"]).encode()).decode()
                values += [k["keyId"], k["key"], pair]
        return b2_error(401, "unauthorized", "not for " + quoting(state, values))
    if name == "b2_delete_key":
        if "deleteKeys" not in caps:
            return b2_error(401, "unauthorized", "unauthorized")
        found = [k for k in b2["keys"] if k["keyId"] == asked.get("applicationKeyId")]
        if not found:
            return b2_error(400, "bad_request", "key not found")
        b2["keys"].remove(found[0])
        save(state)
        return reply(200, {"applicationKeyId": found[0]["keyId"], "keyName": found[0].get("keyName")})
    return b2_error(404, "not_found", "no such call")


def stateful_answer(handler, path, body, state):
    if path.startswith("/client/v4/"):
        return cloudflare(handler, handler.command, path, body, state)
    if path == "/b2api/v3/b2_authorize_account" and handler.command == "GET":
        return b2_authorize(handler, state)
    if path.startswith("/b2api/v3/") and handler.command == "POST":
        return b2_call(handler, path[len("/b2api/v3/"):], body, state)
    return None


def answer(handler, path, body):
    with lock:
        state = current_state()
        a = stateful_answer(handler, path, body, state)
        delay = state.get("delay_ms")
    if a is not None and delay:
        a = dict(a, delay_ms=delay)  # waited out by the server, the lock released
    return a


if __name__ == "__main__":
    base.fallback = answer
    base.main()
