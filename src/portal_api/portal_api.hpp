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
    X(PreconditionFailedError) X(BadRequestError) X(text) X(limit) X(offset) X(entity_type_names) \
    X(_api) X(id) X(id_) X(name) X(first_name) X(last_name) X(email) X(job_title) X(description) X(color) \
    X(tag) X(status) X(app_type) X(sdk_version) X(python_version) X(created_at) X(updated_at) X(visibility) \
    X(is_archived) X(app) X(app_version) X(labels) X(class_name) X(entity_type) X(_last_saved_params) \
    X(_last_saved_summary) X(created_date) X(source_id) X(scope) X(filename) X(pop) X(from_hex) X(replace) \
    X(Color) X(App) X(AppVersion) X(Label) X(User) X(Workspace) X(EntityType) X(_ResolvedEntity) \
    X(EntityRevision) X(Entity) X(EntityList) X(EntityRevisionList) X(EntityTypeList) X(WorkspaceList) \
    X(_from_json) X(from_json) X(_from_resolved) X(properties) X(param_types) X(summary) X(entity_type_name) \
    X(_deserialize_params) X(_deserialize_summary) X(datetime) X(strptime) X(api) X(get_root_entities) \
    X(get_entity) X(get_entity_types) X(get_entity_type) X(_workspace_id) X(_origin_id) X(_operations) \
    X(_resolved) X(_resolve) X(_request_entity) X(_request_parent_entity) X(relation) X(origin) X(operations) \
    X(resolved) X(_relation) X(_origin) X(_entity_type_names) X(_include_params) X(_privileged) X(_entity) \
    X(_filters) X(app_name) X(include_archived) X(entity) X(_request_children_entities) \
    X(_request_sibling_entities) X(_request_root_entities) X(_request_entity_type_id) X(_request_entities_by_type) \
    X(entity_type_id) X(_request_entity_revisions) X(_request_entity_types) X(_request_workspaces) \
    X(_iter_paginated_response) X(_get_current_user) X(_request_workspace) X(_request_entity_type) X(_request_apps) \
    X(_request_app_id) X(search) X(count) X(results) X(parent) X(children) X(siblings) X(revisions) \
    X(__class__) X(true_) X(false_) X(plnth) X(app_token) X(plnth_access_token) X(last_saved_params) X(last_saved_summary) X(_entity_query_params)

namespace names {
#define PORTAL_DECLARE_NAME(n) extern PyObject* n;
PORTAL_NAMES(PORTAL_DECLARE_NAME)
#undef PORTAL_DECLARE_NAME
}  // namespace names

void init_names();

// Names used by the write, upload-URL and job code (mutations.cpp, jobs.cpp):
// pairs of the C++ identifier and the interned text.
#define PORTAL_WRITE_NAMES(X)                                                                                       \
    X(w_patch, "patch") X(w_delete, "delete") X(w_get_entity_file, "get_entity_file")                               \
    X(w_create_child_entity, "create_child_entity") X(w_delete_entity, "delete_entity")                             \
    X(w_set_entity_params, "set_entity_params") X(w_rename_entity, "rename_entity")                                 \
    X(w_entity_compute, "entity_compute") X(w_create_entity_job, "_create_entity_job") X(w_get_job, "_get_job")     \
    X(w_get_result, "get_result") X(w_parse_result, "_parse_result") X(w_deserialize, "_deserialize")              \
    X(w_serialize_params, "_serialize_params") X(w_params_blacklist, "_PARAMS_BLACKLIST")                           \
    X(w_parametrization, "plinth.parametrization") X(w_temporary_download_url, "temporary_download_url")            \
    X(w_from_url, "from_url") X(w_uid, "uid") X(w_detail, "detail") X(w_method_name, "method_name")                 \
    X(w_error, "error") X(w_type, "type") X(w_message, "message") X(w_result, "result") X(w_logger, "logger")       \
    X(w_info, "info") X(w_sleep, "sleep") X(w_time, "time") X(w_Job, "Job") X(w_ComputeError, "ComputeError")       \
    X(w_EntityCreateError, "EntityCreateError") X(w_EntityDeleteError, "EntityDeleteError")                         \
    X(w_EntityReviseError, "EntityReviseError") X(w_File, "File")                                                   \
    X(w_get_wait_times, "_get_wait_times_for_stepwise_polling") X(w_minimum_interval, "minimum_interval")           \
    X(w_get_view_result_types, "_get_view_result_types") X(w_get_button_result_types, "_get_button_result_types")   \
    X(w_cancelled, "cancelled") X(w_failed, "failed") X(w_success, "success") X(w_update, "update")                 \
    X(w_items, "items")

namespace names {
#define PORTAL_DECLARE_WRITE_NAME(n, text) extern PyObject* n;
PORTAL_WRITE_NAMES(PORTAL_DECLARE_WRITE_NAME)
#undef PORTAL_DECLARE_WRITE_NAME
}  // namespace names

// Interns the names above (mutations.cpp); called from init_names().
void init_write_names();

// Interned names of the file transfer and chat-field code (files.cpp, chat.cpp), in a
// namespace of their own so that they never clash with the list above.
#define PORTAL_TRANSFER_NAMES(X)                                                                                     \
    X(API) X(File) X(FileResource) X(_FileResource) X(_MultipartEncoder) X(_get_requests_user_agent_header)        \
    X(_source_id) X(_get_file_resource) X(_get_file_by_source_id) X(_generate_temporary_file_urls) X(from_url)     \
    X(file) X(open) X(open_binary) X(encoding) X(file_name) X(view_type) X(raise_for_status) X(data)              \
    X(temporary_upload_url) X(temporary_upload_kwargs) X(temporary_download_url) X(content_type)                  \
    X(ChatConversation) X(_ConversationExchange) X(prompt) X(response) X(role) X(content) X(user) X(assistant)    \
    X(latest_exchange_id) X(_latest_exchange_id) X(latest_exchange) X(_entity_id) X(exchange_id)                  \
    X(_list_conversation_exchanges) X(_update_conversation_exchange) X(_list_exchanges) X(to_llm_format)          \
    X(patch) X(time)

namespace tnames {
#define PORTAL_DECLARE_TRANSFER_NAME(n) extern PyObject* n;
PORTAL_TRANSFER_NAMES(PORTAL_DECLARE_TRANSFER_NAME)
#undef PORTAL_DECLARE_TRANSFER_NAME
// Header names, which are not C++ identifiers as written.
extern PyObject* user_agent_header;     // "User-Agent"
extern PyObject* authorization_header;  // "Authorization"
extern PyObject* content_type_header;   // "Content-Type"
}  // namespace tnames

// Builds FileResource, _ConversationExchange and ChatConversation and adds the file
// transfer and chat-field methods to `_API` (files.cpp, chat.cpp).
void add_files_and_chat(nb::module_& m, pyclass::ClassBuilder& api, nb::handle memoize);
void build_files(nb::module_& m);
void build_chat(nb::module_& m);
void add_file_methods(pyclass::ClassBuilder& api, nb::handle memoize);
void add_chat_methods(pyclass::ClassBuilder& api, nb::handle memoize);
// Text constants (interned once): "true", "false", "plnth", "app_token", "plnth_access_token"
// are names::true_, names::false_, names::plnth, names::app_token, names::plnth_access_token.

// Text appended to the docstring of every method that takes `privileged`.
#define PLINTH_PRIVILEGED_PARAM_DESCRIPTION                                                                         \
    "\n"                                                                                                            \
    ":param privileged: Bypass the user access restrictions that the admin of the app manages.\n"                   \
    "    Use it with care: bypassing them carelessly can leak confidential information to a user (for\n"            \
    "    instance through a view). The admin of the app must know where the code bypasses permissions,\n"           \
    "    and the code that does so must be tested. The bypass only works when the key\n"                             \
    "    `enable_privileged_api` is set to true in plinth.config.toml, and only within an app and within\n"         \
    "    the context of its current workspace.\n"
#define PLINTH_PRIVILEGED_DOC(text) text PLINTH_PRIVILEGED_PARAM_DESCRIPTION "\n"

// Looks up a module-level name at call time (so tests can patch it).
inline nb::object G(Function& fn, PyObject* name) { return pyclass::global(fn, name); }

// The `_Context` class of the host package, as the module currently names it.
inline nb::object context(Function& fn) { return G(fn, names::_Context); }

// The integer status code of a response.
long status_of(nb::handle response);

// The closure of `_memoize` and `_serialize_target` (response_cache.cpp): what the
// key needs to tell a patched json.dumps or hashlib.md5, and its memo of keys.
nb::object cache_state(nb::module_& m);

// Shared helpers of the request methods (requests.cpp).
// GET self.host + path through _Context.session_with_retries; `params` may be empty.
nb::object http_get(Function& fn, nb::handle self, nb::handle path, nb::handle params = nb::handle());
// The workspace rule: `workspace_id` if truthy, else the app's, else ValueError.
nb::object effective_workspace(Function& fn, nb::handle workspace_id);
// ValueError unless `privileged` is falsy or the token is an app token.
void check_privileged(nb::handle self, nb::handle privileged);
// str(value).lower(), with "true"/"false" for booleans.
nb::object lower_text(nb::handle value);
// Looks up a record class by name in the module and calls cls.<factory>(...).
nb::object call_kw(nb::handle callable, std::initializer_list<PyObject*> args, PyObject* kwnames);
// `a == b`, returning the comparison's own result.
nb::object equals(nb::handle a, nb::handle b);
// Builds the classes of each concept file, in module order.
void build_records(nb::module_& m);
void build_entity(nb::module_& m);
void build_lists(nb::module_& m);
void add_read_methods_head(pyclass::ClassBuilder& api, nb::handle memoize);
void add_read_methods_tail(pyclass::ClassBuilder& api, nb::handle memoize);
// Writes, upload URLs and computation jobs (mutations.cpp, jobs.cpp).
void build_jobs(nb::module_& m);
void add_write_methods(pyclass::ClassBuilder& api);
void add_job_methods(pyclass::ClassBuilder& api);
// Docstring shared by the three compute entry points, after their first line.
#define PLINTH_COMPUTE_DOC(params_doc)                                                                             \
    "Run a callable entity controller method (view-method, button-method, step-method or preprocess-method) and\n" \
    "return what it returns, running it as a job on the platform and waiting for the job. ::version(v14.12.0)\n\n"  \
    params_doc                                                                                                     \
    ":param method_name: name of the controller method.\n"                                                         \
    ":param params: params passed to the controller method.\n"                                                     \
    ":param timeout: Maximum job duration after which it will time out (seconds; None or 0 means 15).\n"           \
    ":return: Return value of the controller method\n"                                                             \
    ":raises ComputeError: the job could not be created, failed or was cancelled.\n"                             \
    ":raises TimeoutError: the job did not finish in time.\n"

// Method definitions, in the order the classes define them.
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
