"""Starting, steering and reading the vCenter simulator (tests/vcsim)."""

import hashlib
import json
import os
import signal
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

from . import paths
from .certs import CATCHER_IP, DOWNLOAD_HOST, PACKAGES_HOST, VCENTER_HOST
from .package import CURRENT_KEY, make_package

DEFAULT_USER = "administrator@vsphere.local"
DEFAULT_PASSWORD = "Sim-Pass-2024!"
DEFAULT_VERSION = "2.4.1"
LEGACY_KEY = "com.marlowick.brivane"
PACKAGES2_PORT = 8443  # the second package server's port inside the namespace

# Talks to loopback only: never through a proxy that the environment may name.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class VcsimError(RuntimeError):
    pass


def restart_timeline(stopped_after, starting_after, started_after, deploy_after=0.0):
    """The "restart_timeline" switch: seconds from a restart's answer until vsphere-ui is STOPPED,
    STARTING, STARTED (never, when negative), and from STARTED until the plug-in is deployed."""
    return {"stopped_after": stopped_after, "starting_after": starting_after, "started_after": started_after,
            "deploy_after": deploy_after}


class Vcsim:
    """One simulator process: vCenter (HTTPS, port 80), the download site and package servers.

    Inside the network namespace (BRIVANE_IN_NETNS=1) the peers listen where the tool expects
    them: vCenter on 127.0.0.1:443 and :80 (vcenter.brivane.test), the download site on
    127.0.0.2:443 (DOWNLOAD_HOST), the package server on 127.0.0.3:443
    (packages.brivane.test), the second package server on 127.0.0.3:8443, the catcher on
    127.0.0.5:443 (HTTPS) and :80 (plain). Elsewhere every listener takes a free port on the
    same address.

    Options: user, password (the one pair that logs in, SOAP and REST); faults (dict of switches,
    see tests/vcsim/README.md); extensions (pre-registered, "key" or "key=version"); index_latest
    (the index's "latest", and a package plugin_<latest>.zip is served); index_url (the index's
    "url"; default: that package on the download site); port80, download, packages (False: no such
    listener); vcenter_cert, download_cert, packages_cert (a harness.certs.ServerCert or its name
    in Certs, e.g. "untrusted", "download_self_signed"); packages2 (the second package server's
    certificate, e.g. "packages_alt" or "packages_self_signed"; None: no such listener); catcher
    (True: the HTTPS and plain catchers that record whatever a redirect brings); vcenter_port.
    """

    def __init__(self, certs, workdir, *, user=DEFAULT_USER, password=DEFAULT_PASSWORD, faults=None,
                 extensions=(), index_latest=DEFAULT_VERSION, index_url=None, port80=True, download=True,
                 packages=True, vcenter_cert=None, vcenter_port=None, netns=None, download_cert=None,
                 packages_cert=None, packages2=None, catcher=False):
        self.certs = certs
        self.workdir = Path(workdir)
        self.user = user
        self.password = password
        self.netns = paths.in_netns() if netns is None else netns
        self.index_latest = index_latest
        self.files_dir = self.workdir / "files"
        self.files_dir.mkdir(parents=True, exist_ok=True)
        self.vcenter_cert = self._cert(vcenter_cert) or certs.vcenter
        self.download_cert = self._cert(download_cert) or certs.download
        self.packages_cert = self._cert(packages_cert) or certs.packages
        self.packages2_cert = self._cert(packages2)
        self._catcher = catcher
        self._faults = dict(faults or {})
        self._extensions = list(extensions)
        self._index_url = index_url
        self._port80 = port80
        self._download = download
        self._packages = packages
        # Another port leaves 443 to the tool's own development server, which takes it on
        # every address (then run without the download site and the package server).
        self._vcenter_port = vcenter_port
        self.proc = None
        self.addresses = {}
        self.stderr_path = self.workdir / "vcsim.stderr"
        self.package_bytes = {}
        self.add_package(index_latest)

    def _cert(self, cert):
        if isinstance(cert, str):  # a name from harness.certs.Certs, e.g. "untrusted"
            return getattr(self.certs, cert)
        return cert

    # --- life cycle ---

    def _listen(self, ip, port):
        return f"{ip}:{port if self.netns else 0}"

    def command(self):
        c = self.certs
        cmd = [str(paths.vcsim_bin()),
               "-listen", (f"127.0.0.1:{self._vcenter_port}" if self._vcenter_port is not None
                           else self._listen("127.0.0.1", 443)),
               "-control", "127.0.0.1:0",
               "-ready-file", str(self.workdir / "ready.json"),
               "-cert", str(self.vcenter_cert.cert), "-key", str(self.vcenter_cert.key),
               "-user", self.user, "-password", self.password,
               "-files", str(self.files_dir),
               "-index-latest", self.index_latest,
               "-download-host", DOWNLOAD_HOST]
        if self._port80:
            cmd += ["-http-listen", self._listen("127.0.0.1", 80)]
        if self._download:
            cmd += ["-download-listen", self._listen("127.0.0.2", 443),
                    "-download-cert", str(self.download_cert.cert), "-download-key", str(self.download_cert.key)]
        if self._packages:
            cmd += ["-packages-listen", self._listen("127.0.0.3", 443),
                    "-packages-cert", str(self.packages_cert.cert), "-packages-key", str(self.packages_cert.key)]
        if self.packages2_cert is not None:
            cmd += ["-packages2-listen", self._listen("127.0.0.3", PACKAGES2_PORT),
                    "-packages2-cert", str(self.packages2_cert.cert), "-packages2-key", str(self.packages2_cert.key)]
        if self._catcher:
            cmd += ["-catcher-listen", self._listen(CATCHER_IP, 443),
                    "-catcher-cert", str(c.catcher.cert), "-catcher-key", str(c.catcher.key),
                    "-catcher-http-listen", self._listen(CATCHER_IP, 80)]
        if self._index_url is not None:
            cmd += ["-index-url", self._index_url]
        if self._faults:
            cmd += ["-faults", json.dumps(self._faults)]
        for ext in self._extensions:
            cmd += ["-extension", ext]
        return cmd

    def start(self, timeout=30):
        binary = paths.vcsim_bin()
        if not binary.exists():
            raise VcsimError(f"simulator binary {binary} not found: build the 'vcenter_simulator' target")
        ready = self.workdir / "ready.json"
        ready.unlink(missing_ok=True)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL, stderr=err,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if self.proc.poll() is not None:
                raise VcsimError(f"simulator exited with {self.proc.returncode}: {self.stderr_text()}")
            if time.monotonic() > deadline:
                self.stop()
                raise VcsimError(f"simulator not ready after {timeout} s: {self.stderr_text()}")
            time.sleep(0.05)
        self.addresses = json.loads(ready.read_text())
        if self._index_url is None and not self.netns and self._download:
            # The index names the package on the download site, whose port is known only now.
            url = self.package_url(self.index_latest, site="download")
            self.set_faults(index_url=url)
        self.check_answers()
        return self

    def check_answers(self):
        """Fails unless the control interface and vCenter's SDK both answer."""
        info = self.control("GET", "/info")
        if info["addresses"].get("vcenter") != self.address:
            raise VcsimError(f"control interface reports {info}")
        status, _, body = self.https("GET", "/sdk/vimServiceVersions.xml")
        if status != 200 or b"urn:vim25" not in body:
            raise VcsimError(f"vCenter SDK answers {status}: {body[:200]!r}")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def stderr_text(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    # --- where things are ---

    @property
    def address(self):
        """vCenter's HTTPS address as ip:port."""
        return self.addresses["vcenter"]

    @property
    def host(self):
        return self.address.rsplit(":", 1)[0]

    @property
    def port(self):
        return int(self.address.rsplit(":", 1)[1])

    @property
    def uri(self):
        """The vCenter address as an operator writes it into vmware.json."""
        if not self.netns:
            return self.address
        return VCENTER_HOST if self.port == 443 else f"{VCENTER_HOST}:{self.port}"

    def site_base(self, site):
        """Base URL ("Server" setting) of the download site or a package server ("packages",
        "packages2")."""
        if site == "download":
            host = DOWNLOAD_HOST if self.netns else self.addresses["download"]
            return f"https://{host}/plugin/brn/"
        if site == "packages2":
            host = f"{PACKAGES_HOST}:{PACKAGES2_PORT}" if self.netns else self.addresses["packages2"]
            return f"https://{host}/"
        host = PACKAGES_HOST if self.netns else self.addresses["packages"]
        return f"https://{host}/brn/"

    @property
    def packages2_server(self):
        return self.site_base("packages2")

    def catcher_url(self, path="/sdk", scheme="https"):
        """A URL on the catcher (by its address: it has no name in the namespace's hosts file)."""
        return f"{scheme}://{self.addresses['catcher' if scheme == 'https' else 'catcher_http']}{path}"

    @property
    def download_server(self):
        return self.site_base("download")

    @property
    def packages_server(self):
        return self.site_base("packages")

    def package_url(self, version, site="download"):
        return f"{self.site_base(site)}plugin_{version}.zip"

    def add_package(self, version, data=None):
        """Serves plugin_<version>.zip from both file servers; returns its bytes."""
        data = make_package(version) if data is None else data
        name = f"plugin_{version}.zip"
        (self.files_dir / name).write_bytes(data)
        self.package_bytes[name] = data
        return data

    def package_sha256(self, version):
        return hashlib.sha256(self.package_bytes[f"plugin_{version}.zip"]).hexdigest()

    # --- the control interface ---

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://{self.addresses['control']}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with _OPENER.open(req, timeout=10) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise VcsimError(f"control {method} {path}: {e.code} {e.read()!r}") from None

    def log(self, kind=None, since=0, **match):
        """Request log entries, oldest first, of one kind and with the given field values."""
        events = self.control("GET", f"/log?since={since}")
        return [e for e in events
                if (kind is None or e["kind"] == kind) and all(e.get(k) == v for k, v in match.items())]

    def last_seq(self):
        events = self.control("GET", "/log")
        return events[-1]["seq"] if events else 0

    def clear_log(self):
        self.control("DELETE", "/log")

    def wait_for(self, kind, timeout=10, since=0, **match):
        """The first log entry after sequence number since that matches, waiting up to timeout
        seconds for it."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.log(kind, since=since, **match)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise VcsimError(f"no {kind} event matching {match} within {timeout} s")
            time.sleep(0.05)

    def soap_calls(self, method=None, **match):
        if method is not None:
            match["soap_method"] = method
        return self.log("soap", **match)

    def rest_requests(self, path=None, **match):
        if path is not None:
            match["path"] = path
        return [e for e in self.log(**match) if e["kind"] in ("rest", "settings")]

    def settings_requests(self):
        return self.log("settings")

    def plugin_fetches(self, **match):
        return self.log("plugin_fetch", **match)

    def ui_states(self, **match):
        """vsphere-ui's states as timed restarts went through them: state, restart_seq."""
        return self.log("ui_state", **match)

    def deployments(self, **match):
        """The vSphere Client's deployments of the plug-in: cause ("restart", "registration"),
        restart_seq (a timed restart's)."""
        return self.log("plugin_deployed", **match)

    def port80_connections(self):
        return self.log("tcp", role="vcenter-http")

    def catches(self):
        """Requests that reached the catcher: role ("catcher", "catcher_http"), method, path,
        headers (credentials hidden), authorization, cookies, session_header, password_seen,
        session_seen, body_length, soap_method."""
        return self.log("catch")

    def catcher_connections(self):
        """Connections the catcher accepted, whatever came over them."""
        return self.log("catch_conn")

    def tls_handshakes(self, role=None):
        """TLS client hellos the download site and package servers saw: role, sni, remote."""
        return self.log("tls", **({} if role is None else {"role": role}))

    def redirect(self, requests, location=None, status=307):
        """Makes vCenter answer the named requests (see tests/vcsim/README.md: "soap",
        "soap:Login", "rest_session", "restart", "status", "settings", "rest") with a redirect,
        by default to the catcher's same path; returns the location."""
        location = location or self.catcher_url()
        self.set_faults(redirect={"status": status, "location": location, "requests": list(requests)})
        return location

    def redirect_index(self, location, status=302):
        """Makes the download site answer server.json with a redirect to location."""
        self.set_faults(index_mode="redirect", index_redirect_status=status, index_redirect_location=location)

    def info(self):
        """Addresses, the presented certificates' thumbprints (SHA-1 and SHA-256) and the user."""
        return self.control("GET", "/info")

    def rest_session_ids(self, issued=False):
        """The ids of the live REST sessions; issued=True: every id handed out so far, closed ones too."""
        return self.control("GET", "/sessions?issued=1" if issued else "/sessions")

    def open_sessions(self, user_agent="vcenter-brivane"):
        """The sessions that programs of that user agent left open: the live REST session ids (any
        program's), then the keys of the live SOAP sessions, as vCenter's session list gives them."""
        with self.vsphere() as content:
            soap = [s.key for s in content.sessionManager.sessionList if s.userAgent == user_agent]
        return self.rest_session_ids() + soap

    def set_faults(self, **switches):
        return self.control("POST", "/faults", switches)

    def reset_faults(self):
        return self.control("DELETE", "/faults")

    def faults(self):
        return self.control("GET", "/faults")

    def add_extension(self, key, version="", **fields):
        self.control("POST", "/extensions", {"key": key, "version": version, **fields})

    def remove_extension(self, key):
        self.control("DELETE", f"/extensions?key={urllib.request.quote(key)}")

    def extension_keys(self):
        return [e["Key"] for e in self.control("GET", "/extensions")]

    # --- talking to vCenter ---

    def ssl_context(self):
        """Trusts the test CA, and vCenter's own certificate when that is self-signed."""
        context = ssl.create_default_context(cafile=str(self.certs.ca))
        if self.vcenter_cert != self.certs.vcenter:
            context.load_verify_locations(cafile=str(self.vcenter_cert.cert))
        return context

    def https(self, method, path, body=None, headers=None, host=None):
        """A plain HTTPS request to vCenter; returns (status, headers, body bytes)."""
        return https_request(f"https://{host or self.address}{path}", method, body, headers, self.ssl_context())

    def rest_session(self, user=None, password=None):
        """Opens a REST session as the tool does; returns (status, session id or None)."""
        import base64
        token = base64.b64encode(f"{user or self.user}:{password or self.password}".encode()).decode()
        status, _, body = self.https("POST", "/rest/com/vmware/cis/session", b"",
                                     {"Authorization": f"Basic {token}", "vmware-use-header-authn": "true",
                                      "Accept": "application/json"})
        value = json.loads(body)["value"] if status == 200 else None
        return status, value

    def read_extensions(self):
        from .vsphere import read_extensions
        return read_extensions(self.host, self.port, self.user, self.password, self.certs.ca)

    def vsphere(self, user=None, password=None):
        """A logged-in pyvmomi session (context manager yielding the service content)."""
        from .vsphere import vsphere_session
        return vsphere_session(self.host, self.port, user or self.user,
                               self.password if password is None else password, self.certs.ca)


def https_request(url, method="GET", body=None, headers=None, context=None, timeout=20):
    req = urllib.request.Request(url, data=body, method=method, headers=dict(headers or {}))
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def env_without_proxies(env=None):
    env = dict(os.environ if env is None else env)
    for name in list(env):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            del env[name]
    return env
