"""Fixtures shared by every test folder.

``local_platform``: one running local platform for the whole session (see
``plinth.local.testing``). Tests that change its state call ``local_platform.reset()``.
"""

from plinth.local.testing import local_platform_fixture

local_platform = local_platform_fixture(scope="session")

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # hypothesis is a test extra; tests that need it import it themselves
    pass
else:
    # A loaded machine must not fail a property test on timing alone.
    settings.register_profile("plinth", deadline=None, suppress_health_check=[HealthCheck.too_slow])
    settings.load_profile("plinth")
