"""The plug-in package: a zip of the shape the vSphere Client deploys. Standard library only, so
that the demo (scripts/simulator.sh) makes its package with it too."""

import io
import secrets
import sys
import zipfile

CURRENT_KEY = "com.brivane.brn"


def make_package(version):
    """A small zip standing in for the plug-in package: plugin-package.xml naming the plug-in and
    its version, and the plug-in's bundle; its bytes differ on every call."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("plugin-package.xml", f'<pluginPackage id="{CURRENT_KEY}" version="{version}"/>\n')
        z.writestr("plugins/brivane-ui.jar", secrets.token_bytes(4096))
    return buf.getvalue()


if __name__ == "__main__":
    # package.py VERSION FILE: writes the package of VERSION to FILE.
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} VERSION FILE")
    with open(sys.argv[2], "wb") as out:
        out.write(make_package(sys.argv[1]))
