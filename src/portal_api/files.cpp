// File transfer: `FileResource` (a file of a file field, opened through the API)
// and the `_API` methods that read file metadata, build download handles and
// move files through the platform's temporary storage.
#include "portal_api.hpp"

namespace portal {

namespace tnames {
// Each name in PORTAL_TRANSFER_NAMES becomes one global pointer, null until init_transfer_names
// runs.
#define PORTAL_DEFINE_TRANSFER_NAME(n) PyObject* n = nullptr;
PORTAL_TRANSFER_NAMES(PORTAL_DEFINE_TRANSFER_NAME)
#undef PORTAL_DEFINE_TRANSFER_NAME
PyObject* user_agent_header = nullptr;
PyObject* authorization_header = nullptr;
PyObject* content_type_header = nullptr;
}  // namespace tnames

using pyclass::check;
using pyclass::ClassBuilder;
using pyclass::getattr;

namespace {

// The same name list expands here as in the definitions, so every declared pointer gets an
// interned string. This must run before any function below reads tnames; add_files_and_chat calls
// it first.
void init_transfer_names() {
#define PORTAL_INIT_TRANSFER_NAME(n) tnames::n = pyclass::intern(#n);
    PORTAL_TRANSFER_NAMES(PORTAL_INIT_TRANSFER_NAME)
#undef PORTAL_INIT_TRANSFER_NAME
    tnames::user_agent_header = pyclass::intern("User-Agent");
    tnames::authorization_header = pyclass::intern("Authorization");
    tnames::content_type_header = pyclass::intern("Content-Type");
}

// Returns mapping[key] with an owned reference. A missing key raises the mapping's own error, such
// as KeyError.
nb::object item(nb::handle mapping, PyObject* key) { return check(PyObject_GetItem(mapping.ptr(), key)); }

// ------------------------------------------------------------ FileResource

constexpr const char* kFileResourceDoc =
    "File resource stored in the file manager.\n\n"
    "Do not instantiate this class directly, it is created by the API.\n\n"
    "The file is fetched through the API client given at construction, or through a new ``API()``\n"
    "(the running app's) when there is none; nothing is kept in the object, so every access to\n"
    "``file`` or ``filename`` asks the platform again.";

// Arguments arrive in order: self, workspace_id, source_id, api.
nb::object file_resource_init(Function&, Args a) {
    nb::handle self = a[0];
    pyclass::setattr(self, names::_workspace_id, a[1]);
    pyclass::setattr(self, tnames::_source_id, a[2]);
    pyclass::setattr(self, names::_api, a[3]);
    return nb::none();
}

// The client given at construction, or a new one for the running app.
nb::object client_of(Function& fn, nb::handle self) {
    nb::object api_ = getattr(self, names::_api);
    // A falsy _api, such as None, makes a new API() on every call, and it is not stored. Each
    // access then reads the environment and token again.
    if (pyclass::truthy(api_)) return api_;
    return pyclass::call(G(fn, tnames::API), {});
}

// api.<method>(workspace_id=self._workspace_id, source_id=self._source_id)
nb::object call_with_ids(Function& fn, nb::handle self, PyObject* method) {
    nb::object api_ = client_of(fn, self);
    nb::object ws = getattr(self, names::_workspace_id);
    nb::object sid = getattr(self, tnames::_source_id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "source_id"});
    return pyclass::call_method(api_, method, {ws.ptr(), sid.ptr()}, kw);
}

// Nothing is cached, so each read of file builds a new File.
nb::object file_resource_file(Function& fn, Args a) { return call_with_ids(fn, a[0], tnames::_get_file_by_source_id); }

nb::object file_resource_filename(Function& fn, Args a) {
    // Metadata comes from _get_file_resource, which is registered with the memoize decorator.
    // Repeated reads may therefore be answered from the response cache.
    nb::object resource = call_with_ids(fn, a[0], tnames::_get_file_resource);
    return getattr(resource, names::filename);
}

nb::object file_resource_open(Function&, Args a) {
    // Each open reads the file property once, so every open gets its own File.
    nb::object file_ = getattr(a[0], tnames::file);
    static PyObject* kw = pyclass::kwnames({"encoding"});
    return pyclass::call_method(file_, tnames::open, {a[1]}, kw);
}

nb::object file_resource_open_binary(Function&, Args a) {
    nb::object file_ = getattr(a[0], tnames::file);
    return pyclass::call_method(file_, tnames::open_binary, {});
}

// ------------------------------------------------------------ _API methods

// _get_file_resource(self, *, workspace_id, source_id)
nb::object get_file_resource(Function& fn, Args a) {
    nb::handle self = a[0], ws = a[1], sid = a[2];
    // %S inserts str() of each id: workspace 3 and source 42 give "workspaces/3/files/42/".
    nb::object response = http_get(fn, self, pyclass::format("workspaces/%S/files/%S/", ws.ptr(), sid.ptr()));
    // Any status other than 200 counts as missing, including other 2xx codes.
    if (status_of(response) != 200) pyclass::raise(PyExc_FileNotFoundError, "Could not retrieve file.");
    nb::object body = pyclass::call_method(response, names::json, {});
    return pyclass::call_method(G(fn, tnames::_FileResource), names::_from_json, {sid.ptr(), body.ptr()});
}

// _get_file_by_source_id(self, *, workspace_id, source_id): a File on the download URL,
// authenticated with the client's user agent and token only.
nb::object get_file_by_source_id(Function& fn, Args a) {
    nb::handle self = a[0], ws = a[1], sid = a[2];
    nb::object url = check(PyNumber_Add(getattr(self, names::host).ptr(),
                                        pyclass::format("workspaces/%S/files/%S/download/", ws.ptr(), sid.ptr()).ptr()));
    nb::object client_headers = getattr(self, names::_headers);
    nb::dict headers_;
    // Only these two headers are copied. If either is absent from the client's headers, item
    // raises before any File is built.
    headers_[tnames::user_agent_header] = item(client_headers, tnames::user_agent_header);
    headers_[tnames::authorization_header] = item(client_headers, tnames::authorization_header);
    static PyObject* kw = pyclass::kwnames({"headers"});
    return pyclass::call_method(G(fn, tnames::File), tnames::from_url, {url.ptr(), headers_.ptr()}, kw);
}

// mapping.get(key), with None (JSON null) read as an empty dictionary.
nb::object dict_entry(nb::handle mapping, PyObject* key) {
    // A missing key and a JSON null both become an empty dict.
    nb::object value = pyclass::call_method(mapping, names::get, {key});
    if (value.is_none()) return nb::dict();
    return value;
}

// _generate_temporary_file_urls(self, file_name="", view_type=None)
nb::object generate_temporary_file_urls(Function& fn, Args a) {
    // Arguments arrive in order: self, file_name, view_type.
    nb::handle self = a[0], file_name_ = a[1], view_type_ = a[2];
    nb::dict body;
    body[tnames::file_name] = file_name_;
    nb::object url = check(PyNumber_Add(getattr(self, names::host).ptr(), nb::str("storage/temporary_file/").ptr()));
    if (!view_type_.is_none()) {
        // view_type is inserted as its str() without escaping: "table" gives "?view_type=table".
        nb::object query = pyclass::format("?view_type=%S", view_type_.ptr());
        url = check(PyNumber_Add(url.ptr(), query.ptr()));
    }
    nb::object session_ = getattr(context(fn), names::session_with_retries);
    nb::object headers_ = getattr(self, names::_headers);
    nb::object timeout_ = G(fn, names::_REQUEST_TIMEOUT);
    static PyObject* kw = pyclass::kwnames({"headers", "json", "timeout"});
    nb::object response =
        pyclass::call_method(session_, names::post, {url.ptr(), headers_.ptr(), body.ptr(), timeout_.ptr()}, kw);
    // An error status raises here, before the body is parsed as JSON.
    pyclass::call_method(response, tnames::raise_for_status, {});

    nb::object answer = pyclass::call_method(response, names::json, {});
    // The two URLs are required and raise KeyError if absent. The kwargs and their "data" entry
    // are optional and default to empty dicts.
    nb::object upload_url = item(answer, tnames::temporary_upload_url);
    nb::object upload_kwargs = dict_entry(answer, tnames::temporary_upload_kwargs);
    nb::object fields = dict_entry(upload_kwargs, tnames::data);
    nb::object download_url = item(answer, tnames::temporary_download_url);
    return nb::make_tuple(upload_url, fields, download_url);
}

// a, b, c = value, with the interpreter's own unpacking errors.
void unpack3(nb::handle value, nb::object out[3]) {
    // Values are pulled one at a time, so any iterable of exactly three works. A two-item result
    // raises "not enough values to unpack (expected 3, got 2)".
    nb::object it = check(PyObject_GetIter(value.ptr()));
    for (int i = 0; i < 3; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) pyclass::rethrow();
            pyclass::raise_with(PyExc_ValueError,
                                pyclass::format("not enough values to unpack (expected 3, got %d)", i));
        }
        out[i] = nb::steal(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        // A surplus value is released before the error is raised.
        Py_DECREF(extra);
        pyclass::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    // The fourth PyIter_Next returning NULL can also mean the iterator failed rather than ran out.
    if (PyErr_Occurred()) pyclass::rethrow();
}

// _upload_temporary_file(self, file, file_name="", view_type=None): the file goes to the
// storage's upload URL as a multipart form that is read from `file` while it is sent, so
// the file is never held in memory. The storage authenticates the upload through its
// form fields: the client's token is not sent there.
nb::object upload_temporary_file(Function& fn, Args a) {
    // Arguments arrive in order: self, file, file_name, view_type.
    nb::handle self = a[0], file_ = a[1], file_name_ = a[2], view_type_ = a[3];
    static PyObject* kw_urls = pyclass::kwnames({"file_name", "view_type"});
    // The URLs are requested through a method call on self, so an override of
    // _generate_temporary_file_urls is used.
    nb::object urls =
        pyclass::call_method(self, tnames::_generate_temporary_file_urls, {file_name_.ptr(), view_type_.ptr()}, kw_urls);
    nb::object parts[3];
    unpack3(urls, parts);
    nb::object &upload_url = parts[0], &fields = parts[1], &download_url = parts[2];

    // The encoder is built from the storage's form fields and the file, and is sent below as the
    // request body.
    nb::object encoder = pyclass::call(G(fn, tnames::_MultipartEncoder), {fields.ptr(), file_.ptr()});
    nb::dict headers_;
    headers_[tnames::content_type_header] = getattr(encoder, tnames::content_type);
    nb::object user_agent = pyclass::call(G(fn, tnames::_get_requests_user_agent_header), {});
    // The user-agent headers are merged into the dict after Content-Type.
    pyclass::call_method(headers_, nb::str("update").ptr(), {user_agent.ptr()});

    nb::object session_ = getattr(context(fn), names::session_with_retries);
    nb::object timeout_ = G(fn, names::_REQUEST_TIMEOUT);
    static PyObject* kw = pyclass::kwnames({"data", "timeout", "headers"});
    nb::object response = pyclass::call_method(
        session_, names::post, {upload_url.ptr(), encoder.ptr(), timeout_.ptr(), headers_.ptr()}, kw);
    // A refused upload raises here, so the download URL is returned only after a successful
    // upload.
    pyclass::call_method(response, tnames::raise_for_status, {});
    return download_url;
}

}  // namespace

void build_files(nb::module_& m) {
    ClassBuilder resource(m, "FileResource", {}, kFileResourceDoc);
    resource.def({"__init__", file_resource_init, "self, workspace_id: int, source_id: int, api: _API = None"})
        .def_property("file", file_resource_file, "The stored file, as a :class:`File` that downloads on first use.")
        .def_property("filename", file_resource_filename, "Name of the stored file (asks the platform).")
        .def({"open", file_resource_open, "self, encoding: str = None",
              "Open the file in text mode for reading.\n\n"
              ":param encoding: text encoding; None means the system's default encoding.",
              "TextIO"})
        .def({"open_binary", file_resource_open_binary, "self", "Open the file in binary mode for reading.",
              "BinaryIO"})
        .finish();
}

// Only _get_file_resource is wrapped with the memoize decorator. The URL, upload and File-handle
// methods run on every call.
void add_file_methods(ClassBuilder& api, nb::handle memoize) {
    api.def({"_generate_temporary_file_urls", generate_temporary_file_urls,
             "self, file_name: str = \"\", view_type: str = None",
             "Ask the platform for a place in its temporary file storage.\n\n"
             ":param file_name: name under which the file is stored.\n"
             ":param view_type: kind of view that will show the file, if any.\n"
             ":return: the upload URL, the form fields that must accompany the upload, and the URL\n"
             "    from which the file can be downloaded afterwards.\n"
             ":raises requests.HTTPError: the platform refused the request.",
             "Tuple[str, dict, str]"})
        .def({"_upload_temporary_file", upload_temporary_file,
              "self, file: BinaryIO, file_name: str = \"\", view_type: str = None",
              "Upload a file into the platform's temporary storage and return its download URL.\n\n"
              "The file is read piece by piece while it is sent, so files of any size can be uploaded\n"
              "without holding them in memory.\n\n"
              ":param file: the file, opened in binary mode.\n"
              ":param file_name: name under which the file is stored.\n"
              ":param view_type: kind of view that will show the file, if any.\n"
              ":raises requests.HTTPError: the platform or the storage refused the request.",
              "str"})
        .def_decorated({"_get_file_resource", get_file_resource, "self, *, workspace_id: int, source_id: int",
                        "Request the metadata of a stored file (answered from the response cache when "
                        "possible).\n\n:raises FileNotFoundError: the file could not be retrieved.",
                        "_FileResource"},
                       memoize)
        .def({"_get_file_by_source_id", get_file_by_source_id, "self, *, workspace_id: int, source_id: int",
              "Return the stored file as a :class:`File` that downloads it on first use; no request is sent\n"
              "here.",
              "File"});
}

// The order matters: the names must be interned before either class or any API method can use
// them. The typing names are set on the module so the signature strings of these methods can be
// resolved there.
void add_files_and_chat(nb::module_& m, ClassBuilder& api, nb::handle memoize) {
    init_transfer_names();
    // Annotation names of these methods that the client's other imports do not cover.
    nb::object typing = nb::module_::import_("typing");
    for (const char* n : {"Iterable", "TextIO"}) m.attr(n) = typing.attr(n);
    build_files(m);
    build_chat(m);
    add_file_methods(api, memoize);
    add_chat_methods(api, memoize);
}

}  // namespace portal
