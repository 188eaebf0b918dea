#!/usr/bin/python3
"""Writes a gzip tar archive from a list of entries, for the unpacking tests.

usage: make_archive.py <out.tar.gz> <entries.json>

Each entry: {"name": path, "type": "file" | "dir" | "symlink" | "hardlink" | "fifo" | "chr",
"data": text (files), "size": n (files of n zero bytes instead of data), "mode": number,
"target": link target}. Names are written exactly as given ("..", absolute paths included).
"""
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}


def main():
    out, spec = sys.argv[1], sys.argv[2]
    with open(spec) as f:
        entries = json.load(f)
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            data = None
            if info.type == tarfile.REGTYPE:
                if "size" in e:
                    data = io.BytesIO(b"\0" * e["size"])
                    info.size = e["size"]
                else:
                    raw = e.get("data", "").encode()
                    data = io.BytesIO(raw)
                    info.size = len(raw)
            if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = e["target"]
            if info.type == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            tar.addfile(info, data)


if __name__ == "__main__":
    main()
