#!/usr/bin/python3
"""Reads the built Windows module back and checks what a Windows host and Explorer see of it.

    check_module_pe.py <bundle folder "Vesk Ondrelix.vst3"> (layout|exports|imports|version)

The version resource is decoded from its raw bytes here (VS_VERSIONINFO and its children), so
that value lengths, terminators and the absence of further entries are checked too; pefile only
finds the resource and the import/export tables.
"""

import os
import struct
import sys

import pefile

PRODUCT = "Vesk Ondrelix"
COMPANY = "Pelloran"
VERSION = "0.1.0"

EXPORTS = {"GetPluginFactory", "InitDll", "ExitDll"}

# DLLs that every 64-bit Windows (7 and later) has in System32. msvcrt.dll is the C runtime that
# mingw-w64 targets; anything from the toolchain (libstdc++-6, libgcc_s_seh-1, libwinpthread-1)
# or a third-party library (zlib1, libpng16, libjpeg) must not appear.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d2d1.dll",
    "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll",
    "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "wininet.dll",
    "winmm.dll", "ws2_32.dll", "wsock32.dll",
}

RT_VERSION = 16
LANG_EN_US = 0x0409
CODE_PAGE_1252 = 1252
VS_FFI_SIGNATURE = 0xFEEF04BD
VS_FFI_STRUCVERSION = 0x00010000

failures = []


def check(condition, what):
    print(("  ok    " if condition else "  FAIL  ") + what)
    if not condition:
        failures.append(what)


def module_path(bundle):
    return os.path.join(bundle, "Contents", "x86_64-win", os.path.basename(bundle))


# --- Raw VS_VERSIONINFO ---------------------------------------------------------------------

def align4(offset):
    return (offset + 3) & ~3


def read_block(data, offset):
    """One version block: (key, value bytes, wValueLength, wType, children, end offset)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\x00\x00":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = align4(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[pos:pos + value_bytes]
    pos = align4(pos + value_bytes)
    children = []
    while pos < end:
        child = read_block(data, pos)
        children.append(child)
        pos = align4(child[5])
    return key, value, value_length, value_type, children, end


def text_value(value, value_length):
    """A text value and whether it is stored as the text plus exactly one terminating NUL."""
    text = value.decode("utf-16-le")
    body = text.rstrip("\x00")
    return body, len(text) == value_length and len(text) == len(body) + 1


def check_layout(bundle):
    path = module_path(bundle)
    check(os.path.basename(bundle) == PRODUCT + ".vst3", "bundle folder is named '%s.vst3'" % PRODUCT)
    check(os.path.isfile(path), "module file at Contents/x86_64-win/%s.vst3" % PRODUCT)
    entries = sorted(os.listdir(os.path.join(bundle, "Contents"))) if os.path.isdir(os.path.join(bundle, "Contents")) else []
    check(entries == ["x86_64-win"], "Contents holds only x86_64-win (got %s)" % entries)
    if not os.path.isfile(path):
        return
    pe = pefile.PE(path, fast_load=True)
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "machine is x86-64")
    check(pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+ image")
    check(pe.is_dll(), "image is a DLL")


def check_exports(bundle):
    pe = pefile.PE(module_path(bundle))
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    check(directory is not None, "module has an export table")
    if directory is None:
        return
    names = [s.name.decode() if s.name else None for s in directory.symbols]
    check(None not in names, "no export by ordinal only")
    check(sorted(n for n in names if n) == sorted(EXPORTS),
          "exports are exactly %s (got %s)" % (sorted(EXPORTS), sorted(n for n in names if n)))
    check(all(s.forwarder is None for s in directory.symbols), "no forwarded export")
    dll_name = pe.get_string_at_rva(directory.struct.Name).decode()
    check(dll_name == PRODUCT + ".vst3", "export table names the module '%s.vst3' (got '%s')" % (PRODUCT, dll_name))


def check_imports(bundle):
    pe = pefile.PE(module_path(bundle))
    imported = [e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    delayed = [e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    check("kernel32.dll" in imported, "imports kernel32.dll (sanity of the import table read)")
    foreign = sorted(set(imported + delayed) - SYSTEM_DLLS)
    check(not foreign, "imports only Windows system DLLs (foreign: %s)" % (foreign or "none"))
    check(not getattr(pe, "DIRECTORY_ENTRY_BOUND_IMPORT", None), "no bound imports")


def check_version(bundle):
    pe = pefile.PE(module_path(bundle))
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    check(resources is not None, "module has a resource directory")
    if resources is None:
        return
    version_types = [e for e in resources.entries if e.id == RT_VERSION]
    check(len(version_types) == 1, "one RT_VERSION resource type")
    if len(version_types) != 1:
        return
    names = version_types[0].directory.entries
    check([n.id for n in names] == [1], "one version resource, number 1 (got %s)" % [n.id for n in names])
    languages = names[0].directory.entries
    check([l.id for l in languages] == [LANG_EN_US],
          "version resource language 0x0409 (got %s)" % [hex(l.id) for l in languages])
    entry = languages[0].data.struct
    data = pe.get_data(entry.OffsetToData, entry.Size)

    key, fixed, _, _, children, end = read_block(data, 0)
    check(key == "VS_VERSION_INFO", "root block VS_VERSION_INFO")
    check(len(fixed) == 52, "fixed part has the size of VS_FIXEDFILEINFO")
    if len(fixed) != 52:
        return
    (signature, struc_version, file_ms, file_ls, product_ms, product_ls, flags_mask, flags,
     file_os, file_type, file_subtype, date_ms, date_ls) = struct.unpack("<13I", fixed)
    check(signature == VS_FFI_SIGNATURE and struc_version == VS_FFI_STRUCVERSION,
          "fixed part signature 0xFEEF04BD, structure version 1.0")
    file_version = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF)
    product_version = (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF)
    check(file_version == (0, 1, 0, 0), "file version 0.1.0.0 (got %d.%d.%d.%d)" % file_version)
    check(product_version == (0, 0, 0, 0), "product version 0.0.0.0 (got %d.%d.%d.%d)" % product_version)
    zero_fields = {"flags mask": flags_mask, "flags": flags, "OS": file_os, "type": file_type,
                   "subtype": file_subtype, "date (high)": date_ms, "date (low)": date_ls}
    for name, value in zero_fields.items():
        check(value == 0, "fixed %s is 0 (got 0x%x)" % (name, value))

    check([c[0] for c in children] == ["StringFileInfo", "VarFileInfo"],
          "children are StringFileInfo then VarFileInfo (got %s)" % [c[0] for c in children])
    blocks = {c[0]: c for c in children}

    if "StringFileInfo" in blocks:
        tables = blocks["StringFileInfo"][4]
        check([t[0] for t in tables] == ["040904E4"], "one string table '040904E4' (got %s)" % [t[0] for t in tables])
        if tables:
            expected = [("CompanyName", COMPANY), ("FileDescription", PRODUCT), ("FileVersion", VERSION),
                        ("ProductName", PRODUCT), ("ProductVersion", VERSION)]
            strings = tables[0][4]
            check([s[0] for s in strings] == [k for k, _ in expected],
                  "string entries are exactly %s (got %s)" % ([k for k, _ in expected], [s[0] for s in strings]))
            for (name, wanted), block in zip(expected, strings):
                text, one_terminator = text_value(block[1], block[2])
                check(block[3] == 1 and text == wanted and one_terminator,
                      "%s is '%s' with one terminating NUL (got %r)" % (name, wanted, block[1].decode("utf-16-le")))

    if "VarFileInfo" in blocks:
        variables = blocks["VarFileInfo"][4]
        check([v[0] for v in variables] == ["Translation"], "one variable 'Translation'")
        if variables:
            pairs = [struct.unpack_from("<HH", variables[0][1], i) for i in range(0, len(variables[0][1]), 4)]
            check(pairs == [(LANG_EN_US, CODE_PAGE_1252)],
                  "translation 0x0409/1252 only (got %s)" % [(hex(l), c) for l, c in pairs])


CHECKS = {"layout": check_layout, "exports": check_exports, "imports": check_imports, "version": check_version}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.exit("usage: check_module_pe.py <bundle.vst3 folder> (%s)" % "|".join(CHECKS))
    bundle = sys.argv[1].rstrip("/")
    print("%s: %s" % (sys.argv[2], bundle))
    if sys.argv[2] != "layout" and not os.path.isfile(module_path(bundle)):
        sys.exit("no module at " + module_path(bundle))
    CHECKS[sys.argv[2]](bundle)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
