#!/usr/bin/env python3
"""Signs a release package and writes the update manifest for it.

    tools/make_release.py --package FILE --version 0.2.0 --secret-key KEY \\
        --url https://updates.quorvel.app/quorvel-read-0.2.0 --out DIR \\
        [--platform linux-x86_64 ...] [--notes TEXT]

The package is signed with minisign (pre-hashed) under a trusted comment that
carries "version:<version>", so a manifest cannot pass one release off as
another. DIR receives <package name>.minisig and latest.json in the
per-platform form; a latest.json of the same version already in DIR keeps
its entries for the other platforms, so each package of a release is signed
into the same DIR in turn. The secret key stays wherever you keep it; minisign asks
for its password when it has one.
"""

import argparse
import base64
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile

SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--url", required=True, help="where the package will be downloaded from")
    parser.add_argument("--out", required=True)
    parser.add_argument("--platform", action="append",
                        help="platform key (repeatable); default linux-x86_64")
    parser.add_argument("--notes", default="")
    parser.add_argument("--minisign", default=os.environ.get("QUORVEL_MINISIGN", "minisign"))
    options = parser.parse_args()

    version = options.version.lstrip("v")
    if not SEMVER.match(version):
        parser.error(f"not a semantic version: {options.version}")
    if not re.match(r"^https?://[^\s/]+", options.url):
        parser.error(f"not an absolute http(s) address: {options.url}")
    if not os.path.isfile(options.package):
        parser.error(f"no such package: {options.package}")

    os.makedirs(options.out, exist_ok=True)
    name = os.path.basename(options.package)
    signature_path = os.path.join(options.out, name + ".minisig")
    timestamp = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
    trusted = f"timestamp:{timestamp}\tfile:{name}\tversion:{version}"
    result = subprocess.run([options.minisign, "-S", "-s", options.secret_key, "-m", options.package,
                             "-x", signature_path, "-t", trusted])
    if result.returncode != 0:
        print("make_release: minisign could not sign the package", file=sys.stderr)
        return 1
    with open(signature_path, "rb") as file:
        signature = base64.b64encode(file.read()).decode("ascii")

    entry = {"url": options.url, "signature": signature}
    platforms = {key: entry for key in (options.platform or ["linux-x86_64"])}
    # One manifest serves every platform: a release's packages are signed one
    # call at a time into the same DIR, each adding its entries to a
    # manifest of the same version. Another version starts afresh.
    notes = options.notes
    kept = []
    try:
        with open(os.path.join(options.out, "latest.json"), encoding="utf-8") as file:
            earlier = json.load(file)
    except (OSError, ValueError):
        earlier = {}
    if isinstance(earlier, dict) and earlier.get("version") == version:
        for key, earlier_entry in (earlier.get("platforms") or {}).items():
            if key not in platforms:
                platforms[key] = earlier_entry
                kept.append(key)
        notes = notes or earlier.get("notes", "")
    manifest = {
        "version": version,
        "notes": notes,
        "pub_date": datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": dict(sorted(platforms.items())),
    }
    # Written beside, then renamed over: a reader never sees half a manifest.
    descriptor, temporary = tempfile.mkstemp(dir=options.out, prefix=".latest.json.")
    with os.fdopen(descriptor, "w", encoding="utf-8") as file:
        json.dump(manifest, file, indent=2)
        file.write("\n")
    os.replace(temporary, os.path.join(options.out, "latest.json"))
    print(f"signed {name} as {version}; wrote {signature_path} and {os.path.join(options.out, 'latest.json')}")
    if kept:
        print(f"kept the entries of this version for {', '.join(sorted(kept))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
