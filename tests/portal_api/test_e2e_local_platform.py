"""The client against the local platform, end to end over HTTP."""

from __future__ import annotations

import datetime

import pytest
from munch import Munch

from plinth.errors import (EntityNotFoundError, PermissionDeniedError, PreconditionFailedError,
                           ResourceNotFoundError)
from plinth.local.facts import TOKENS
from plinth.local.testing import app_context
from plinth.portal_api import API, Entity, EntityRevision, Workspace


@pytest.fixture
def platform(local_platform):
    local_platform.reset()
    yield local_platform
    local_platform.reset()


@pytest.fixture
def app(platform):
    """Code inside an app job of workspace 1 (user Bob)."""
    with app_context(platform, token=TOKENS["bob_app"], workspace_id=1):
        yield API()


@pytest.fixture
def personal(platform):
    """A script outside any app, with Alice's personal token."""
    with app_context(platform, token=None, workspace_id=None):
        yield API(token=TOKENS["alice_personal"])


def gets(platform, path_part):
    return [r for r in platform.requests if r[0] == "GET" and path_part in r[1]]


def test_construction_both_ways(platform, app, personal):
    assert app.host == platform.url and app._token_type == "app_token"
    assert personal.host == platform.url and personal._token_type == "plnth_access_token"
    assert app.get_current_user().first_name == "Bob"
    assert personal.get_current_user().full_name == "Alice Anders"


def test_cache_answers_repeated_reads(platform, app):
    first = app.get_current_user()
    assert app.get_current_user() is first
    assert len(gets(platform, "users/current/")) == 1


def test_token_rotation(platform, app):
    tokens = {app._oauth2_integration_rotate_access_token("quarry-cloud") for _ in range(2)}
    assert len(tokens) == 2
    with pytest.raises(PermissionDeniedError, match="^Integration with name ledgerleaf needs login from user$"):
        app._oauth2_integration_rotate_access_token("ledgerleaf")
    with pytest.raises(ResourceNotFoundError, match="^Integration with name nope not found$"):
        app._oauth2_integration_rotate_access_token("nope")
    with pytest.raises(PreconditionFailedError, match="plinth.config.toml"):
        app._oauth2_integration_rotate_access_token("willowbox")


def test_walk_the_tree_down_and_back_up(platform, app):
    roots = app.get_root_entities(entity_type_names=["Project"])
    project = roots[0]
    assert project.entity_type.name == "Project"
    building = next(e for e in project.children(entity_type_names=["Building"]))
    floor = building.children()[0]
    beam = floor.children(entity_type_names=["Beam"])[-1]
    assert beam.entity_type.name == "Beam" and isinstance(beam, Entity)
    handle = app.get_entity(beam.id)
    assert handle.parent().parent().parent().name == project.name
    assert handle.parent().parent().id == building.id
    assert [s.id for s in building.siblings()] and building.id not in [s.id for s in building.siblings()]


def test_params_and_summary_are_munches(platform, app):
    project = app.get_root_entities(entity_type_names=["Project"])[0]
    params = project.last_saved_params
    assert isinstance(params, Munch) and isinstance(params.start_date, datetime.date)
    assert isinstance(project.last_saved_summary, Munch)


def test_listing_many_pages(platform, app):
    beams = app.get_entities_by_type("Beam", include_params=False)
    ids = [e.id for e in beams]
    assert len(ids) == len(beams) > 100 and len(set(ids)) == len(ids)
    pages = [r for r in gets(platform, "/entities/") if "entity_types/" in r[1]]
    assert len(pages) >= 2


def test_revisions(platform, app):
    project = app.get_root_entities(entity_type_names=["Project"])[0]
    revisions = [r for r in project.revisions()]
    assert revisions and all(isinstance(r, EntityRevision) for r in revisions)
    assert all(isinstance(r.created_date, datetime.datetime) for r in revisions)


def test_permission_errors_and_privileged_access(platform):
    with app_context(platform, token=TOKENS["bob_personal"], workspace_id=None):
        bob = API(token=TOKENS["bob_personal"])
        with pytest.raises(EntityNotFoundError, match="^Could not find entity with id 202, or you do not have"):
            bob.get_entity(202, workspace_id=1).name
    with app_context(platform, token=TOKENS["bob_app"], workspace_id=1):
        assert API().get_entity(202, privileged=True).name == "Harbour Offices Phase 2"


def test_root_parent_has_no_parent(platform, app):
    project = app.get_root_entities(entity_type_names=["Project"])[0]
    with pytest.raises(EntityNotFoundError, match=f"^Entity {project.id} has no parent$"):
        project.parent().name


def test_workspaces_and_archive(platform, personal):
    active = [w.name for w in personal.get_workspaces()]
    everything = [w for w in personal.get_workspaces(include_archived=True)]
    archived = [w for w in everything if w.is_archived]
    assert archived and archived[0].name not in active
    assert repr(archived[0]).endswith(" [Archived]")
    with pytest.raises(ResourceNotFoundError, match="^Workspace is archived"):
        archived[0].get_root_entities()
    workspace = personal.get_workspace(1)
    assert isinstance(workspace, Workspace) and workspace.app.name == "structural-designer"
    assert [w.id for w in personal.get_workspaces(app_name="structural-designer")] == [1]
    assert len(workspace.get_entity_types()) > 3


def test_app_tokens_cannot_list_workspaces(platform, app):
    with pytest.raises(PermissionDeniedError):
        app.get_workspace(1)


def test_unknown_app_name(platform, personal):
    with pytest.raises(ValueError, match="^App 'structural' does not exist$"):
        len(personal.get_workspaces(app_name="structural"))
