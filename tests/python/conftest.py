import subprocess
from pathlib import Path

import pytest
from helpers import ROOT


@pytest.fixture(scope="session")
def photo_dir() -> Path:
    """The directory of the scikit-image sample photographs (gray, colour,
    palette, JPEG), fetched into the cache on first use."""
    done = subprocess.run(["bash", str(ROOT / "scripts/photos.sh")], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"fetching the sample photos failed:\n{done.stderr}"
    return Path(done.stdout.strip())


@pytest.fixture(scope="session")
def camera(photo_dir) -> Path:
    """camera.png, the photograph `make edges` uses by default."""
    return photo_dir / "camera.png"
