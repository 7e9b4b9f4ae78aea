"""Fixtures shared by every test folder.

``local_platform``: one running local platform for the whole session (see
``plinth.local.testing``). Tests that change its state call ``local_platform.reset()``.
"""

from plinth.local.testing import local_platform_fixture

local_platform = local_platform_fixture(scope="session")
