"""The machine's own apt entries for one Debian release, read from /etc/apt/sources.list,
sources.list.d/*.list and sources.list.d/*.sources. The scripts that need apt sources of their
own start from these, so that no mirror's name is written into the repository:
build-mingw-deps.sh turns them into source entries, test-fresh-debian.sh into a bare root's
sources and debootstrap's mirror."""

import glob
import os
import re


def same_release(codename, suite):
    """This release's suites only (bookworm, bookworm-updates, bookworm-security,
    bookworm/updates): not other releases, nor third-party repositories, whose keys and
    sources a copy of the entries may not have."""
    return bool(codename) and re.fullmatch(re.escape(codename) + r"([-/].*)?", suite) is not None


def field(fields, name, default=""):
    """A deb822 field by its name, in any case, as apt reads them."""
    for key, value in fields.items():
        if key.lower() == name.lower():
            return value
    return default


def release_entries(codename):
    """Every enabled "deb" entry of the release, in the order apt reads them, as a dict:
    uris, suites (the release's only), components, and how it is written: "options" (its
    "[...] " part, or "") for a one-line entry, "fields" (name -> value, in file order,
    continuation lines kept) for a deb822 stanza."""
    entries = []

    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in files:
        if not os.path.isfile(path):
            continue
        for line in open(path, encoding="utf-8", errors="replace"):
            line = line.split("#", 1)[0].strip()
            m = re.match(r"^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
            if m and same_release(codename, m.group(3)):
                entries.append({"uris": [m.group(2)], "suites": [m.group(3)], "components": m.group(4).split(),
                                "options": m.group(1) or ""})

    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        text = open(path, encoding="utf-8", errors="replace").read()
        for block in re.split(r"\n\s*\n", text):
            fields, last = {}, None
            for raw in block.splitlines():
                if raw.startswith("#"):
                    continue
                if raw[:1] in (" ", "\t") and last:
                    fields[last] += "\n" + raw
                    continue
                if ":" in raw:
                    key, value = raw.split(":", 1)
                    last = key.strip()
                    fields[last] = value.strip()
            if "deb" not in field(fields, "Types").split():
                continue
            if field(fields, "Enabled", "yes").strip().lower() == "no":
                continue
            suites = [s for s in field(fields, "Suites").split() if same_release(codename, s)]
            if suites:
                entries.append({"uris": field(fields, "URIs").split(), "suites": suites,
                                "components": field(fields, "Components", "main").split(), "fields": fields})

    return entries
