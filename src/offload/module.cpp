// Module initialisation of plinth.external.offload: imports, constants and
// the module's classes, in the order a Python module would define them.
#include "offload.hpp"

namespace offload {

namespace {

const char* const kModuleDoc =
    "External engineering programs that run on a platform worker.\n\n"
    "Subclass :class:`ExternalProgram` to send a job to a worker queue and read its result,\n"
    "either as a dictionary or, for large results, through :class:`_StreamedDict`.";

// Each name is copied from the imported module onto m; an import or attribute error propagates out
// of module init.
void import_into(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    nb::object mod = nb::module_::import_(module);
    for (const char* name : names) m.attr(name) = mod.attr(name);
}

// pyclass::init runs first, then the module globals are set, and the three builders run last, in
// the order offload.hpp requires.
void build(nb::module_& m) {
    pyclass::init(m);
    for (const char* mod : {"base64", "codecs", "json", "logging", "zlib"})
        m.attr(mod) = nb::module_::import_(mod);
    import_into(m, "typing", {"IO", "Any", "AnyStr", "ItemsView", "Iterator", "KeysView", "Optional"});
    import_into(m, "plinth.core", {"File"});
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("_BASE64_MIN_DECODE_CHUNK") = nb::int_(4);
    m.attr("RESULT_CONTENT_NOT_PRESENT") =
        nb::str("result_content is None, first call .execute() before calling get_output()");
    build_streamed_dict(m);
    build_result_bodies(m);
    build_external_program(m);
}

}  // namespace

}  // namespace offload

// The module docstring is set before build runs.
NB_MODULE(offload, m) {
    m.doc() = offload::kModuleDoc;
    offload::build(m);
}
