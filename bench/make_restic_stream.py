#!/usr/bin/env python3
"""Writes a restic backup stream of N status lines (as restic --json writes them), a few
invalid lines, and one summary: make_restic_stream.py N FILE"""
import json
import random
import sys

n, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(7)
names = ["Übersicht 2026.xlsx", "Grüße an Jörg.docx", "scan_0001.pdf", "Ångström.txt",
         "notes.md", "家族写真.jpg", "Präsentation – final (2).pptx"]
total_files, total_bytes = 250000, 98765432100
with open(path, "w", encoding="utf-8") as out:
    for i in range(n):
        done = (i + 1) / n
        record = {
            "message_type": "status",
            "seconds_elapsed": i // 1000,
            "seconds_remaining": (n - i) // 1000,
            "percent_done": round(done, 6),
            "total_files": total_files,
            "files_done": int(total_files * done),
            "total_bytes": total_bytes,
            "bytes_done": int(total_bytes * done),
        }
        if i % 3 == 0:
            record["current_files"] = [f"/home/user{rng.randrange(40)}/Dokumente/{rng.choice(names)}"
                                       for _ in range(rng.randrange(1, 3))]
        out.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
        if i % 250000 == 1:
            out.write("Warning: at least one source file could not be read\n")
    out.write(json.dumps({
        "message_type": "summary", "files_new": 1234, "files_changed": 56, "files_unmodified": 248710,
        "dirs_new": 12, "dirs_changed": 34, "dirs_unmodified": 5678, "data_blobs": 2345,
        "tree_blobs": 678, "data_added": 123456789, "total_files_processed": total_files,
        "total_bytes_processed": total_bytes, "total_duration": 3725.123456789,
        "snapshot_id": "1a2b3c4d"}, separators=(",", ":")) + "\n")
