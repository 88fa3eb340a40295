"""Reads a RegisterExtension request document on stdin the way VMware's Python SDK reads vim25
XML and prints the extension as JSON, under the vim25 property names.

Checks on the way: the envelope and operation, the schema order of every element of the
extension and of its nested objects, and that pyvmomi's deserializer accepts every value.
Exits 1 with a message on stderr when something does not hold."""

import datetime
import json
import sys
import xml.etree.ElementTree as ET
from xml.parsers.expat import ParserCreate

from pyVmomi import SoapAdapter, vim

SOAPENV = "http://schemas.xmlsoap.org/soap/envelope/"
VIM = "urn:vim25"


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def check_order(element, vim_type, where):
    """Children must follow the type's property order; nested data objects are checked too."""
    props = [p for p in vim_type._GetPropertyList() if p.name not in ("dynamicType", "dynamicProperty")]
    order = {p.name: i for i, p in enumerate(props)}
    last = -1
    for child in element:
        ns, _, name = child.tag[1:].partition("}")
        if ns != VIM:
            fail(f"{where}/{name}: namespace {ns!r}, not {VIM}")
        if name not in order:
            fail(f"{where}: {name} is no property of {vim_type._wsdlName}")
        if order[name] < last:
            fail(f"{where}: {name} out of schema order")
        last = order[name]
        prop = props[order[name]]
        item = getattr(prop.type, "Item", prop.type)
        if hasattr(item, "_GetPropertyList"):
            check_order(child, item, f"{where}/{name}")
    present = {child.tag.partition("}")[2] for child in element}
    for p in props:
        if not (p.flags & 4) and not issubclass(p.type, list) and p.name not in present:
            fail(f"{where}: required {p.name} missing")


class RequestReader(SoapAdapter.ExpatDeserializerNSHandlers):
    """Hands the <extension> element of the request to pyvmomi's own deserializer."""

    def __init__(self):
        super().__init__()
        self.deser = SoapAdapter.SoapDeserializer(None)
        self.result = None

    def read(self, data):
        self.parser = ParserCreate(namespace_separator=SoapAdapter.NS_SEP)
        self.parser.buffer_text = True
        SoapAdapter.SetHandlers(self.parser, SoapAdapter.GetHandlers(self))
        SoapAdapter.ParseData(self.parser, data)
        return self.deser.GetResult()

    def StartElementHandler(self, tag, attr):
        if tag == VIM + SoapAdapter.NS_SEP + "extension":
            self.deser.Deserialize(self.parser, vim.Extension, False, self.nsMap)
            self.deser.StartElementHandler(tag, attr)

    def EndElementHandler(self, tag):
        pass

    def CharacterDataHandler(self, data):
        pass


def plain(value):
    if hasattr(value, "_GetPropertyList"):
        return {p.name: plain(getattr(value, p.name)) for p in value._GetPropertyList()
                if p.name not in ("dynamicType", "dynamicProperty")}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        if value.utcoffset() != datetime.timedelta(0):
            fail(f"time {value} is not in UTC")
        return value.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    return value


def main():
    data = sys.stdin.buffer.read()
    root = ET.fromstring(data)
    if root.tag != f"{{{SOAPENV}}}Envelope":
        fail(f"root element {root.tag}")
    body = root.find(f"{{{SOAPENV}}}Body")
    operation = body[0] if body is not None and len(body) else None
    if operation is None or operation.tag != f"{{{VIM}}}RegisterExtension":
        fail("no RegisterExtension in the body")
    names = [c.tag for c in operation]
    if names != [f"{{{VIM}}}_this", f"{{{VIM}}}extension"]:
        fail(f"RegisterExtension parameters {names}")
    this = operation[0]
    if this.get("type") != "ExtensionManager":
        fail(f"_this type {this.get('type')!r}")
    check_order(operation[1], vim.Extension, "extension")
    extension = RequestReader().read(data)
    if not isinstance(extension, vim.Extension):
        fail(f"pyvmomi read {type(extension)}")
    out = plain(extension)
    out["_this"] = this.text
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
