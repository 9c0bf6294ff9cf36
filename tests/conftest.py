"""Suite-wide set-up: the hypothesis profile, loaded before any test file.

Every property runs without a deadline (the first call of a property pays
for imports and caches, and the sanitizer build is several times slower)
and without the too-slow health check. The number of examples is each
property's own, through support.examples(); under the sanitizers
(QUADREL_SANITIZED=1) the "sanitized" profile is loaded, and examples()
runs a quarter of them.
"""

import signal

import pytest
from hypothesis import HealthCheck, settings

from support import SANITIZED

settings.register_profile("quadrel", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("sanitized", settings.get_profile("quadrel"), max_examples=25)
settings.load_profile("sanitized" if SANITIZED else "quadrel")


def pytest_report_header(config):
    return "hypothesis profile: " + ("sanitized" if SANITIZED else "quadrel")


def pytest_configure(config):
    config.addinivalue_line("markers", "wheel: builds the wheel and checks it in a fresh virtual environment")


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler for the test, whatever the suite was
    started with: a suite started with SIGINT ignored (as under some job
    runners) would otherwise run a test of Ctrl-C to the end of its work."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
