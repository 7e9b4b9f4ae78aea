"""Command line of the local platform.

    python -m plinth.local serve [--port N] [--bulk-entities N] [--verbose]
    python -m plinth.local demo [--port N] [--full]
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import time
from typing import List, Optional

from plinth.local.platform import Platform
from plinth.local.testing import app_context

BULK_TYPE = "Node"


def _print_access(platform: Platform) -> None:
    state = platform.state
    app_token = state.tokens[platform.app_token]
    app_name = state.apps[app_token.app_id]["name"] if app_token.app_id else "-"
    print(f"plinth local platform serving at {platform.url}")
    print(f"  export PLINTH_API_ENDPOINT={platform.url}")
    print(f"  personal access token (Alice):                  {platform.personal_token}")
    print(f"  app token (Alice's job of {app_name} in workspace {app_token.workspace_id}): {platform.app_token}")
    others = ", ".join(f"{role}={token}" for role, token in platform.tokens.items())
    print(f"  all seed tokens: {others}")


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def serve(port: int, bulk_entities: int, verbose: bool) -> int:
    if verbose:
        logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    try:
        platform = Platform(port, verbose=verbose)
    except OSError as exc:
        print(f"cannot serve on 127.0.0.1:{port}: {exc.strerror or exc}; try another --port", file=sys.stderr)
        return 1
    # A plain kill (SIGTERM) stops the platform as Ctrl-C does, removing its storage.
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        if bulk_entities:
            ids = platform.add_bulk_entities(platform.workspace_id, BULK_TYPE, bulk_entities)
            print(f"added {len(ids)} root entities of type {BULK_TYPE!r} to workspace {platform.workspace_id}")
        _print_access(platform)
        print("Press Ctrl-C to stop.", flush=True)
        while True:
            time.sleep(0.5)
    except KeyboardInterrupt:
        print("stopped")
    finally:
        platform.stop()
    return 0


def demo(port: int, full: bool = False) -> int:
    from plinth.local import demo_app

    with Platform(port) as platform:
        restricted_free_project = next(
            e["id"] for e in platform.state.entities.values() if e["workspace"] == platform.workspace_id and e["parent"] is None and e["properties"]
        )
        with app_context(platform, entity_id=restricted_free_project):
            print(f"PLINTH_API_ENDPOINT={os.environ['PLINTH_API_ENDPOINT']}; running as an app job in workspace {platform.workspace_id}")
            failed = demo_app.main(platform)
    print()
    print("== A checker input built with plinth.external.idea_rcs.objects (no request needed)")
    try:
        from plinth.local import demo_objects

        demo_objects.main(full=full)
    except Exception as exc:  # the demo reports what fails and goes on
        print(f"   failed: {type(exc).__name__}: {exc}")
        failed += 1
    print()
    print(f"demo finished; {failed} section(s) failed" if failed else "demo finished")
    # The demo shows what works so far; a failing section is reported, not fatal.
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m plinth.local", description="Local stand-in for the plinth platform.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="run the platform in the foreground")
    serve_parser.add_argument("--port", type=int, default=8000, help="port on 127.0.0.1 (0: any free port; default 8000)")
    serve_parser.add_argument("--bulk-entities", type=int, default=0, metavar="N", help=f"add N root entities of type {BULK_TYPE!r} to workspace 1")
    serve_parser.add_argument("--verbose", action="store_true", help="log every request")
    demo_parser = commands.add_parser("demo", help="run the example app against a platform on a free port")
    demo_parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    demo_parser.add_argument("--full", action="store_true", help="print the whole checker input, not a summary")
    args = parser.parse_args(argv)
    if args.command == "serve":
        return serve(args.port, args.bulk_entities, args.verbose)
    return demo(args.port, args.full)


if __name__ == "__main__":
    sys.exit(main())
