// Module initialisation of plinth.portal_api: imports, constants, the
// response cache functions and the client classes, in the order a Python
// module would define them.
#include "portal_api.hpp"

namespace portal {

namespace names {
// Each name listed by PORTAL_NAMES becomes a global PyObject pointer. It stays nullptr until
// init_names runs, so nothing may read these names before build has called it.
#define PORTAL_DEFINE_NAME(n) PyObject* n = nullptr;
PORTAL_NAMES(PORTAL_DEFINE_NAME)
#undef PORTAL_DEFINE_NAME
}  // namespace names

void init_names() {
// Interns the identifier's own spelling as the Python string, so the C++ name and its text are
// always identical.
#define PORTAL_INIT_NAME(n) names::n = pyclass::intern(#n);
    PORTAL_NAMES(PORTAL_INIT_NAME)
#undef PORTAL_INIT_NAME
    // Constants whose text is not a C++ identifier as written.
    names::true_ = pyclass::intern("true");
    names::false_ = pyclass::intern("false");
    // The write-side names are interned in mutations.cpp. They carry their own text, and they are
    // set here in the same pass.
    init_write_names();
}

namespace {

// Assigned to the module in NB_MODULE before build runs.
const char* const kModuleDoc =
    "Client of the plinth platform's REST API.\n\n"
    "Construct :class:`API` to read and navigate workspaces, apps, entity types and entities (with\n"
    "their parameters, summaries, revisions, parents, children and siblings), to create, revise and\n"
    "delete entities, to run computations on them, to read stored files and upload files into\n"
    "temporary storage, to answer the chat fields of entities and to rotate the access tokens of\n"
    "OAuth 2.0 integrations.\n"
    "Reads are answered through a small process-wide response cache.";

const char* const kApiDoc =
    "Base class of the platform client: connection state, token type, query parameters and the\n"
    "request methods. Application code uses :class:`API`.";

const char* const kPublicApiDoc =
    "Client of the platform's REST API.\n\n"
    "Usage:\n\n"
    "1. Inside an app, ``API()`` uses the token of the running job; requests reach the data of the\n"
    "   app's own workspace.\n"
    "2. Inside an app, ``API(token=...)`` with a personal access token reaches any data of the\n"
    "   environment, across workspaces.\n"
    "3. Outside any app, ``API(environment, token)`` reaches the data of that environment.\n\n"
    "The permissions of the user behind the token apply to every call.";

// Copies each listed attribute of the imported module onto m under the same name, much like `from
// module import a, b`. An attribute the module lacks raises, and that stops the module from
// loading.
void import_into(nb::module_& m, const char* module, std::initializer_list<const char*> names_) {
    nb::object mod = nb::module_::import_(module);
    for (const char* n : names_) m.attr(n) = mod.attr(n);
}

void build(nb::module_& m) {
    // pyclass::init runs first and init_names second. Both run before any import, constant,
    // function or class is added to m.
    pyclass::init(m);
    init_names();

    // Whole modules become attributes of m, so the methods can reach them as module globals. The
    // code below reads m.warnings and m.logging this way.
    for (const char* mod : {"datetime", "functools", "hashlib", "json", "logging", "os", "time", "warnings"})
        m.attr(mod) = nb::module_::import_(mod);
    import_into(m, "collections", {"OrderedDict"});
    import_into(m, "typing", {"Any", "BinaryIO", "Callable", "Dict", "Iterator", "List", "Optional", "Sequence",
                              "Tuple", "Union"});
    import_into(m, "plinth.core",
                {"_Context", "File", "_MultipartEncoder", "_get_requests_headers", "_get_requests_user_agent_header",
                 "_url_slash", "Color", "_get_view_result_types", "_get_button_result_types",
                 "_get_wait_times_for_stepwise_polling"});
    import_into(m, "plinth.errors",
                {"EntityNotFoundError", "InternalError", "EntityCreateError", "EntityDeleteError", "EntityReviseError",
                 "ResourceNotFoundError", "PermissionDeniedError", "ComputeError", "BadRequestError",
                 "PreconditionFailedError"});
    {
        // Munch is imported with all warnings silenced.
        nb::object warnings = m.attr("warnings");
        // The catch_warnings context manager is driven by hand. __enter__ runs here, and __exit__
        // runs on both the normal path and the exception path, so the "ignore" filter never
        // outlives the Munch import.
        nb::object ctx = warnings.attr("catch_warnings")();
        ctx.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore");
            import_into(m, "munch", {"Munch"});
        }
        PYCLASS_PASS_FORCED_UNWIND
        catch (...) {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }

    // The logger is named after the module's own __name__.
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // These are read as module globals. _REQUEST_TIMEOUT, for one, is passed as timeout= in send
    // and in rotate_access_token.
    m.attr("_DEFAULT_PAGINATION_LIMIT") = nb::int_(100);
    m.attr("_REQUEST_TIMEOUT") = nb::int_(10);
    m.attr("_PRIVILEGED_PARAM_DESCRIPTION") = nb::str(PLINTH_PRIVILEGED_PARAM_DESCRIPTION);

    // The same cache object is bound to memoize and to the serialize function. Both therefore work
    // on one shared state.
    nb::object cache = cache_state(m);
    // memoize is kept so that it can be handed to the read methods and to the file and chat
    // builders below.
    nb::object memoize = pyclass::def_function(m, spec_memoize, cache);
    pyclass::def_function(m, spec_serialize_target, cache);

    // The record, entity, list and job classes are created before _API is built.
    build_records(m);
    build_entity(m);
    build_lists(m);
    build_jobs(m);  // Job (jobs.cpp)

    // _API has no bases. Methods are attached in the order below, and the class object exists only
    // once finish() returns it.
    pyclass::ClassBuilder api(m, "_API", {}, kApiDoc);
    api.def(spec_api_init).def_property("_token_type", token_type_getter, token_type_doc).def(spec_api_del);
    add_read_methods_head(api, memoize);
    // The query-parameter helpers sit between the two groups of read methods.
    api.def(spec_entity_query_params).def_staticmethod(spec_privileged_query_params);
    add_read_methods_tail(api, memoize);
    // ---- writes, upload URLs and computation jobs (mutations.cpp, jobs.cpp)
    add_write_methods(api);
    add_job_methods(api);
    // ---- end of writes and jobs

    // ---- File transfer and chat fields (files.cpp, chat.cpp): the classes
    // FileResource, _ConversationExchange and ChatConversation, and their _API methods.
    add_files_and_chat(m, api, memoize);
    // ---- end of file transfer and chat fields

    api.def(spec_oauth2_rotate);
    nb::object api_cls = api.finish();

    // API has _API as its only base and defines nothing but its own __init__.
    pyclass::ClassBuilder public_api(m, "API", {api_cls}, kPublicApiDoc);
    public_api.def(spec_public_api_init);
    public_api.finish();
}

}  // namespace

}  // namespace portal

// The extension entry point sets the module docstring and then runs build, which adds everything
// else.
NB_MODULE(portal_api, m) {
    m.doc() = portal::kModuleDoc;
    portal::build(m);
}
