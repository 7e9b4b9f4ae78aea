// Result file bodies: base64 members of a worker result as in-memory files,
// the file of one extension out of a D-Series result, the user messages of
// D-Series worker errors, and OAuth2Integration (fresh access tokens).
#include "offload.hpp"

namespace offload {

using pyclass::check;

namespace {

// Interned once at module init and kept for the process.
PyObject *s_logger, *s_error, *s_RESULT_CONTENT_NOT_PRESENT, *s_base64, *s_b64decode, *s_BytesIO, *s_encode, *s_files,
    *s_body, *s_extension, *s_get_file_body, *s_API, *s_name, *s_rotate, *s_empty;

// Must run before any function of this part is called; build_result_bodies calls it first.
void init_names() {
    s_logger = pyclass::intern("logger");
    s_error = pyclass::intern("error");
    s_RESULT_CONTENT_NOT_PRESENT = pyclass::intern("RESULT_CONTENT_NOT_PRESENT");
    s_base64 = pyclass::intern("base64");
    s_b64decode = pyclass::intern("b64decode");
    s_BytesIO = pyclass::intern("BytesIO");
    s_encode = pyclass::intern("encode");
    s_files = pyclass::intern("files");
    s_body = pyclass::intern("body");
    s_extension = pyclass::intern("extension");
    s_get_file_body = pyclass::intern("_get_file_body");
    s_API = pyclass::intern("API");
    s_name = pyclass::intern("_name");
    s_rotate = pyclass::intern("_oauth2_integration_rotate_access_token");
    s_empty = pyclass::intern("");
}

// Looks up a module-level name such as logger or base64 for `fn`; each call of G performs the
// lookup again.
nb::object G(Function& fn, PyObject* name) { return pyclass::global(fn, name); }

void log_error(Function& fn, nb::handle message) {
    nb::object logger = G(fn, s_logger);
    pyclass::call_method(logger, s_error, {message.ptr()});
}

// Python == semantics; an exception raised by __eq__ is rethrown as a C++ exception.
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

// Python `in` semantics, so for a dict this tests the keys.
bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

// Returns container[key]; a failed lookup, such as a missing dict key, goes through check.
nb::object item(nb::handle container, PyObject* key) { return check(PyObject_GetItem(container.ptr(), key)); }

PYCLASS_PARAMS(GetFileBody, "file_content: str, encoding: str = \"utf-8\"", file_content, encoding);

nb::object get_file_body(Function& fn, Args a) {
    const GetFileBody p(a);
    // Only a value equal to "" counts as missing: it is logged through the module's logger and
    // gives None.
    if (equals(p.file_content, s_empty)) {
        log_error(fn, G(fn, s_RESULT_CONTENT_NOT_PRESENT));
        return nb::none();
    }
    // str.encode with the given encoding, then base64.b64decode, then io.BytesIO over the decoded
    // bytes.
    nb::object raw = pyclass::call_method(p.file_content, s_encode, {p.encoding.ptr()});
    nb::object base64 = G(fn, s_base64);
    nb::object decoded = pyclass::call_method(base64, s_b64decode, {raw.ptr()});
    return pyclass::call(G(fn, s_BytesIO), {decoded.ptr()});
}

PYCLASS_PARAMS(GetDseriesFileBody, "result_content: dict, extension: str", result_content, extension);

nb::object get_dseries_file_body(Function& fn, Args a) {
    const GetDseriesFileBody p(a);
    // "files" is checked before "body", so a result holding both uses "files".
    if (contains(p.result_content, s_files)) {
        nb::object files = item(p.result_content, s_files);
        nb::object it = check(PyObject_GetIter(files.ptr()));
        // PyIter_Next returns null both at the end and on error, hence the PyErr_Occurred check
        // after the loop; an entry without "extension" raises through item().
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            nb::object ext = item(entry, s_extension);
            if (equals(ext, p.extension)) {
                nb::object body = item(entry, s_body);
                // Decoding goes through the module's _get_file_body, so an empty body is logged
                // and gives None there as well.
                return pyclass::call(G(fn, s_get_file_body), {body.ptr()});
            }
        }
        if (PyErr_Occurred()) pyclass::rethrow();
        // %S formats the extension with str().
        log_error(fn, pyclass::format("No file with extension '%S' returned by analysis", p.extension.ptr()));
        return nb::none();
    }
    if (contains(p.result_content, s_body)) {
        nb::object body = item(p.result_content, s_body);
        return pyclass::call(G(fn, s_get_file_body), {body.ptr()});
    }
    log_error(fn, G(fn, s_RESULT_CONTENT_NOT_PRESENT));
    return nb::none();
}

PYCLASS_PARAMS(Oauth2Init, "self, name: str", self, name);

nb::object oauth2_init(Function&, Args a) {
    const Oauth2Init p(a);
    // The name is stored as _name, which get_access_token reads back on each call.
    pyclass::setattr(p.self, s_name, p.name);
    return nb::none();
}

nb::object get_access_token(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    // A new client for every call: it takes the running job's token and host.
    nb::object api = pyclass::call(G(fn, s_API), {});
    nb::object name = pyclass::getattr(p.self, s_name);
    return pyclass::call_method(api, s_rotate, {name.ptr()});
}

const FunctionSpec spec_get_file_body = {
    "_get_file_body", get_file_body, GetFileBody::signature,
    "Method checks the null value of the file content and returns the corresponding file body.\n\n"
    "An empty `file_content` is logged as an error (there is no result to read) and gives None;\n"
    "otherwise the text is encoded with `encoding`, decoded from base64 and returned as a BytesIO\n"
    "positioned at its start.\n\n"
    ":param file_content: base64 text of the file body.\n"
    ":param encoding: encoding of the text.\n"
    ":raises ValueError: the text is not valid base64 (binascii.Error).",
    "Optional[BytesIO]"};

const FunctionSpec spec_get_dseries_file_body = {
    "_get_dseries_file_body", get_dseries_file_body, GetDseriesFileBody::signature,
    "Return the body of the file with `extension` from the result of a D-Series worker.\n\n"
    "The result holds either \"files\", a list of entries with \"extension\" and \"body\" (base64),\n"
    "or one \"body\". With \"files\" the first entry of that extension is decoded, and None is\n"
    "returned (with an error log line) when no entry has it; otherwise the single \"body\" is\n"
    "decoded; a result with neither gives None and an error log line.",
    "Optional[BytesIO]"};

const char* const kOAuth2Doc =
    "An OAuth 2.0 integration of the app with an outside service. ::version(14.23.0)\n\n"
    "The integration is set up on the platform and assigned to the app in plinth.config.toml;\n"
    "construct this handle with its name and ask it for an access token whenever a request to\n"
    "the integration's host is made. Every call rotates the token, so take a fresh one for each\n"
    "batch of requests instead of keeping it.\n\n"
    "Example::\n\n"
    "    integration = OAuth2Integration(\"fieldnotes-drive\")\n"
    "    token = integration.get_access_token()\n"
    "    requests.get(\"https://api.fieldnotes.example/v1/folders\",\n"
    "                 headers={\"Authorization\": f\"Bearer {token}\"})\n";

const FunctionSpec spec_oauth2_init = {"__init__", oauth2_init, Oauth2Init::signature,
                                       "Handle on the integration called `name` in the app's configuration."};

const FunctionSpec spec_get_access_token = {
    "get_access_token", get_access_token, pyclass::SelfOnly::signature,
    "Obtain the personal access token\n\n"
    "Asks the platform to rotate the integration's token and returns the new one; every call\n"
    "sends one request through a new API client.\n\n"
    ":raises PermissionDeniedError: if the integration needs login from user.\n"
    ":raises ResourceNotFoundError: if the integration not found.\n"
    ":raises PreconditionFailedError: if the integration not assigned to this app.",
    "str"};

}  // namespace

// Interns the names first, then sets the module attributes (base64, BytesIO, API and the others)
// that the functions look up through G when called.
void build_result_bodies(nb::module_& m) {
    init_names();
    m.attr("base64") = nb::module_::import_("base64");
    m.attr("BytesIO") = nb::module_::import_("io").attr("BytesIO");
    nb::object typing = nb::module_::import_("typing");
    for (const char* n : {"Any", "BinaryIO", "Optional", "TextIO", "Union"}) m.attr(n) = typing.attr(n);
    nb::object errors = nb::module_::import_("plinth.errors");
    m.attr("ExecutionError") = errors.attr("ExecutionError");
    m.attr("API") = nb::module_::import_("plinth.portal_api").attr("API");

    // Error texts of D-Series workers and what to tell the user, for the
    // integrations that override ExternalProgram._handle_execution_error.
    nb::object execution_error = m.attr("ExecutionError");
    const char* cannot_complete =
        "Cannot complete D-series analysis, please check program on external calculation server";
    // Each D-Series error text maps to the message shown to the user.
    const std::pair<const char*, const char*> dseries[] = {
        {"Something went wrong in killing D-series after it got stuck", cannot_complete},
        {"An error occured when running D-series", cannot_complete},
        {"Dseries got stuck after access violation error", cannot_complete},
        {"D-Series did not start properly. Check correctness of input file and installation",
         "Cannot start program, please check external calculation server and input file"},
        {"D-Series output file was removed unexpectedly",
         "Unable to read output file, please check external program and worker installation"},
        {"D-Series application is stuck", cannot_complete},
    };
    nb::dict table;
    // Each value is a tuple of the user message and the ExecutionError class.
    for (auto& [text, message] : dseries) table[nb::str(text)] = nb::make_tuple(nb::str(message), execution_error);
    m.attr("_dseries_exception_map") = table;

    pyclass::def_function(m, spec_get_file_body);
    pyclass::def_function(m, spec_get_dseries_file_body);

    // The class gets its two methods before finish() is called.
    pyclass::ClassBuilder oauth(m, "OAuth2Integration", {}, kOAuth2Doc);
    oauth.def(spec_oauth2_init).def(spec_get_access_token);
    oauth.finish();
}

}  // namespace offload
