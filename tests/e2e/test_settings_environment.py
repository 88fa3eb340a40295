"""Settings from the environment: every member of vmware.json may be given as BRIVANE_ and its name
in upper-case snake case, over the file and under the command line, an empty variable counting as
unset; checked as the file's are, naming the variable and never its value. Without a terminal, a
run whose input has ended with a setting still missing stops with one FATAL naming them all. The
run log and the support bundle say where each setting came from, and no secret reaches either."""

import json
import zipfile

import pytest

from cli_support import plain
from harness import vmware_conf
from lifecycle_support import action_result_document, assert_no_secrets, check_settings_body, trace

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

# Distinctive, so that any trace of them is found.
PASSWORD = "Env-Pässwort-7731!"
KEYSTORE = "Env-Keystore-4406"
SOURCES_LINE = "[Local] Settings from: "
NOBODY = "<FATAL> Nobody can answer the prompts (standard input is no terminal and has ended): "
PASSWORD_MISSING = 'the password is not set: put it in vmware.json ("password"), BRIVANE_PASSWORD or -pass'


def environment_of(sim, **overrides):
    """Every setting an install needs, as variables; a variable given as None is left out."""
    env = {
        "BRIVANE_URI": sim.uri,
        "BRIVANE_USERNAME": sim.user,
        "BRIVANE_PASSWORD": sim.password,
        "BRIVANE_SERVER": sim.download_server,
        "BRIVANE_KEYSTORE": KEYSTORE,
        "BRIVANE_VERSION": sim.index_latest,
    }
    env.update(overrides)
    return {name: value for name, value in env.items() if value is not None}


def run_log(tool):
    return (tool.workdir / "vcenter-brivane.log").read_text(errors="replace")


def sources_in_run_log(tool):
    """The last run's sources, from the one line the run log has of them, as a dict."""
    lines = [line for line in run_log(tool).splitlines() if line.startswith(SOURCES_LINE)]
    assert lines, run_log(tool)
    return dict(pair.split("=") for pair in lines[-1][len(SOURCES_LINE):].split(", "))


def fatal_lines(result):
    return [line for line in plain(result.stdout + result.stderr).splitlines() if "<FATAL>" in line]


def test_an_install_takes_every_setting_from_the_environment(vcsim_factory, tool):
    sim = vcsim_factory(password=PASSWORD)

    result = tool.run("-install", env=environment_of(sim))

    assert result.returncode == 0, result
    assert [c["user"] for c in sim.soap_calls("Login")] == [sim.user], sim.log()
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, PASSWORD, KEYSTORE, sim.index_latest, sim.uri)
    # The console's echo is as it always was; where the settings came from is in the run log only.
    assert f"\nvCenter Settings to be used:\n vCenter URL: {sim.uri}\n  vCenter Username: {sim.user}\n" in result.stdout
    assert SOURCES_LINE not in result.stdout + result.stderr
    assert sources_in_run_log(tool) == {
        "username": "environment", "password": "environment", "uri": "environment", "server": "environment",
        "keystore": "environment", "version": "environment", "defaultKeystorePassword": "default",
        "encryptionKey": "default", "caFile": "default", "serverThumbprint": "default"}
    assert_no_secrets(result, sim, {"Password": PASSWORD, "Keystore": KEYSTORE})


def test_the_environment_wins_over_the_file_and_the_options_over_the_environment(vcsim_factory, tool):
    """Each setting wrong wherever a lower level gives it: only the right order logs in."""
    sim = vcsim_factory(password=PASSWORD)
    conf = vmware_conf(sim, Username="file-user", Password="File-Pass-Wrong-1", Uri="127.0.0.1:9",
                       Keystore=KEYSTORE)
    env = {"BRIVANE_USERNAME": "env-user", "BRIVANE_PASSWORD": "Env-Pass-Wrong-2", "BRIVANE_URI": sim.uri}

    result = tool.run("-install", "-user", sim.user, "-pass", PASSWORD, conf=conf, env=env)

    assert result.returncode == 0, result
    assert [c["user"] for c in sim.soap_calls("Login")] == [sim.user], sim.log()
    assert f" vCenter URL: {sim.uri}\n" in result.stdout, result
    sources = sources_in_run_log(tool)
    assert (sources["username"], sources["password"], sources["uri"], sources["keystore"]) == (
        "option", "option", "environment", "file"), sources
    assert "BRIVANE_PASSWORD" in result.stdout, "the -pass warning names the variable"


def test_an_empty_variable_counts_as_unset(vcsim_factory, tool):
    sim = vcsim_factory(password=PASSWORD)
    conf = vmware_conf(sim, Keystore=KEYSTORE)
    empty = {name: "" for name in ("BRIVANE_URI", "BRIVANE_USERNAME", "BRIVANE_PASSWORD", "BRIVANE_SERVER",
                                    "BRIVANE_KEYSTORE", "BRIVANE_VERSION", "BRIVANE_DEFAULT_KEYSTORE_PASSWORD",
                                    "BRIVANE_ENCRYPTION_KEY", "BRIVANE_CA_FILE", "BRIVANE_SERVER_THUMBPRINT")}

    result = tool.run("-install", conf=conf, env=empty)

    assert result.returncode == 0, result
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, PASSWORD, KEYSTORE, conf["Version"], sim.uri)
    assert "environment" not in sources_in_run_log(tool).values()


@pytest.mark.parametrize("variable,value,fatal", [
    pytest.param("BRIVANE_SERVER_THUMBPRINT", "AB:CD:Leak-Env-1",
                 "<FATAL> The setting BRIVANE_SERVER_THUMBPRINT is not a SHA-1 fingerprint: 40 hexadecimal digits, "
                 'with or without ":" between pairs', id="thumbprint"),
    pytest.param("BRIVANE_CA_FILE", "/nonexistent/Leak-Env-2-ca.pem",
                 "<FATAL> The setting BRIVANE_CA_FILE names a file that cannot be used: $BRIVANE_CA_FILE: No such "
                 "file or directory", id="ca-file"),
    pytest.param("BRIVANE_ENCRYPTION_KEY", "Leak-Env-3",
                 "<FATAL> The setting BRIVANE_ENCRYPTION_KEY must be exactly 16 bytes long (the key the plug-in "
                 "decrypts its passwords with)", id="encryption-key"),
    pytest.param("BRIVANE_SERVER", "https://deploy:Leak-Env-4@packages.brivane.test/",
                 '<FATAL> The setting BRIVANE_SERVER holds a user name or password (a part ending in "@"): the '
                 "package URL is stored in vCenter for everyone to read; remove it", id="server-user-info"),
])
def test_a_bad_variable_is_named_without_its_value_before_any_connection(vcsim, tool, variable, value, fatal):
    result = tool.run("-install", conf=vmware_conf(vcsim), env={variable: value})

    assert result.returncode == 1, result
    assert fatal_lines(result) == [fatal], result
    assert "Leak-Env" not in result.output and "Leak-Env" not in run_log(tool), result
    assert trace(vcsim) == [], "nothing reached vCenter"


@pytest.mark.parametrize("conf_overrides,env,missing", [
    pytest.param({"Password": None}, {}, PASSWORD_MISSING, id="password"),
    pytest.param({"Password": None}, {"BRIVANE_PASSWORD": ""}, PASSWORD_MISSING, id="password-empty-variable"),
    pytest.param(None, {}, 'the vCenter address is not set: put it in vmware.json ("uri"), BRIVANE_URI or -url; '
                           'the username is not set: put it in vmware.json ("username"), BRIVANE_USERNAME or -user; '
                           + PASSWORD_MISSING + '; the keystore password is not set: put it in vmware.json '
                           '("keystore") or BRIVANE_KEYSTORE', id="no-settings-at-all"),
])
def test_without_a_terminal_one_fatal_names_every_missing_setting(vcsim, tool, conf_overrides, env, missing):
    """Standard input is /dev/null: nobody can answer, and nothing waits for an answer."""
    conf = vmware_conf(vcsim, **conf_overrides) if conf_overrides is not None else None

    result = tool.run("-install", conf=conf, env=env, timeout=30)

    assert result.returncode == 1, result
    assert fatal_lines(result) == [NOBODY + missing], result
    assert "invalid input" not in result.output
    assert trace(vcsim) == [], "nothing reached vCenter"


def test_without_a_terminal_a_missing_keystore_password_alone_takes_the_default_with_a_warning(vcsim, tool):
    """As Enter at the keystore prompt would: the keystore password has a default, which the run
    says it takes, and where another one goes."""
    result = tool.run("-install", "-dry-run", env=environment_of(vcsim, BRIVANE_KEYSTORE=None), timeout=30)

    assert result.returncode == 0, result
    lines = plain(result.output).splitlines()
    assert ("<WARN> Nobody can answer the keystore prompt (standard input is no terminal and has ended): the "
            'default keystore password is used; to give another, put it in vmware.json ("keystore") or '
            "BRIVANE_KEYSTORE") in lines, result
    assert not [line for line in lines if line.startswith(("<ERROR>", "<FATAL>"))], result
    assert sources_in_run_log(tool)["keystore"] == "default"


def test_a_script_tells_a_missing_setting_by_its_kind(vcsim, tool):
    result = tool.run("-install", "-json", conf=vmware_conf(vcsim, Password=None))

    assert result.returncode == 1, result
    document = action_result_document(result)
    assert document["error"]["kind"] == "settings", document
    assert document["error"]["message"] == NOBODY[len("<FATAL> "):] + PASSWORD_MISSING, document


def test_answers_piped_into_the_prompts_still_answer_them(vcsim_factory, tool):
    sim = vcsim_factory(password=PASSWORD)
    conf = vmware_conf(sim, Uri=None, Username=None, Password=None, Keystore=KEYSTORE)

    result = tool.run("-install", conf=conf, env={"BRIVANE_PASSWORD": PASSWORD}, input=f"{sim.uri}\n{sim.user}\n")

    assert result.returncode == 0, result
    assert [c["user"] for c in sim.soap_calls("Login")] == [sim.user], sim.log()
    sources = sources_in_run_log(tool)
    assert (sources["uri"], sources["username"], sources["password"]) == ("prompt", "prompt", "environment")

    # The same answers with the password left out: the input ends where the password is asked for.
    piped_dry = tool.run("-install", conf=conf, input=f"{sim.uri}\n{sim.user}\n")
    assert piped_dry.returncode == 1, piped_dry
    assert fatal_lines(piped_dry) == [NOBODY + PASSWORD_MISSING], piped_dry


def test_the_support_bundle_says_where_each_setting_came_from_and_holds_no_secret(vcsim_factory, tool):
    sim = vcsim_factory(password=PASSWORD)
    conf = vmware_conf(sim, Uri=None, Username=None, Password=None, Keystore=None)

    result = tool.run("-support", "-user", sim.user, conf=conf,
                      env=environment_of(sim, BRIVANE_USERNAME="env-user-overridden", BRIVANE_SERVER=None))

    assert result.returncode == 0, result
    [bundle] = tool.workdir.glob("brivane-support-*.zip")
    with zipfile.ZipFile(bundle) as archive:
        files = {entry: archive.read(entry) for entry in archive.namelist()}
    settings = json.loads(files["settings.json"])
    assert settings["username"] == sim.user and settings["password"] == "<redacted>", settings
    assert settings["sources"] == {
        "username": "option", "password": "environment", "uri": "environment", "server": "file",
        "keystore": "environment", "version": "environment", "defaultKeystorePassword": "default",
        "encryptionKey": "default", "caFile": "default", "serverThumbprint": "default"}, settings
    for entry, data in files.items():
        for secret in (PASSWORD, KEYSTORE):
            assert secret.encode() not in data, f"a secret in {entry}"
    assert_no_secrets(result, sim, {"Password": PASSWORD, "Keystore": KEYSTORE})
