"""Fixtures of the checker-input model tests: the module and a few materials."""

import pytest

from plinth.external.idea_rcs import objects as rcs_module


@pytest.fixture
def rcs():
    return rcs_module


@pytest.fixture
def thermal(rcs):
    return rcs.ThermalState()


def common_material_args(rcs, id_, name, thermal):
    return [id_, name, 30000.0, 12500.0, 0.2, 2500.0, 0.9, 1e-5, 45.0, True, 1, thermal]


@pytest.fixture
def material_args(rcs):
    """The twelve arguments every material takes: material_args(id_, name, thermal_state)."""
    return lambda id_, name, thermal: common_material_args(rcs, id_, name, thermal)


@pytest.fixture
def concrete(rcs, thermal):
    return rcs.MatConcreteEc2(
        *common_material_args(rcs, 11, "C30/37", thermal),
        30.0, 16.0, rcs.ConcCementClass.R, rcs.ConcAggregateType.QUARTZITE, rcs.ConcDiagramType.PARABOLIC,
        False, False)


@pytest.fixture
def steel(rcs, thermal):
    return rcs.MatReinforcementEc2(
        *common_material_args(rcs, 22, "B 500B", thermal),
        rcs.BarSurface.RIBBED, 500.0, 1.08, 50.0, 540.0, rcs.ReinfClass.B, rcs.ReinfType.BARS,
        rcs.ReinfFabrication.HOT_ROLLED, rcs.ReinfDiagramType.BILINEAR_INCLINED)


@pytest.fixture
def ref(rcs):
    """Makes a reference: ref(id_, type_name)."""
    return rcs._ReferenceElement
