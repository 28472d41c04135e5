import pytest

import _kalvexon


@pytest.fixture
def kx():
    return _kalvexon
