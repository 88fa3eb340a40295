"""The bash completion (docs/completion/vcenter-brivane.bash), sourced into a bash of its own and
asked as bash asks it: COMP_WORDS and COMP_CWORD set, then the function `complete` names."""

import subprocess

import pytest

from conftest import REPO

COMPLETION = REPO / "docs" / "completion" / "vcenter-brivane.bash"

ASK = r'''
source "$1"
shift
registration="$(complete -p vcenter-brivane)" || exit 3
function="${registration##*-F }"
function="${function%% *}"
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" vcenter-brivane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(*words, cwd=None):
    """The completions of the last word of the command line `words`."""
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", ASK, "bash", str(COMPLETION), "vcenter-brivane",
                           *words], capture_output=True, text=True, cwd=cwd, timeout=30, env={"PATH": "/usr/bin:/bin"})
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    return sorted(line for line in proc.stdout.splitlines() if line)


def test_completes_every_option_the_program_has(usage):
    options = {"-" + name for name in usage} | {"-h", "-help"}
    assert set(complete("-")) == options
    assert set(complete("--")) == {"-" + option for option in options}


@pytest.mark.parametrize("words,expected", [
    pytest.param(["-up"], ["-upgrade"], id="option"),
    pytest.param(["--dr"], ["--dry-run"], id="two-dashes"),
    pytest.param(["-install", "-no"], ["-no-restart"], id="after-a-flag"),
    pytest.param(["ver"], ["version"], id="version-word"),
    pytest.param(["-json", "h"], ["help"], id="help-word"),
    pytest.param(["-user", ""], [], id="value-of-user"),
    pytest.param(["-url", "-"], [], id="value-that-starts-with-a-dash"),
    pytest.param(["version", ""], [], id="nothing-after-a-word"),
])
def test_completes_options_and_words(words, expected):
    assert complete(*words) == expected


@pytest.mark.parametrize("words,expected", [
    pytest.param(["-config", "s"], ["settings.json", "sites"], id="next-word"),
    pytest.param(["--config", "s"], ["settings.json", "sites"], id="two-dashes"),
    pytest.param(["-config", "=", "s"], ["settings.json", "sites"], id="equals-as-a-word-break"),
    pytest.param(["-config=se"], ["-config=settings.json"], id="equals-in-the-word"),
])
def test_config_takes_a_file_name(tmp_path, words, expected):
    (tmp_path / "settings.json").write_text("{}")
    (tmp_path / "sites").mkdir()
    (tmp_path / "other.json").write_text("{}")
    assert complete(*words, cwd=tmp_path) == expected
