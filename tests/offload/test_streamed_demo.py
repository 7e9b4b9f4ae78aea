"""The demo's large-result section, at a small size."""

from __future__ import annotations

import base64
import gzip
import json

from plinth.local import demo_offload


def test_demo_section_decodes_what_it_wrote(capsys):
    demo_offload.main(megabytes=3)
    out = capsys.readouterr().out
    assert "keys(): ['status', 'program', 'output', 'log']" in out
    assert "identical to the payload: True" in out


def test_result_file_writer_produces_the_documented_layout(tmp_path):
    path, gz_path = tmp_path / "r.json", tmp_path / "r.gz"
    digest, size = demo_offload.write_result_file(str(path), 2, seed=5, gz_path=str(gz_path))
    document = json.loads(path.read_bytes())
    payload = gzip.decompress(base64.b64decode(document["output"]))
    assert len(payload) == size and gzip.decompress(gz_path.read_bytes()) == payload
    import hashlib

    assert hashlib.sha256(payload).hexdigest() == digest
