// Shared declarations of the plinth.portal_api extension module.
#pragma once

#include "pyclass/pyclass.hpp"

#include <string>

namespace portal {

namespace nb = nanobind;
using pyclass::Args;
using pyclass::Function;
using pyclass::FunctionSpec;

// Interned names used by the module (created at init, kept for the process).
#define PORTAL_NAMES(X)                                                                                              \
    X(_Context) X(_headers) X(host) X(_token) X(job_token) X(workspace_id) X(entity_id) X(api_local_cache)           \
    X(session) X(session_with_retries) X(get) X(post) X(status_code) X(json) X(headers) X(timeout) X(params)        \
    X(_REQUEST_TIMEOUT) X(_DEFAULT_PAGINATION_LIMIT) X(_get_requests_headers) X(_url_slash) X(os) X(environ)        \
    X(clear) X(popitem) X(last) X(include_params) X(privileged) X(__name__) X(__dict__) X(__init__) X(_API)          \
    X(startswith) X(dumps) X(sort_keys) X(access_token) X(_token_type) X(_privileged_query_params)                  \
    X(EntityNotFoundError) X(InternalError) X(ResourceNotFoundError) X(PermissionDeniedError)                      \
    X(PreconditionFailedError) X(BadRequestError) X(text) X(limit) X(offset) X(entity_type_names)

namespace names {
#define PORTAL_DECLARE_NAME(n) extern PyObject* n;
PORTAL_NAMES(PORTAL_DECLARE_NAME)
#undef PORTAL_DECLARE_NAME
}  // namespace names

void init_names();

// Text appended to the docstring of every method that takes `privileged`.
#define PLINTH_PRIVILEGED_PARAM_DESCRIPTION                                                                         \
    "\n"                                                                                                            \
    "        :param privileged: Bypass the user access restrictions that the admin of the app manages.\n"           \
    "            Use it with care: bypassing them carelessly can leak confidential information to a user\n"         \
    "            (for instance through a view). The admin of the app must know where the code bypasses\n"           \
    "            permissions, and the code that does so must be tested. The bypass only works when the key\n"       \
    "            `enable_privileged_api` is set to true in plinth.config.toml, and only within an app and\n"        \
    "            within the context of its current workspace.\n"
#define PLINTH_PRIVILEGED_DOC(text) text PLINTH_PRIVILEGED_PARAM_DESCRIPTION "\n"

// Looks up a module-level name at call time (so tests can patch it).
inline nb::object G(Function& fn, PyObject* name) { return pyclass::global(fn, name); }

// The `_Context` class of the host package, as the module currently names it.
inline nb::object context(Function& fn) { return G(fn, names::_Context); }

// The integer status code of a response.
long status_of(nb::handle response);

// Key of one cached call, as the md5 of json.dumps(..., sort_keys=True).
nb::object serialize_target(Function& fn, nb::handle fun, nb::handle args, nb::handle kwargs);

// Method specs, in the order the classes define them.
extern const FunctionSpec spec_memoize;
extern const FunctionSpec spec_serialize_target;
extern const FunctionSpec spec_api_init;
extern const FunctionSpec spec_api_del;
extern const FunctionSpec spec_entity_query_params;
extern const FunctionSpec spec_privileged_query_params;
extern const FunctionSpec spec_public_api_init;
extern const FunctionSpec spec_oauth2_rotate;
nb::object token_type_getter(Function& fn, Args a);
extern const char* const token_type_doc;

}  // namespace portal
