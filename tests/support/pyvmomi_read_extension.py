"""Logs in to a vCenter with VMware's Python SDK and prints one registered extension as JSON,
under the vim25 property names, as FindExtension and the extension list both give it.

Usage: pyvmomi_read_extension.py HOST PORT CAFILE KEY, user and password on stdin (two lines)."""

import json
import ssl
import sys

from pyVim.connect import SoapStubAdapter
from pyVmomi import vim

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from pyvmomi_register_extension import plain  # noqa: E402


def main():
    host, port, cafile, key = sys.argv[1:5]
    user, password = sys.stdin.read().split("\n")[:2]
    context = ssl.create_default_context(cafile=cafile)
    stub = SoapStubAdapter(host=host, port=int(port), path="/sdk", version="vim.version.version10",
                           sslContext=context)
    content = vim.ServiceInstance("ServiceInstance", stub).RetrieveContent()
    content.sessionManager.Login(user, password)
    found = content.extensionManager.FindExtension(key)
    listed = [e for e in content.extensionManager.extensionList if e.key == key]
    if found is None or len(listed) != 1:
        print(f"extension {key}: found {found is not None}, listed {len(listed)}", file=sys.stderr)
        sys.exit(1)
    out = plain(found)
    if plain(listed[0]) != out:
        print("FindExtension and extensionList differ", file=sys.stderr)
        sys.exit(1)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
