#!/usr/bin/env python3
"""Runs a command with the vcenter-brivane settings it reads on standard input as its environment.

    run_with_settings.py COMMAND [ARGUMENT...] < settings

The settings are one JSON object, Base64-encoded: {"BRIVANE_PASSWORD": "...", ...}. The playbook
gives them to the command module as its stdin rather than through Ansible's `environment:`
keyword, which writes every variable into the command line of the shell that starts the module:
there any user of the controller could read the passwords for as long as the run lasts (`ps`),
and `-vvv` prints them. Base64, because Ansible turns text that looks like a dict back into one.

Every BRIVANE_* variable that the controller's environment holds is removed first: each vCenter
gets exactly the settings its inventory host gives, never one left over in the shell that
started ansible-playbook. Empty and null values are left out (the tool treats an empty variable
as unset anyway). The command reads /dev/null: with no terminal, a missing setting ends the run
instead of waiting at a prompt.
"""

import base64
import binascii
import json
import os
import sys

PREFIX = "BRIVANE_"
NAME = os.path.basename(sys.argv[0])


def read_settings(data):
    """The settings as a dict of name -> text; raises ValueError naming what is wrong (never a value)."""
    try:
        settings = json.loads(base64.b64decode(data.strip(), validate=True))
    except (binascii.Error, ValueError, UnicodeDecodeError):
        raise ValueError("standard input is not a Base64-encoded JSON object") from None
    if not isinstance(settings, dict):
        raise ValueError("standard input is not a Base64-encoded JSON object")
    for name, value in settings.items():
        if not name.startswith(PREFIX):
            raise ValueError(f"{name} is not a setting of vcenter-brivane (they start with {PREFIX})")
        if value is not None and not isinstance(value, str):
            # A number or a boolean in YAML: 1.10 would reach the tool as 1.1.
            raise ValueError(f"{name} is not text ({type(value).__name__}): quote its value in the inventory")
    return {name: value for name, value in settings.items() if value}


def main(argv):
    if len(argv) < 2:
        print(f"usage: {NAME} COMMAND [ARGUMENT...] < settings", file=sys.stderr)
        return 2
    try:
        settings = read_settings(sys.stdin.read())
    except ValueError as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 2
    env = {name: value for name, value in os.environ.items() if not name.startswith(PREFIX)}
    env.update(settings)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    try:
        os.execvpe(argv[1], argv[1:], env)
    except OSError as e:
        print(f"{NAME}: cannot run {argv[1]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
