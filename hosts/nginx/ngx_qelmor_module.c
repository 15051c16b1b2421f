
/*
 * ngx_qelmor_module: the core module of ngx_http_qelmor_module.so, which
 * owns the top-level "qelmor_filter" directive and the loaded filter
 * libraries; ngx_http_qelmor_module, beside it, runs them. A server runs
 * the filter named in its own block, else in the http block, else at the
 * top level; each library file is loaded once and reads the KAVRO.ini
 * beside it, so sites with their own copy of the library keep their own
 * settings.
 *
 * The library's life in the master. Every configuration that names a
 * library file dlopen()s it, and the cleanup of that cycle's pool
 * dlclose()s it: a reload that names the same path gets the copy already
 * loaded, the one whose settings the running workers were forked with, and
 * a path no longer named is unloaded with the old cycle, once the new one is
 * in force. While the configuration is read, GetFilterVersion runs only in a
 * forked child, which checks KAVRO.ini and leaves the master's copy as it
 * was: a refused file fails the configuration, "nginx -t" with it. Only a
 * configuration that nginx commits registers the filter, in init_module,
 * and the workers forked after that run on what it read. A configuration
 * that nginx rejects never gets there: its pool's cleanup only gives its
 * handles back. Should the file change between the check and the commit so
 * that it is refused then, the copy keeps the settings it had (the filter
 * publishes nothing it refuses), and the master, which cannot fail a cycle
 * it has committed, says so.
 *
 * The counters of what each copy decides live in a shared zone that a
 * configuration naming a filter asks for, and that nginx hands the next
 * configuration back as it was (ngx_qelmor_counters.c): each registration at
 * a commit is counted there, and the copy is given its series set.
 */


#include "ngx_http_qelmor.h"
#include "ngx_qelmor_settings_file.h"

#include <dlfcn.h>
#include <link.h>


/*
 * The project's version, which build-module hands the compiler as a bare
 * number (1.2.3), so that no quotes have to pass through nginx's configure
 * and make. The registration notice names it: a reload keeps the module
 * the master loaded at its start, and the notice says which that is.
 */
#ifndef NGX_QELMOR_VERSION
#error "NGX_QELMOR_VERSION is not set: build with build-module"
#endif

#define NGX_QELMOR_VERSION_STRING  ngx_value(NGX_QELMOR_VERSION)


static void *ngx_qelmor_create_conf(ngx_cycle_t *cycle);
static char *ngx_qelmor_init_conf(ngx_cycle_t *cycle, void *conf);
static ngx_int_t ngx_qelmor_init_module(ngx_cycle_t *cycle);
static void ngx_qelmor_unload(void *data);
static void ngx_qelmor_forget(void *data);


static ngx_command_t  ngx_qelmor_commands[] = {

    { ngx_string("qelmor_filter"),
      NGX_MAIN_CONF|NGX_DIRECT_CONF|NGX_CONF_TAKE12,
      ngx_qelmor_filter_slot,
      0,
      offsetof(ngx_qelmor_conf_t, filter),
      NULL },

      ngx_null_command
};


static ngx_core_module_t  ngx_qelmor_module_ctx = {
    ngx_string("qelmor"),
    ngx_qelmor_create_conf,
    ngx_qelmor_init_conf
};


ngx_module_t  ngx_qelmor_module = {
    NGX_MODULE_V1,
    &ngx_qelmor_module_ctx,                /* module context */
    ngx_qelmor_commands,                   /* module directives */
    NGX_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    ngx_qelmor_init_module,                /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/*
 * The filters of the configuration this process last committed, whose
 * settings are in force; NULL before the first commit. The pool of that
 * configuration outlives the commit of the next one.
 */

static ngx_qelmor_conf_t  *ngx_qelmor_committed;


static void *
ngx_qelmor_create_conf(ngx_cycle_t *cycle)
{
    ngx_qelmor_conf_t   *qcf;
    ngx_pool_cleanup_t  *cln;

    qcf = ngx_pcalloc(cycle->pool, sizeof(ngx_qelmor_conf_t));
    if (qcf == NULL) {
        return NULL;
    }

    cln = ngx_pool_cleanup_add(cycle->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = ngx_qelmor_forget;
    cln->data = qcf;

    qcf->filter = NGX_CONF_UNSET_PTR;

    if (ngx_array_init(&qcf->loaded, cycle->pool, 2,
                       sizeof(ngx_qelmor_filter_t *))
        != NGX_OK)
    {
        return NULL;
    }

    return qcf;
}


/*
 * Here rather than while merging the http configuration: "qelmor_filter"
 * may stand after the http block.
 */

static char *
ngx_qelmor_init_conf(ngx_cycle_t *cycle, void *conf)
{
    ngx_qelmor_conf_t  *qcf = conf;

    ngx_conf_init_ptr_value(qcf->filter, NULL);

    return ngx_http_qelmor_settle_filters(cycle, qcf->filter);
}


/* The settings file, and whether the filter may run without it */


/*
 * The filter reads KAVRO.ini from the folder of its own file when that is
 * named "qelmor.so", else from the folder of the first loaded object of that
 * name, else from the folder of the program, as when the library was renamed
 * (a name loaded relatively is made absolute). This is that same search,
 * made from the same process right before the filter makes it, so that nginx
 * can name the file that will guard the site; the path it makes of what it
 * finds is the rule of ngx_qelmor_settings_file.c.
 */

static int
ngx_qelmor_find_filter(struct dl_phdr_info *info, size_t size, void *data)
{
    const char  **found = data;

    if (info->dlpi_name == NULL || info->dlpi_name[0] == '\0'
        || !ngx_qelmor_is_filter_file(info->dlpi_name))
    {
        return 0;
    }

    *found = info->dlpi_name;

    return 1;
}


/*
 * A library loaded by a relative name, with its folder made absolute and its
 * own name kept, as the filter finds itself: resolving a link would put the
 * target's name in its place, and a renamed filter reads its settings
 * elsewhere. `resolved` has PATH_MAX bytes; the name as it was when the
 * folder cannot be resolved.
 */

static const char *
ngx_qelmor_absolute(const char *library, char *resolved)
{
    size_t       len;
    const char  *leaf;
    char         folder[PATH_MAX];

    leaf = strrchr(library, '/');

    if (leaf == NULL) {
        ngx_cpystrn((u_char *) folder, (u_char *) ".", sizeof(folder));
        leaf = library;

    } else {
        len = leaf - library;
        if (len >= sizeof(folder)) {
            return library;
        }

        ngx_memcpy(folder, library, len);
        folder[len] = '\0';
        leaf++;
    }

    if (realpath(folder, resolved) == NULL) {
        return library;
    }

    len = ngx_strlen(resolved);
    if (len + 1 + ngx_strlen(leaf) >= PATH_MAX) {
        return library;
    }

    if (len == 0 || resolved[len - 1] != '/') {
        resolved[len++] = '/';
    }

    ngx_cpystrn((u_char *) resolved + len, (u_char *) leaf, PATH_MAX - len);

    return resolved;
}


static ngx_int_t
ngx_qelmor_settings_file(ngx_pool_t *pool, void *handle, ngx_str_t *file)
{
    ssize_t           n;
    const char       *library;
    struct link_map  *own;
    char              resolved[PATH_MAX], executable[PATH_MAX];

    library = NULL;

    n = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    executable[n > 0 ? n : 0] = '\0';

    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) == 0
        && own->l_name != NULL
        && own->l_name[0] != '\0'
        && ngx_qelmor_is_filter_file(own->l_name))
    {
        library = own->l_name;
    }

    if (library == NULL) {
        dl_iterate_phdr(ngx_qelmor_find_filter, &library);
    }

    if (library == NULL) {
        library = "";

    } else if (library[0] != '/') {
        library = ngx_qelmor_absolute(library, resolved);
    }

    file->len = ngx_qelmor_settings_path(library, executable, NULL, 0);
    file->data = ngx_pnalloc(pool, file->len + 1);
    if (file->data == NULL) {
        return NGX_ERROR;
    }

    (void) ngx_qelmor_settings_path(library, executable, (char *) file->data,
                                    file->len + 1);

    return NGX_OK;
}


/*
 * Without its KAVRO.ini the filter runs on its defaults, which guard no
 * file at all: a site would be served whole because a file was missing or
 * misplaced. That takes the operator's word.
 */

static ngx_int_t
ngx_qelmor_settings(ngx_conf_t *cf, ngx_qelmor_filter_t *filter,
    ngx_uint_t allow_default)
{
    int          err;
    const char  *problem;

    if (ngx_qelmor_settings_file(cf->pool, filter->handle, &filter->settings)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    problem = ngx_qelmor_settings_problem(
                  ngx_qelmor_settings_state((char *) filter->settings.data,
                                            &err));

    if (problem != NULL && !allow_default) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, err,
                           "the filter \"%V\" reads its settings from \"%V\", "
                           "which %s; without them it guards nothing. Put "
                           "KAVRO.ini there, or add \"allow_default_config\" "
                           "to \"qelmor_filter\" to run on the defaults",
                           &filter->path, &filter->settings, problem);
        return NGX_ERROR;
    }

    if (problem != NULL) {
        ngx_conf_log_error(NGX_LOG_NOTICE, cf, err,
                           "qelmor_filter \"%V\": settings file \"%V\" %s; "
                           "running on the defaults (allow_default_config)",
                           &filter->path, &filter->settings, problem);

    } else {
        ngx_conf_log_error(NGX_LOG_NOTICE, cf, 0,
                           "qelmor_filter \"%V\": settings file \"%V\" "
                           "is present", &filter->path, &filter->settings);
    }

    return NGX_OK;
}


/* Loading the library a directive names */


/*
 * The full name of the library the directive names, and whether it may run
 * without its settings file.
 */

static ngx_int_t
ngx_qelmor_directive(ngx_conf_t *cf, ngx_str_t *path,
    ngx_uint_t *allow_default)
{
    ngx_str_t  *value;

    value = cf->args->elts;
    *path = value[1];
    *allow_default = 0;

    if (cf->args->nelts == 3) {
        if (ngx_strcmp(value[2].data, "allow_default_config") != 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"; the only one is "
                               "\"allow_default_config\"", &value[2]);
            return NGX_ERROR;
        }

        *allow_default = 1;
    }

    return ngx_conf_full_name(cf->cycle, path, 0);
}


/*
 * Two names of one file (a link) would be one loaded library with one set
 * of settings, whatever folder each name is in: that is refused, since the
 * operator who gave a site a folder of its own expects it to read its own
 * KAVRO.ini.
 */

static ngx_int_t
ngx_qelmor_dlopen(ngx_conf_t *cf, ngx_qelmor_conf_t *qcf,
    ngx_qelmor_filter_t *filter)
{
    void                  *handle;
    ngx_uint_t             i;
    ngx_pool_cleanup_t    *cln;
    ngx_qelmor_filter_t  **loaded;

    handle = dlopen((char *) filter->path.data, RTLD_NOW | RTLD_LOCAL);

    if (handle == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "cannot load the filter library \"%V\": %s",
                           &filter->path, dlerror());
        return NGX_ERROR;
    }

    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        dlclose(handle);
        return NGX_ERROR;
    }

    cln->handler = ngx_qelmor_unload;
    cln->data = handle;

    loaded = qcf->loaded.elts;

    for (i = 0; i < qcf->loaded.nelts; i++) {
        if (loaded[i]->handle == handle) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "the filter library \"%V\" is the same file "
                               "as \"%V\", and one loaded library reads one "
                               "KAVRO.ini; give each site a copy of the "
                               "library, not a link to it",
                               &filter->path, &loaded[i]->path);
            return NGX_ERROR;
        }
    }

    filter->handle = handle;

    return NGX_OK;
}


static ngx_qelmor_filter_t *
ngx_qelmor_open(ngx_conf_t *cf, ngx_qelmor_conf_t *qcf, ngx_str_t *path)
{
    ngx_qelmor_filter_t  *filter;

    filter = ngx_pcalloc(cf->pool, sizeof(ngx_qelmor_filter_t));
    if (filter == NULL) {
        return NULL;
    }

    /* dlopen() needs the terminating zero that a joined name may lack */

    filter->path.data = ngx_pnalloc(cf->pool, path->len + 1);
    if (filter->path.data == NULL) {
        return NULL;
    }

    filter->path.len = path->len;
    ngx_cpystrn(filter->path.data, path->data, path->len + 1);

    if (ngx_qelmor_dlopen(cf, qcf, filter) != NGX_OK) {
        return NULL;
    }

    filter->get_filter_version = (PFN_GETFILTERVERSION)
                                     dlsym(filter->handle, "GetFilterVersion");
    filter->proc = (PFN_HTTPFILTERPROC) dlsym(filter->handle,
                                              "HttpFilterProc");

    if (filter->get_filter_version == NULL || filter->proc == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"%V\" is not an ISAPI filter: "
                           "it does not export %s", &filter->path,
                           filter->get_filter_version == NULL
                           ? "GetFilterVersion" : "HttpFilterProc");
        return NULL;
    }

    return filter;
}


/*
 * Loads the library that "qelmor_filter" names and checks its settings, or
 * finds it among those this configuration has loaded already.
 */

static ngx_qelmor_filter_t *
ngx_qelmor_load(ngx_conf_t *cf)
{
    ngx_str_t              path;
    ngx_uint_t             i, allow_default;
    ngx_qelmor_conf_t     *qcf;
    ngx_qelmor_filter_t   *filter, **loaded;

    qcf = (ngx_qelmor_conf_t *) ngx_get_conf(cf->cycle->conf_ctx,
                                             ngx_qelmor_module);

    if (ngx_qelmor_directive(cf, &path, &allow_default) != NGX_OK) {
        return NULL;
    }

    loaded = qcf->loaded.elts;

    for (i = 0; i < qcf->loaded.nelts; i++) {
        if (loaded[i]->path.len == path.len
            && ngx_strncmp(loaded[i]->path.data, path.data, path.len) == 0)
        {
            /* loaded and checked once */
            return loaded[i];
        }
    }

    filter = ngx_qelmor_open(cf, qcf, &path);

    if (filter == NULL
        || ngx_qelmor_settings(cf, filter, allow_default) != NGX_OK
        || ngx_qelmor_check(cf, filter) != NGX_OK)
    {
        return NULL;
    }

    loaded = ngx_array_push(&qcf->loaded);
    if (loaded == NULL) {
        return NULL;
    }

    *loaded = filter;

#if (NGX_QELMOR_COUNTING)
    if (qcf->counters == NULL && ngx_qelmor_counters_zone(cf, qcf) != NGX_OK) {
        return NULL;
    }
#endif

    return filter;
}


char *
ngx_qelmor_filter_slot(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_qelmor_filter_t  **filter;

    filter = (ngx_qelmor_filter_t **) ((char *) conf + cmd->offset);

    if (*filter != NGX_CONF_UNSET_PTR) {
        return "is duplicate";
    }

    *filter = ngx_qelmor_load(cf);

    return *filter != NULL ? NGX_CONF_OK : NGX_CONF_ERROR;
}


static void
ngx_qelmor_unload(void *data)
{
    dlclose(data);
}


static void
ngx_qelmor_forget(void *data)
{
    if (ngx_qelmor_committed == data) {
        ngx_qelmor_committed = NULL;
    }
}


/* The registration of the committed configuration */


/* The filter of the committed configuration that has this loaded copy. */

static ngx_qelmor_filter_t *
ngx_qelmor_running(void *handle)
{
    ngx_uint_t            i;
    ngx_qelmor_filter_t **loaded;

    if (ngx_qelmor_committed == NULL) {
        return NULL;
    }

    loaded = ngx_qelmor_committed->loaded.elts;

    for (i = 0; i < ngx_qelmor_committed->loaded.nelts; i++) {
        if (loaded[i]->handle == handle) {
            return loaded[i];
        }
    }

    return NULL;
}


static void
ngx_qelmor_registered(ngx_cycle_t *cycle, ngx_qelmor_filter_t *filter,
    HTTP_FILTER_VERSION *version)
{
    size_t  len;

    filter->flags = version->dwFlags;
    filter->registered = 1;

    len = ngx_strnlen((u_char *) version->lpszFilterDesc,
                      SF_MAX_FILTER_DESC_LEN);

    ngx_log_error(NGX_LOG_NOTICE, cycle->log, 0,
                  "qelmor module " NGX_QELMOR_VERSION_STRING
                  ": filter \"%V\": \"%*s\", version %uD.%uD, "
                  "flags 0x%08XD", &filter->path, len,
                  version->lpszFilterDesc,
                  version->dwFilterVersion >> 16,
                  version->dwFilterVersion & 0xffff,
                  version->dwFlags);

    if ((version->dwFlags & SF_NOTIFY_URL_MAP) == 0) {
        ngx_log_error(NGX_LOG_WARN, cycle->log, 0,
                      "the filter \"%V\" did not register for URL-map "
                      "notifications and will not be called",
                      &filter->path);
    }
}


static void
ngx_qelmor_register(ngx_cycle_t *cycle, ngx_qelmor_filter_t *filter)
{
    ngx_qelmor_filter_t  *running;
    HTTP_FILTER_VERSION   version;

    ngx_memzero(&version, sizeof(HTTP_FILTER_VERSION));
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;

    if (filter->get_filter_version(&version) != QELMOR_FALSE) {
#if (NGX_QELMOR_COUNTING)
        ngx_qelmor_count_registration(filter, 1);
#endif
        ngx_qelmor_registered(cycle, filter, &version);
        return;
    }

#if (NGX_QELMOR_COUNTING)
    ngx_qelmor_count_registration(filter, 0);
#endif

    /*
     * The file was accepted when the configuration was read, and changed
     * since. The copy keeps what it had, and so do its flags; a copy that
     * never registered refuses every request, so it is called all the same
     * rather than passed by.
     */

    running = ngx_qelmor_running(filter->handle);

    if (running != NULL && running->registered) {
        filter->flags = running->flags;
        filter->registered = 1;

        ngx_log_error(NGX_LOG_ALERT, cycle->log, 0,
                      "the filter \"%V\" refused to register with the "
                      "settings in \"%V\", accepted when the configuration "
                      "was read; the settings it ran on stay in force",
                      &filter->path, &filter->settings);
        return;
    }

    filter->flags = SF_NOTIFY_URL_MAP;

    ngx_log_error(NGX_LOG_ALERT, cycle->log, 0,
                  "the filter \"%V\" refused to register with the "
                  "settings in \"%V\", accepted when the configuration "
                  "was read; it has no settings in force and refuses every "
                  "request until a reload registers it",
                  &filter->path, &filter->settings);
}


/*
 * Runs for a configuration that nginx has committed, and under "nginx -t",
 * never for one it rejects: only here do the settings reach the copy that
 * the workers are forked with. An error would end the master.
 */

static ngx_int_t
ngx_qelmor_init_module(ngx_cycle_t *cycle)
{
    ngx_uint_t            i;
    ngx_qelmor_conf_t    *qcf;
    ngx_qelmor_filter_t **loaded;

    qcf = (ngx_qelmor_conf_t *) ngx_get_conf(cycle->conf_ctx,
                                             ngx_qelmor_module);

    if (qcf == NULL) {
        return NGX_OK;
    }

#if (NGX_QELMOR_COUNTING)
    ngx_qelmor_counters_attach(cycle, qcf);
#endif

    loaded = qcf->loaded.elts;

    for (i = 0; i < qcf->loaded.nelts; i++) {
        ngx_qelmor_register(cycle, loaded[i]);
    }

    ngx_qelmor_committed = qcf;

    return NGX_OK;
}
