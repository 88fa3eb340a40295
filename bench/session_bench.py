"""The session benchmark's driver (started by session_bench.sh inside its network namespace).

`session_bench.py drive ...` alternates, run by run, the tool's install (until it prints the
restart wait) and VMware's Python SDK making the same vCenter calls, and prints the medians.
`session_bench.py client ...` is the Python side of one run: it prints, as JSON, the monotonic
clock just before its first call and just after its last (the clock is the system's, so the
driver can also count the interpreter's start and the imports).

Both trust the system's CA store, which session_bench.sh has made hold the test CA: neither is
given a CA file, and SSL_CERT_FILE and SSL_CERT_DIR are kept from them."""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

KEY = "com.brivane.brn"
WAIT_LINE = b"[Server] Wait for installation vCenter Brivane Plugin..."


def client(args):
    import base64
    import datetime
    import http.client
    import ssl

    from pyVim.connect import SoapStubAdapter
    from pyVmomi import vim

    # The system's store, as Python reads it for any HTTPS client: in the whole run's time, not
    # the calls'.
    context = ssl.create_default_context()
    start = time.monotonic()
    stub = SoapStubAdapter(host=args.host, port=443, path="/sdk", version="vim.version.version10",
                           sslContext=context)
    content = vim.ServiceInstance("ServiceInstance", stub).RetrieveContent()
    content.sessionManager.Login(args.user, args.password, "en_US")
    manager = content.extensionManager
    manager.FindExtension(KEY)
    _ = manager.extensionList
    description = vim.Description(label="Brivane Storage", summary="Brivane storage plug-in")
    now = datetime.datetime.now(datetime.timezone.utc)
    manager.RegisterExtension(vim.Extension(
        key=KEY, version=args.version, company="Marlowick.Brivane", description=description,
        lastHeartbeatTime=now, shownInSolutionManager=False,
        server=[vim.Extension.ServerInfo(url=args.package_url, description=description, company="Marlowick",
                                         type="com.vmware.vim.viClientScripts", adminEmail=["string"],
                                         serverThumbprint=args.thumbprint)],
        client=[vim.Extension.ClientInfo(version=args.version, description=description, company="Marlowick",
                                         type="com.vmware.vim.viClientScripts", url=args.package_url)]))

    rest = http.client.HTTPSConnection(args.host, 443, context=context)
    basic = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    rest.request("POST", "/rest/com/vmware/cis/session", body=b"",
                 headers={"Authorization": "Basic " + basic, "vmware-use-header-authn": "true",
                          "Accept": "application/json", "Content-Type": "application/json"})
    answer = rest.getresponse()
    session = json.loads(answer.read())["value"]
    if answer.status != 200:
        sys.exit(f"REST session: {answer.status}")
    # A connection of its own, as the tool makes for the restart.
    rest = http.client.HTTPSConnection(args.host, 443, context=context)
    rest.request("POST", "/rest/vcenter/services/vsphere-ui/restart", body=b"",
                 headers={"vmware-api-session-id": session, "Accept": "application/json",
                          "Content-Type": "application/json"})
    answer = rest.getresponse()
    answer.read()
    if answer.status not in (200, 204):
        sys.exit(f"restart: {answer.status}")
    end = time.monotonic()
    print(json.dumps({"start": start, "end": end}))


def unregister(control):
    request = urllib.request.Request(f"http://{control}/extensions?key={KEY}", method="DELETE")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        opener.open(request, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code not in (404, 500):  # an unknown key is fine: nothing to remove
            raise


def time_tool(args, env):
    """Seconds from the tool's start until it prints the restart wait; then it is stopped."""
    start = time.monotonic()
    proc = subprocess.Popen([args.tool, "-install"], cwd=args.workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    try:
        while WAIT_LINE not in seen:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                proc.wait()
                sys.exit(f"the tool ended ({proc.returncode}) before the restart wait:\n{seen.decode(errors='replace')}")
            seen += chunk
        return time.monotonic() - start
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()


def time_python(args, env):
    """(calls only, with the interpreter's start and the imports) in seconds."""
    start = time.monotonic()
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "client", "--host", args.host,
                          "--user", args.user, "--password", args.password,
                          "--version", args.version, "--package-url", args.package_url,
                          "--thumbprint", args.thumbprint], env=env, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        sys.exit(f"the Python client failed:\n{out.stderr}")
    marks = json.loads(out.stdout)
    return marks["end"] - marks["start"], marks["end"] - start


def drive(args):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_file", "ssl_cert_dir")}
    tool, calls, whole = [], [], []
    for run in range(args.warmup + args.runs):
        unregister(args.control)
        t = time_tool(args, env)
        unregister(args.control)
        c, w = time_python(args, env)
        if run >= args.warmup:
            tool.append(t)
            calls.append(c)
            whole.append(w)
    median = statistics.median
    ms = lambda s: f"{s * 1000:7.1f} ms"
    print(f"runs: {args.runs} (after {args.warmup} warm-up)")
    print(f"tool, start to restart wait:            median {ms(median(tool))}  (min {ms(min(tool))}, max {ms(max(tool))})")
    print(f"pyvmomi, the calls:                     median {ms(median(calls))}  (min {ms(min(calls))}, max {ms(max(calls))})")
    print(f"pyvmomi, with interpreter and imports:  median {ms(median(whole))}  (min {ms(min(whole))}, max {ms(max(whole))})")
    print(f"ratio tool / pyvmomi calls:             {median(tool) / median(calls):.3f}")
    print(f"ratio tool / pyvmomi with start-up:     {median(tool) / median(whole):.3f}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    for name in ("drive", "client"):
        p = sub.add_parser(name)
        p.add_argument("--host", required=True)
        p.add_argument("--user", required=True)
        p.add_argument("--password", required=True)
        p.add_argument("--version", required=True)
        p.add_argument("--package-url", required=True)
        p.add_argument("--thumbprint", required=True)
    drive_parser = sub.choices["drive"]
    drive_parser.add_argument("--tool", required=True)
    drive_parser.add_argument("--workdir", required=True)
    drive_parser.add_argument("--control", required=True)
    drive_parser.add_argument("--runs", type=int, default=10)
    drive_parser.add_argument("--warmup", type=int, default=1)
    args = parser.parse_args()
    drive(args) if args.mode == "drive" else client(args)


if __name__ == "__main__":
    main()
