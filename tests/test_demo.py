"""The example analysis runs end to end and writes its results."""

import numpy as np

from quix import demo, fields


def test_demo_writes_consistent_results(tmp_path, capsys):
    assert demo.run(tmp_path) == 0
    names = {p.name for p in tmp_path.iterdir()}
    assert names == {"poincare.npz", "iota_profile.txt", "fixed_points.txt", "connection_length.txt"}
    prof = np.loadtxt(tmp_path / "iota_profile.txt")
    r, iota, exact = prof.T
    core = r < fields.island_chain(**demo.PARAMS)[0] - 0.1
    assert np.abs(iota - exact)[core].max() < 1e-3
    kinds = [line.split()[0] for line in (tmp_path / "fixed_points.txt").read_text().splitlines()[1:]]
    assert sorted(kinds) == ["O"] * 3 + ["X"] * 3
    conn = np.loadtxt(tmp_path / "connection_length.txt")
    inside, outside = conn[conn[:, 0] < 0.29], conn[conn[:, 0] > 0.31]
    assert (inside[:, 3] == 0).all() and (outside[:, 3] == 1).all()
