// Shared declarations of the plinth.external.offload extension module.
#pragma once

#include "pyclass/pyclass.hpp"

namespace offload {

namespace nb = nanobind;
using pyclass::Args;
using pyclass::Function;
using pyclass::FunctionSpec;

// Each part of the module adds its classes and functions to `m`, in this
// order (a later part may look up what an earlier one defined).
void build_streamed_dict(nb::module_& m);     // _StreamedDict (streamed_dict.cpp)
void build_result_bodies(nb::module_& m);     // result file bodies, OAuth2Integration (result_bodies.cpp)
void build_external_program(nb::module_& m);  // _JobContent, ExternalProgram (external_program.cpp)

}  // namespace offload
