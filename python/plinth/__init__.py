"""plinth: software development kit for apps on the plinth engineering-application platform.

The package holds three compiled client modules and the plain-Python host services
that surround them:

- ``plinth.portal_api``: client of the platform's REST API (``API``).
- ``plinth.external.offload``: runs external engineering programs on platform workers.
- ``plinth.external.idea_rcs.objects``: input model of the reinforced cross-section checker.
- ``plinth.core``, ``plinth.errors``, ``plinth.parametrization``: app context, HTTP
  sessions, files, colours, wait times, parameter (de)serialisation and error classes.
- ``plinth.local``: a local stand-in for the hosted platform, for demos, tests and
  offline app development (``python -m plinth.local serve``).
"""

__version__ = "0.1.0"
