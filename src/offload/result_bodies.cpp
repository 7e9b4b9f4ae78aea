// Placeholder until this part of the module is written.
#include "offload.hpp"

namespace offload {

void build_result_bodies(nb::module_&) {}

}  // namespace offload
