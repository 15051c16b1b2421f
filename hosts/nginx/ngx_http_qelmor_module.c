
/*
 * ngx_http_qelmor_module: runs an ISAPI 4.0 filter library (qelmor.so) on
 * every request a location gives it, the way IIS runs a filter's URL-map
 * notification, and acts on its verdict as qelmor-serve does. The filter
 * judges a request in the access phase, and again where a file is about to
 * be served under another name than the one it judged (try_files, the
 * content handlers of mp4 and flv, subrequests such as SSI includes, which
 * never pass the access phase).
 *
 * This file holds the module itself: "qelmor on|off", the "qelmor_filter"
 * of http and server blocks, "qelmor_metrics", the variables and the phase
 * handlers. The judgement they ask for is in ngx_http_qelmor_judge.c, the
 * services the filter calls back into in ngx_http_qelmor_callbacks.c, the
 * counters and their page in ngx_qelmor_counters.c, and the core module
 * that loads the libraries in ngx_qelmor_module.c.
 */


#include "ngx_http_qelmor.h"
#include "hosts/common/qelmor_result_note.h"


static void *ngx_http_qelmor_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_qelmor_create_srv_conf(ngx_conf_t *cf);
static char *ngx_http_qelmor_merge_srv_conf(ngx_conf_t *cf, void *parent,
    void *child);
static void *ngx_http_qelmor_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_qelmor_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static ngx_int_t ngx_http_qelmor_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_qelmor_init(ngx_conf_t *cf);
static ngx_int_t ngx_http_qelmor_post_read_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_qelmor_access_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_qelmor_precontent_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_qelmor_content_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_qelmor_guarded_content(ngx_http_request_t *r);


static ngx_command_t  ngx_http_qelmor_commands[] = {

    { ngx_string("qelmor"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_qelmor_loc_conf_t, enable),
      NULL },

    { ngx_string("qelmor_filter"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_CONF_TAKE12,
      ngx_qelmor_filter_slot,
      NGX_HTTP_SRV_CONF_OFFSET,
      offsetof(ngx_http_qelmor_srv_conf_t, filter),
      NULL },

    { ngx_string("qelmor_metrics"),
      NGX_HTTP_LOC_CONF|NGX_CONF_NOARGS,
      ngx_http_qelmor_metrics,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_qelmor_loc_conf_t, metrics),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_qelmor_module_ctx = {
    ngx_http_qelmor_add_variables,         /* preconfiguration */
    ngx_http_qelmor_init,                  /* postconfiguration */

    ngx_http_qelmor_create_main_conf,      /* create main configuration */
    NULL,                                  /* init main configuration */

    ngx_http_qelmor_create_srv_conf,       /* create server configuration */
    ngx_http_qelmor_merge_srv_conf,        /* merge server configuration */

    ngx_http_qelmor_create_loc_conf,       /* create location configuration */
    ngx_http_qelmor_merge_loc_conf         /* merge location configuration */
};


ngx_module_t  ngx_http_qelmor_module = {
    NGX_MODULE_V1,
    &ngx_http_qelmor_module_ctx,           /* module context */
    ngx_http_qelmor_commands,              /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/* Configuration of the http module */


static void *
ngx_http_qelmor_create_main_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_qelmor_main_conf_t));
}


static void *
ngx_http_qelmor_create_srv_conf(ngx_conf_t *cf)
{
    ngx_http_qelmor_srv_conf_t  *conf;

    conf = ngx_palloc(cf->pool, sizeof(ngx_http_qelmor_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->filter = NGX_CONF_UNSET_PTR;
    conf->used = 0;

    return conf;
}


static char *
ngx_http_qelmor_merge_srv_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_qelmor_srv_conf_t  *prev = parent;
    ngx_http_qelmor_srv_conf_t  *conf = child;

    /*
     * NULL: the top-level filter, which may be named after the http block
     * and is settled once the whole configuration is read
     */

    ngx_conf_merge_ptr_value(conf->filter, prev->filter, NULL);

    return NGX_CONF_OK;
}


static void *
ngx_http_qelmor_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_qelmor_loc_conf_t  *conf;

    conf = ngx_palloc(cf->pool, sizeof(ngx_http_qelmor_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->enable = NGX_CONF_UNSET;
    conf->metrics = 0;

    return conf;
}


static char *
ngx_http_qelmor_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_qelmor_loc_conf_t  *prev = parent;
    ngx_http_qelmor_loc_conf_t  *conf = child;

    ngx_http_qelmor_srv_conf_t   *qscf;
    ngx_http_qelmor_main_conf_t  *qmcf;

    ngx_conf_merge_value(conf->enable, prev->enable, 0);

    /* the module's own page is never judged, nor counted */

    if (conf->metrics) {
        conf->enable = 0;
    }

    if (conf->enable) {
        qmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_qelmor_module);
        qmcf->used = 1;

        /* merged before the server's locations are */
        qscf = ngx_http_conf_get_module_srv_conf(cf, ngx_http_qelmor_module);
        qscf->used = 1;

        if (qscf->filter == NULL) {
            qmcf->unnamed = 1;
        }
    }

    return NGX_CONF_OK;
}


char *
ngx_http_qelmor_settle_filters(ngx_cycle_t *cycle, ngx_qelmor_filter_t *top)
{
    ngx_uint_t                    i;
    ngx_http_core_srv_conf_t    **cscfp;
    ngx_http_core_main_conf_t    *cmcf;
    ngx_http_qelmor_srv_conf_t   *qscf;
    ngx_http_qelmor_main_conf_t  *qmcf;

    qmcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_qelmor_module);

    if (qmcf == NULL) {
        return NGX_CONF_OK;
    }

    if (qmcf->unnamed && top == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0,
                      "\"qelmor on\" is set in a server that no "
                      "\"qelmor_filter\" directive names a filter library "
                      "for (in the server, the http block or at the top "
                      "level)");
        return NGX_CONF_ERROR;
    }

    cmcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_core_module);
    cscfp = cmcf->servers.elts;

    for (i = 0; i < cmcf->servers.nelts; i++) {
        qscf = cscfp[i]->ctx->srv_conf[ngx_http_qelmor_module.ctx_index];

        if (qscf->filter == NULL) {
            qscf->filter = top;
        }
    }

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_qelmor_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt          *h;
    ngx_http_core_main_conf_t    *cmcf;
    ngx_http_qelmor_main_conf_t  *qmcf;

    /* a configuration that never turns the filter on pays nothing */

    qmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_qelmor_module);
    if (!qmcf->used) {
        return NGX_OK;
    }

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_POST_READ_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_qelmor_post_read_handler;

    /*
     * Handlers of a phase run in the reverse order of their registration,
     * and a dynamic module registers after the modules built into nginx:
     * ours run first in each phase, before allow/deny and auth_basic can
     * settle "satisfy any", and before index, random_index, gzip_static and
     * the static files in the content phase.
     */

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_qelmor_access_handler;

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_qelmor_precontent_handler;

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_qelmor_content_handler;

    return NGX_OK;
}


/*
 * $qelmor_result, what the filter last decided for the request as
 * qelmor-serve logs it (NEXT, FINISHED:wrote=N, FINISHED:path=P, ...), and
 * $qelmor_reason, the reason code of a refusal when the settings ask for
 * reasons in the log (ReasonLog or ReasonHeader); not found (a "-" in the
 * log) where the filter did not run, let the request pass or gave none.
 */

#define NGX_HTTP_QELMOR_RESULT  0
#define NGX_HTTP_QELMOR_REASON  1


static ngx_int_t
ngx_http_qelmor_variable_value(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    u_char                 *p;
    size_t                  len;
    ngx_http_qelmor_ctx_t  *ctx;

    ctx = ngx_http_qelmor_find_ctx(r);

    if (ctx == NULL || !ctx->decided) {
        v->not_found = 1;
        return NGX_OK;
    }

    if (data == NGX_HTTP_QELMOR_REASON) {
        len = ctx->reason ? ngx_strlen(ctx->reason) : 0;
        p = (u_char *) ctx->reason;

    } else {
        p = ngx_pnalloc(r->pool, QELMOR_RESULT_NOTE_ROOM + ctx->path_len);
        if (p == NULL) {
            return NGX_ERROR;
        }

        len = qelmor_result_note((char *) p, ctx->status, ctx->written,
                                 (const char *) ctx->path, ctx->path_len);
    }

    if (len == 0) {
        v->not_found = 1;
        return NGX_OK;
    }

    v->len = len;
    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;
    v->data = p;

    return NGX_OK;
}


static ngx_http_variable_t  ngx_http_qelmor_variables[] = {

    { ngx_string("qelmor_result"), NULL, ngx_http_qelmor_variable_value,
      NGX_HTTP_QELMOR_RESULT, NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("qelmor_reason"), NULL, ngx_http_qelmor_variable_value,
      NGX_HTTP_QELMOR_REASON, NGX_HTTP_VAR_NOCACHEABLE, 0 },

      ngx_http_null_variable
};


static ngx_int_t
ngx_http_qelmor_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_http_qelmor_variables; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return NGX_OK;
}


/*
 * The post-read phase, which a request from a client passes once, before
 * its server's rewrites; internal redirects and subrequests start after it.
 * The URI there is the one the client asked for, as nginx parsed it, and
 * the one the filter holds a signed link's scope against, whatever nginx
 * goes on to serve. Only its pointer is kept: nginx leaves the bytes of a
 * URI it replaces where they are until the request ends. A server where
 * the filter is on in no location pays nothing.
 */

static ngx_int_t
ngx_http_qelmor_post_read_handler(ngx_http_request_t *r)
{
    ngx_http_qelmor_ctx_t       *ctx;
    ngx_http_qelmor_srv_conf_t  *qscf;

    qscf = ngx_http_get_module_srv_conf(r, ngx_http_qelmor_module);

    if (!qscf->used) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_qelmor_get_ctx(r);
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->asked = r->uri;

    return NGX_DECLINED;
}


/*
 * The access phase: where IIS would call the filter, before nginx's own
 * access checks. Subrequests never come here; the content phase sees them.
 */

static ngx_int_t
ngx_http_qelmor_access_handler(ngx_http_request_t *r)
{
    ngx_int_t  rc;

    rc = ngx_http_qelmor_judge(r);

    if (rc == NGX_DECLINED) {
        return NGX_DECLINED;
    }

    /*
     * Finalized here rather than by the phase: with "satisfy any" the phase
     * would let another module's consent override a 403 or 401 of ours.
     */

    ngx_http_finalize_request(r, rc);

    return NGX_DONE;
}


/*
 * A location with a content handler of its own (mp4, flv, proxy_pass, ...)
 * skips the content handlers of the modules, ours too, so the filter is put
 * in front of that handler. The wrapper judges when it is called, not here:
 * try_files runs after us in this phase and may still change the URI.
 */

static ngx_int_t
ngx_http_qelmor_precontent_handler(ngx_http_request_t *r)
{
    ngx_http_qelmor_ctx_t       *ctx;
    ngx_http_qelmor_loc_conf_t  *qlcf;

    if (r->content_handler == NULL
        || r->content_handler == ngx_http_qelmor_guarded_content)
    {
        return NGX_DECLINED;
    }

    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_qelmor_module);

    if (!qlcf->enable) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_qelmor_get_ctx(r);
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->content_handler = r->content_handler;
    r->content_handler = ngx_http_qelmor_guarded_content;

    return NGX_DECLINED;
}


/*
 * A subrequest cloned from its parent in the content phase (the background
 * update of a cache entry, a range of the slice module) starts with the
 * parent's content handler, ours, but never passed our precontent handler:
 * what we wrap is the parent's. Only such a clone comes here without a
 * handler of its own. It is judged all the same, as every subrequest is.
 */

static ngx_int_t
ngx_http_qelmor_guarded_content(ngx_http_request_t *r)
{
    ngx_int_t               rc;
    ngx_http_qelmor_ctx_t  *ctx, *parent;

    rc = ngx_http_qelmor_judge(r);

    if (rc != NGX_DECLINED) {
        return rc;
    }

    ctx = ngx_http_qelmor_get_ctx(r);

    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (ctx->content_handler == NULL && r != r->main) {
        parent = ngx_http_qelmor_find_ctx(r->parent);
        ctx->content_handler = parent ? parent->content_handler : NULL;
    }

    if (ctx->content_handler == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ctx->content_handler(r);
}


/*
 * The content phase, first of its handlers: the file that index,
 * random_index, gzip_static or the static module is about to serve is the one
 * r->uri maps to now, after try_files, and for subrequests too.
 */

static ngx_int_t
ngx_http_qelmor_content_handler(ngx_http_request_t *r)
{
    return ngx_http_qelmor_judge(r);
}
