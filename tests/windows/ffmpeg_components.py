"""What an ffmpeg build offers (its own listings) against what the program's
command lines ask of it. Standard library only.

    offers = build_offers(run)      # run(args) -> the build's stdout as text
    needs = command_line_needs(args)
    missing(needs, offers)          # [] when the build has all of it
"""

import re

# ffmpeg's own syntax, not options it lists in `-h full`.
NOT_LISTED = {"i"}


def command_line_needs(args):
    """The options, formats, protocols and bitstream filters one child's
    arguments (without the program's path) use:
    {"options": {...}, "demuxers": {...}, "muxers": {...}, "input protocols": {...},
     "output protocols": {...}, "bsfs": {...}}."""
    needs = {k: set() for k in ("options", "demuxers", "muxers", "input protocols", "output protocols", "bsfs")}
    # The output comes last, after every option.
    *args, output = args
    needs["output protocols"].add(scheme(output))
    seen_input = False
    i = 0
    while i < len(args):
        a = args[i]
        value = args[i + 1] if i + 1 < len(args) else None
        if is_option(a):
            name = a[1:].split(":", 1)[0]
            if name not in NOT_LISTED:
                needs["options"].add(name)
            if name == "i":
                needs["input protocols"].add(scheme(value))
                seen_input = True
            elif name == "f":
                needs["muxers" if seen_input else "demuxers"].add(value)
            elif name == "bsf":
                needs["bsfs"].update(value.split(","))
            elif name == "progress":
                needs["output protocols"].add(scheme(value))
            if value is not None and not is_option(value):
                i += 1
        else:
            raise ValueError(f"a value without its option: {a!r} in {args}")
        i += 1
    return needs


def is_option(arg):
    """An option's name, not a value (values may be negative numbers)."""
    return len(arg) > 1 and arg[0] == "-" and not re.match(r"^-[0-9.]", arg)


def scheme(url):
    """The protocol ffmpeg uses for a URL: its scheme, or file for a path."""
    m = re.match(r"^([A-Za-z][A-Za-z0-9+.-]*):", url or "")
    return m.group(1).lower() if m and len(m.group(1)) > 1 else "file"


def _section_names(text, after):
    """Names listed one per line after the heading line `after` until a blank
    or another heading."""
    lines = text.splitlines()
    out, on = set(), False
    for line in lines:
        if line.strip() == after:
            on = True
            continue
        if on:
            if not line.strip() or line.strip().endswith(":"):
                if out:
                    break
                continue
            out.add(line.strip())
    return out


def _table_names(text, flag_column_test):
    """Names of the rows after the "---" rule of a `-muxers`/`-decoders` style
    listing whose flags pass flag_column_test."""
    out, on = set(), False
    for line in text.splitlines():
        if re.match(r"^\s*-{2,}\s*$", line):
            on = True
            continue
        if on and line.strip():
            parts = line.split()
            if len(parts) >= 2 and flag_column_test(parts[0]):
                out.update(parts[1].split(","))
    return out


def build_offers(run):
    protocols = run(["-hide_banner", "-protocols"])
    formats = run(["-hide_banner", "-formats"])
    return {
        "options help": run(["-hide_banner", "-h", "full"]),
        "input protocols": _section_names(protocols.split("Output:")[0], "Input:"),
        "output protocols": _section_names("Output:" + protocols.split("Output:", 1)[-1], "Output:"),
        "demuxers": _table_names(formats, lambda f: f.startswith("D")),
        "muxers": _table_names(formats, lambda f: "E" in f),
        "bsfs": _section_names(run(["-hide_banner", "-bsfs"]), "Bitstream filters:"),
        "decoders": _table_names(run(["-hide_banner", "-decoders"]), lambda f: len(f) == 6 and "=" not in f),
    }


def knows_option(help_text, name):
    for n in (name, name[2:] if name.startswith("no") else None):
        if n and re.search(rf"^\s*-{re.escape(n)}(\[|\s|$)", help_text, re.M):
            return True
    return False


def missing(needs, offers):
    """What needs asks that offers lacks, as (kind, name) pairs, sorted."""
    out = []
    for kind, names in needs.items():
        for name in names:
            ok = knows_option(offers["options help"], name) if kind == "options" else name in offers[kind]
            if not ok:
                out.append((kind, name))
    return sorted(out)
