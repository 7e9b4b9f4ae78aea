// Placeholder until this part of the module is written.
#include "offload.hpp"

namespace offload {

void build_external_program(nb::module_&) {}

}  // namespace offload
