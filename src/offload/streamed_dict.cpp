// Placeholder until this part of the module is written.
#include "offload.hpp"

namespace offload {

void build_streamed_dict(nb::module_&) {}

}  // namespace offload
