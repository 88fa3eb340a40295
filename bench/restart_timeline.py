"""The driver of restart_timeline.sh, inside its network namespace: sets the simulator's timeline,
runs the tool's install, and reads from the simulator's log (on its monotonic clock) how long the
wait took: from the restart's answer (or the registration's, without a restart) until the
settings request that succeeded, or the last one when none did."""

import argparse
import json
import os
import statistics
import subprocess
import time
import urllib.request

KEY = "com.brivane.brn"
SCENARIOS = {
    "restart": ({"restart_timeline": {"stopped_after": 5, "starting_after": 30, "started_after": 200,
                                      "deploy_after": 15}}, []),
    "no-restart": ({"about_version": "7.0.3", "auto_deploy_after": 20}, ["-no-restart"]),
}


def control(address, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://{address}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=10) as answer:
            text = answer.read()
            return json.loads(text) if text else None
    except urllib.error.HTTPError as e:
        if e.code not in (404, 500):  # an unknown key is fine: nothing to remove
            raise
        return None


def one_run(args, env, faults, options):
    control(args.control, "DELETE", f"/extensions?key={KEY}")
    control(args.control, "DELETE", "/faults")
    control(args.control, "POST", "/faults", faults)
    control(args.control, "DELETE", "/log")
    start = time.monotonic()
    done = subprocess.run([args.tool, "-install", *options], cwd=args.workdir, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=1800)
    seconds = time.monotonic() - start
    log = control(args.control, "GET", "/log?since=0")
    began = [e for e in log if e.get("path") == "/rest/vcenter/services/vsphere-ui/restart"
             or e.get("soap_method") == "RegisterExtension"]
    hand_offs = [e for e in log if e["kind"] == "settings"]
    taken = [e for e in hand_offs if e.get("status") == 200]
    last = (taken or hand_offs)[-1] if hand_offs else None
    wait = last["answered_elapsed"] - began[-1]["answered_elapsed"] if last and began else None
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    outcome = "hand-off taken" if taken else (lines[-1][-160:] if lines else "(no output)")
    return wait, seconds, done.returncode, outcome, len(hand_offs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), default="restart")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_dir")}
    env["SSL_CERT_FILE"] = args.ca
    faults, options = SCENARIOS[args.scenario]
    waits = []
    for run in range(args.runs):
        wait, seconds, status, outcome, tries = one_run(args, env, faults, options)
        shown = f"{wait:7.1f} s" if wait is not None else "    n/a"
        print(f"run {run + 1}: wait {shown}, whole run {seconds:6.1f} s, status {status}, "
              f"{tries} settings request(s): {outcome}", flush=True)
        if wait is not None:
            waits.append(wait)
    if waits:
        print(f"{args.scenario} ({os.path.basename(args.tool)}): median wait {statistics.median(waits):.1f} s "
              f"over {len(waits)} run(s)")


if __name__ == "__main__":
    main()
