"""Shared helpers of the end-to-end tests: certificates, the vCenter simulator, the tool."""

from .certs import (CATCHER_HOST, CATCHER_IP, DOWNLOAD_HOST, PACKAGES_HOST, VCENTER_HOST, Certs, ServerCert, make_certs,
                    thumbprint_of_pem)
from .paths import fast_tool_bin, in_netns, tool_bin, vcsim_bin
from .tool import Tool, ToolResult, run_tool, spawn_tool, vmware_conf, write_conf
from .vcsim import (CURRENT_KEY, DEFAULT_PASSWORD, DEFAULT_USER, DEFAULT_VERSION, LEGACY_KEY, PACKAGES2_PORT, Vcsim,
                    VcsimError, https_request, make_package)
from .vsphere import find_extension, read_extensions, to_plain, vsphere_session

__all__ = [
    "CATCHER_HOST", "CATCHER_IP", "CURRENT_KEY", "DEFAULT_PASSWORD", "DEFAULT_USER", "DEFAULT_VERSION", "DOWNLOAD_HOST",
    "LEGACY_KEY", "PACKAGES2_PORT", "PACKAGES_HOST", "VCENTER_HOST", "Certs", "ServerCert", "Tool", "ToolResult",
    "Vcsim", "VcsimError", "fast_tool_bin", "find_extension", "https_request", "in_netns", "make_certs",
    "make_package", "read_extensions", "run_tool", "spawn_tool", "thumbprint_of_pem", "to_plain", "tool_bin",
    "vcsim_bin", "vmware_conf", "vsphere_session", "write_conf",
]
