"""The manual page (docs/vcenter-brivane.1) and the README against the program and each other: the
options with their usage text as `vcenter-brivane -h` lists them, the environment variables of the
settings, the files, the exit statuses and the commands the examples show. The page is also
rendered by groff with every warning on."""

import re
import shlex
import shutil
import subprocess

import pytest

from conftest import REPO

MAN = REPO / "docs" / "vcenter-brivane.1"
README = REPO / "README.md"
# Besides the settings' own variables: the settings file, and the secrets read from files.
EXTRA_VARIABLES = {"BRIVANE_CONFIG", "BRIVANE_PASSWORD_FILE", "BRIVANE_KEYSTORE_FILE", "BRIVANE_ENCRYPTION_KEY_FILE"}
HELP_OPTIONS = {"h", "help"}  # answered by the parser itself, so not in the listing


def unescape(roff):
    """Text as a reader sees it, for the escapes this page uses."""
    return roff.replace("\\-", "-").replace("\\e", "\\").replace('""', '"')


def man_sections():
    """{section name: its source lines}."""
    sections, name = {}, None
    for line in MAN.read_text().splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def tagged_entries(lines):
    """[(tag line, first line of its text)] of each .TP entry; tags joined by .TQ share the text."""
    entries, tags = [], []
    for i, line in enumerate(lines):
        if i > 0 and lines[i - 1] in (".TP", ".TQ"):
            tags.append(line)
        elif tags:
            entries += [(tag, line) for tag in tags]
            tags = []
    return entries


def man_options():
    """{option name: (placeholder or None, first line of its text)}."""
    options = {}
    for tag, text in tagged_entries(man_sections()["OPTIONS"]):
        tag = unescape(tag)
        placeholder = re.search(r'" (\w+)"', tag)
        for name in re.findall(r"(?<![\w-])-([\w-]+)", tag):
            options[name] = (placeholder[1] if placeholder else None, unescape(text))
    return options


def man_tags(section, placeholders=True):
    """The tags of a section's entries as text; without placeholders, a file name's pieces that
    .IR or .BR set in the other font are left out (plugin_ version .zip: plugin_.zip)."""
    tags = set()
    for tag, _ in tagged_entries(man_sections()[section]):
        macro, _, arguments = tag.partition(" ")
        words = shlex.split(unescape(arguments))
        if not placeholders and macro in (".IR", ".BR"):
            words = words[0::2]
        tags.add("".join(words))
    return tags


def readme_section(title):
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def readme_options():
    """{option name: placeholder or None} of the option table's first column."""
    options = {}
    for cell in re.findall(r"^\| (`-[^|]+) \|", readme_section("Options"), re.M):
        for name, placeholder in re.findall(r"`-([\w-]+)(?: ([A-Z]+))?`", cell):
            options[name] = placeholder or None
    return options


def settings_variables():
    """BRIVANE_<NAME> of every member of the settings table (src/deploy/settings.h)."""
    source = (REPO / "src" / "deploy" / "settings.h").read_text()
    table = source[source.index("kSettingsMembers[]"):]
    table = table[:table.index("};")]
    members = re.findall(r'\{"(\w+)",', table)
    assert len(members) >= 10, members
    return {"BRIVANE_" + re.sub(r"(?<!^)(?=[A-Z])", "_", m).upper() for m in members}


def example_options(text):
    """The options that the vcenter-brivane commands of a text's examples give."""
    found = set()
    for command in re.findall(r"vcenter-brivane(?:\.exe)?((?: +[^ |#;&\n]+)*)", text):
        found |= {word.lstrip("-").split("=")[0] for word in command.split() if re.match(r"--?[a-z]", word)}
    return found


def readme_code_blocks():
    return "\n".join(re.findall(r"^```\w*\n(.*?)^```", README.read_text(), re.M | re.S))


def test_man_page_gives_every_option_with_its_usage_text(usage):
    options = man_options()
    assert set(options) == set(usage) | HELP_OPTIONS, set(options) ^ (set(usage) | HELP_OPTIONS)
    for name, (takes_value, text) in usage.items():
        placeholder, first_line = options[name]
        assert (placeholder is not None) == takes_value, name
        assert first_line.startswith(text), f"-{name}: the page says {first_line!r}, -h says {text!r}"


def test_readme_option_table_lists_every_option(usage):
    options = readme_options()
    assert set(options) == set(usage) | HELP_OPTIONS, set(options) ^ (set(usage) | HELP_OPTIONS)
    assert {name for name, placeholder in options.items() if placeholder} == \
        {name for name, (takes_value, _) in usage.items() if takes_value}


def test_examples_give_only_options_the_program_has(usage):
    known = set(usage) | HELP_OPTIONS
    man_examples = unescape("\n".join(man_sections()["EXAMPLES"]))
    assert example_options(man_examples) - known == set(), man_examples
    assert example_options(readme_code_blocks()) - known == set()


def test_man_page_and_readme_agree():
    """Both name each option alike, every variable of the settings, the same exit statuses, and the
    man page's files are those the README explains."""
    man = {name: placeholder for name, (placeholder, _) in man_options().items()}
    readme = readme_options()
    assert man.keys() == readme.keys(), man.keys() ^ readme.keys()
    for name, placeholder in man.items():
        assert (placeholder or "").upper() == (readme[name] or ""), f"-{name}: {placeholder} and {readme[name]}"

    variables = settings_variables() | EXTRA_VARIABLES
    man_variables = {w for w in man_tags("ENVIRONMENT") if w.startswith("BRIVANE_")}
    assert man_variables == variables, man_variables ^ variables
    readme_variables = set(re.findall(r"`(BRIVANE_[A-Z_]*[A-Z])`", readme_section("Settings")))
    assert readme_variables == variables, readme_variables ^ variables
    assert {"NO_COLOR", "TERM"} <= man_tags("ENVIRONMENT")

    man_statuses = man_tags("EXIT STATUS")
    readme_statuses = set(re.findall(r"^\| (\d+) \|", readme_section("Exit status"), re.M))
    assert man_statuses == readme_statuses == {"0", "1", "2", "3"}, (man_statuses, readme_statuses)

    # File names without their variable pieces: brivane-support-*.zip, plugin_<version>.zip.
    readme_text = re.sub(r"<[\w .:]*>", "", README.read_text())
    for name in man_tags("FILES", placeholders=False):
        assert name.replace("*", "") in readme_text, name


def test_man_page_names_the_release():
    version = re.search(r"^project\(vcenter_brivane VERSION ([\d.]+) ", (REPO / "CMakeLists.txt").read_text(), re.M)[1]
    title = MAN.read_text().split("\n.TH ", 1)[1].splitlines()[0]
    assert f"vcenter\\-brivane {version}" in title, title


def test_man_page_renders_without_warnings():
    assert shutil.which("groff"), "groff is missing: scripts/setup.sh test installs groff-base"
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(MAN)], capture_output=True, text=True,
                          timeout=30)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    text = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", str(MAN)], capture_output=True, text=True, timeout=30,
                          check=True).stdout
    for section in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"):
        assert re.search(rf"^{section}$", text, re.M), section
