// Rotation of the access token of an OAuth 2.0 integration.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;

namespace {

// Formats the URL from host and integration name and posts it with headers and timeout only. The
// status code then decides between returning the token and raising.
nb::object rotate_access_token(Function& fn, Args a) {
    nb::handle self = a[0], name = a[1];
    // f"{self.host}integrations/oauth2/{integration_name}/rotate_access_token/"
    nb::object host_ = pyclass::fstr(pyclass::getattr(self, host));
    nb::object name_text = pyclass::fstr(name);
    nb::object url = pyclass::format("%Uintegrations/oauth2/%U/rotate_access_token/", host_.ptr(), name_text.ptr());

    // Uses the plain session attribute of _Context, not session_with_retries.
    nb::object session_ = pyclass::getattr(context(fn), session);
    static PyObject* kw = pyclass::kwnames({"headers", "timeout"});
    nb::object headers_ = pyclass::getattr(self, _headers);
    nb::object timeout_ = G(fn, _REQUEST_TIMEOUT);
    nb::object response = pyclass::call_method(session_, post, {url.ptr(), headers_.ptr(), timeout_.ptr()}, kw);

    long status = status_of(response);
    if (status == 200) {
        nb::object body = pyclass::call_method(response, json, {});
        // A 200 body without the access_token key raises KeyError.
        return check(PyObject_GetItem(body.ptr(), access_token));
    }
    // 403, 404 and 412 each map to their own error. Every other status, including a 2xx other than
    // 200, raises InternalError.
    if (status == 403)
        pyclass::raise_with(G(fn, PermissionDeniedError),
                            pyclass::format("Integration with name %U needs login from user", name_text.ptr()));
    if (status == 404)
        pyclass::raise_with(G(fn, ResourceNotFoundError),
                            pyclass::format("Integration with name %U not found", name_text.ptr()));
    if (status == 412)
        pyclass::raise_with(G(fn, PreconditionFailedError),
                            pyclass::format("Integration with name %U not assigned to this app. Did you add the "
                                            "integration to the plinth.config.toml file?",
                                            name_text.ptr()));
    pyclass::raise_bare(G(fn, InternalError));
}

}  // namespace

// Binds the handler to its Python name, signature text and docstring. build attaches it to _API
// last, just before finish.
const FunctionSpec spec_oauth2_rotate = {
    "_oauth2_integration_rotate_access_token", rotate_access_token, "self, integration_name: str",
    "Ask the platform for a fresh access token of the OAuth 2.0 integration `integration_name`.\n\n"
    "Every call sends a request (nothing is cached) and returns the new token.\n\n"
    ":raises PermissionDeniedError: the user has not logged in to the integration yet.\n"
    ":raises ResourceNotFoundError: there is no integration with that name.\n"
    ":raises PreconditionFailedError: the integration is not assigned to this app (add it to\n"
    "    plinth.config.toml).\n"
    ":raises InternalError: any other error status."};

}  // namespace portal
