#!/usr/bin/env python3
"""Reads a backup archive from its documented format alone, and checks every layer of it.

usage: backup_reader.py ARCHIVE PASSPHRASE [FOLDER]
Prints the member paths of the payload, one a line, and exits 1 at the first fault. With a FOLDER, also
writes each member there, as it was read from the payload.
"""

import base64
import datetime
import gzip
import hashlib
import hmac
import io
import json
import os
import sys
import tarfile
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_CHECK_LABEL = b"quorvantelisk-backup-keycheck"
CHUNK = 65536
TAG = 16
MANIFEST_KEYS = [
    "format", "format_version", "created_at", "host", "app", "schema", "postgres", "parts", "entries",
    "includes_key", "passphrase_protected", "includes_results", "memory_excluded", "encryption", "payload",
]
PARTS = ["database", "secrets", "skills", "results"]


def fail(message):
    print("fault: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def part_of(path):
    if path.startswith("database/"):
        return "database"
    if path.startswith("skills/") or path.startswith("skill-libraries/"):
        return "skills"
    if path.startswith("results/"):
        return "results"
    return "secrets"


def nonce(counter, last):
    return b"\0\0\0" + counter.to_bytes(8, "big") + (b"\1" if last else b"\0")


def decrypt(key, sealed):
    aead = AESGCM(key)
    plain = bytearray()
    size = CHUNK + TAG
    offset = 0
    counter = 0
    while True:
        chunk = sealed[offset:offset + size]
        last = offset + size >= len(sealed)
        plain += aead.decrypt(nonce(counter, last), chunk, None)
        offset += size
        counter += 1
        if last:
            return bytes(plain)


def main():
    path, passphrase = sys.argv[1], sys.argv[2].encode()
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        check([i.filename for i in infos] == ["payload.bin", "manifest.json"], "member order")
        check(infos[0].compress_type == zipfile.ZIP_STORED, "payload.bin is not stored")
        check(infos[1].compress_type == zipfile.ZIP_DEFLATED, "manifest.json is not deflated")
        manifest_text = archive.read("manifest.json").decode()
        payload = archive.read("payload.bin")

    check(not manifest_text.endswith("\n"), "manifest ends in a line break")
    check(manifest_text.startswith('{\n  "format": '), "manifest is not indented by two spaces")
    manifest = json.loads(manifest_text)
    keys = list(manifest.keys())
    check(keys == [k for k in MANIFEST_KEYS if k in keys], "manifest keys out of order: %s" % keys)
    check(manifest["format"] == "quorvantelisk-backup" and manifest["format_version"] == 1, "format")
    created = datetime.datetime.fromisoformat(manifest["created_at"].replace("Z", "+00:00"))
    stamp = datetime.datetime(*infos[0].date_time, tzinfo=datetime.timezone.utc)
    check(abs((created - stamp).total_seconds()) <= 2, "member time differs from created_at")
    check(manifest["postgres"]["major"] == manifest["postgres"]["server_version_num"] // 10000, "postgres major")

    enc = manifest["encryption"]
    check(enc["kdf"] == "pbkdf2-sha256" and enc["iterations"] == 600000, "key derivation parameters")
    check(enc["cipher"] == "aes-256-gcm-stream" and enc["chunk_size"] == CHUNK, "cipher parameters")
    salt = base64.b64decode(enc["salt"], validate=True)
    check(len(salt) == 16, "salt size")
    key = hashlib.pbkdf2_hmac("sha256", passphrase, salt, enc["iterations"], 32)
    check(hmac.new(key, KEY_CHECK_LABEL, hashlib.sha256).digest()[:16].hex() == enc["key_check"], "key check")

    check(manifest["payload"]["size"] == len(payload), "payload size")
    check(manifest["payload"]["sha256"] == hashlib.sha256(payload).hexdigest(), "payload digest")
    check(len(payload) >= TAG, "payload shorter than one tag")
    plain = gzip.decompress(decrypt(key, payload))

    members = []
    contents = {}
    with tarfile.open(fileobj=io.BytesIO(plain), mode="r:") as tar:
        for member in tar:
            check(member.isreg(), "%s is not a regular file" % member.name)
            check(member.mode in (0o600, 0o700), "%s has mode %o" % (member.name, member.mode))
            check(not member.uname and not member.gname, "%s names an owner" % member.name)
            members.append(member.name)
            contents[member.name] = tar.extractfile(member).read()

    check(members[-1] == "index.json", "index.json is not last")
    entries = manifest["entries"]
    check([e["path"] for e in entries] == members[:-1], "entries differ from the tar's members")
    index = json.loads(contents["index.json"])
    check([e["path"] for e in index] == members[:-1], "index differs from the tar's members")
    for entry, listed in zip(index, entries):
        body = contents[entry["path"]]
        check(entry["size"] == len(body) == listed["size"], "%s size" % entry["path"])
        check(entry["sha256"] == hashlib.sha256(body).hexdigest(), "%s digest" % entry["path"])
    check(members[0] == "database/quorvantelisk.dump" and members[1] == "database/settings.json", "database first")
    parts = [p for p in PARTS if any(part_of(m) == p for m in members[:-1])]
    check(manifest["parts"] == parts, "parts %s, want %s" % (manifest["parts"], parts))
    check(manifest["includes_key"] == ("vault/keys.json" in contents), "includes_key")
    if "vault/keys.json" in contents:
        json.loads(contents["vault/keys.json"])
    if len(sys.argv) > 3:
        for name, body in contents.items():
            target = os.path.join(sys.argv[3], name)
            check(os.path.realpath(target).startswith(os.path.realpath(sys.argv[3]) + os.sep), "%s escapes" % name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(body)
    print("\n".join(members))


if __name__ == "__main__":
    main()
