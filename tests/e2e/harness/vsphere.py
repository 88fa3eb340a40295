"""An independent vSphere client (VMware's pyvmomi) to read what the tool registered."""

import contextlib
import datetime
import ssl

from pyVim.connect import SoapStubAdapter
from pyVmomi import vim


def to_plain(value):
    """pyvmomi data objects as dicts under their vim25 property names, lists in order."""
    if isinstance(value, vim.ManagedObject):
        return value._moId
    if hasattr(value, "_GetPropertyList"):
        return {p.name: to_plain(getattr(value, p.name)) for p in value._GetPropertyList()
                if p.name not in ("dynamicType", "dynamicProperty")}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    if isinstance(value, (str, int, float, bool, datetime.datetime, bytes)) or value is None:
        return value
    return str(value)


@contextlib.contextmanager
def vsphere_session(host, port, user, password, cafile):
    """Logs in over SOAP; yields the service content; logs out at the end."""
    context = ssl.create_default_context(cafile=str(cafile))
    stub = SoapStubAdapter(host=host, port=port, path="/sdk", version="vim.version.version10",
                           sslContext=context)
    content = vim.ServiceInstance("ServiceInstance", stub).RetrieveContent()
    content.sessionManager.Login(user, password)
    try:
        yield content
    finally:
        with contextlib.suppress(Exception):
            content.sessionManager.Logout()


def read_extensions(host, port, user, password, cafile):
    """Every registered extension as a plain dict (description, key, company, version,
    server[], client[], taskList, eventList, privilegeList, resourceList, lastHeartbeatTime, ...)."""
    with vsphere_session(host, port, user, password, cafile) as content:
        return [to_plain(e) for e in content.extensionManager.extensionList]


def find_extension(extensions, key):
    for e in extensions:
        if e["key"] == key:
            return e
    return None
