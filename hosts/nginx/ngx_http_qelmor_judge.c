
/*
 * The judgement of a request: what the filter has said about it so far,
 * the file it is asked about, its URL-map notification, and what nginx
 * does with the verdict. It reads as ngx_http_qelmor_judge() does: resolve
 * what there is to judge, call the filter, act on what it answered.
 */


#include "ngx_http_qelmor.h"


/*
 * One judgement of a request: the file it maps to, what the filter was
 * asked, and what it answered.
 */
typedef struct {
    ngx_qelmor_filter_t             *filter;
    ngx_http_qelmor_ctx_t           *ctx;
    ngx_str_t                        asked;     /* the URI the client asked for */
    ngx_str_t                        mapped;    /* the file r->uri maps to */
    size_t                           root;      /* the root's part of it */
    ngx_http_qelmor_call_t           call;
    uint32_t                         status;
    u_char                          *path;      /* the one the filter left */
    size_t                           len;
    ngx_uint_t                       replaced;  /* it is not "mapped" */
} ngx_http_qelmor_judgement_t;


static ngx_int_t ngx_http_qelmor_resolve(ngx_http_request_t *r,
    ngx_http_qelmor_judgement_t *j);
static ngx_int_t ngx_http_qelmor_call(ngx_http_request_t *r,
    ngx_http_qelmor_judgement_t *j);
static ngx_int_t ngx_http_qelmor_act(ngx_http_request_t *r,
    ngx_http_qelmor_judgement_t *j);


/* What the filter has said about a request */


static void
ngx_http_qelmor_ctx_marker(void *data)
{
}


ngx_http_qelmor_ctx_t *
ngx_http_qelmor_find_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t     *cln;
    ngx_http_qelmor_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_qelmor_module);
    if (ctx != NULL) {
        return ctx;
    }

    /* after an internal redirect: what was said before it still holds */

    for (cln = r->pool->cleanup; cln; cln = cln->next) {
        if (cln->handler == ngx_http_qelmor_ctx_marker) {
            ctx = cln->data;

            if (ctx->request == r) {
                ngx_http_set_ctx(r, ctx, ngx_http_qelmor_module);
                return ctx;
            }
        }
    }

    return NULL;
}


ngx_http_qelmor_ctx_t *
ngx_http_qelmor_get_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t     *cln;
    ngx_http_qelmor_ctx_t  *ctx;

    ctx = ngx_http_qelmor_find_ctx(r);
    if (ctx != NULL) {
        return ctx;
    }

    /*
     * The marker and the context in one allocation, every request: what
     * ngx_pool_cleanup_add() does in two.
     */

    cln = ngx_palloc(r->pool,
                     sizeof(ngx_pool_cleanup_t) + sizeof(ngx_http_qelmor_ctx_t));
    if (cln == NULL) {
        return NULL;
    }

    ctx = (ngx_http_qelmor_ctx_t *) (cln + 1);
    ngx_memzero(ctx, sizeof(ngx_http_qelmor_ctx_t));
    ctx->request = r;

    cln->handler = ngx_http_qelmor_ctx_marker;
    cln->data = ctx;
    cln->next = r->pool->cleanup;
    r->pool->cleanup = cln;

    ngx_http_set_ctx(r, ctx, ngx_http_qelmor_module);

    return ctx;
}


void
ngx_http_qelmor_asked_uri(ngx_http_request_t *r, ngx_str_t *uri)
{
    ngx_http_qelmor_ctx_t  *ctx;

    ctx = ngx_http_qelmor_find_ctx(r->main);

    if (ctx == NULL) {
        ngx_str_null(uri);
        return;
    }

    *uri = ctx->asked;
}


static ngx_uint_t
ngx_http_qelmor_was_judged(ngx_http_qelmor_ctx_t *ctx, ngx_str_t *path)
{
    ngx_str_t   *judged;
    ngx_uint_t   i;

    if (ctx->judged.len == path->len
        && ngx_memcmp(ctx->judged.data, path->data, path->len) == 0)
    {
        return 1;
    }

    if (ctx->more == NULL) {
        return 0;
    }

    judged = ctx->more->elts;

    for (i = 0; i < ctx->more->nelts; i++) {
        if (judged[i].len == path->len
            && ngx_memcmp(judged[i].data, path->data, path->len) == 0)
        {
            return 1;
        }
    }

    return 0;
}


/*
 * Remembers a path the filter let through. Most requests have one, kept in
 * the context itself; the URI and location it was mapped from are kept
 * too, so that the content phase, which maps the same URI in the same
 * location again, knows the answer without mapping it.
 */

static ngx_int_t
ngx_http_qelmor_remember(ngx_http_request_t *r, ngx_http_qelmor_ctx_t *ctx,
    ngx_str_t *path)
{
    ngx_str_t  *judged;

    ctx->passed_uri = r->uri.data;
    ctx->passed_uri_len = r->uri.len;
    ctx->passed_loc = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (ctx->judged.data == NULL) {
        ctx->judged = *path;
        return NGX_OK;
    }

    if (ctx->more == NULL) {
        ctx->more = ngx_array_create(r->pool, 2, sizeof(ngx_str_t));
        if (ctx->more == NULL) {
            return NGX_ERROR;
        }
    }

    judged = ngx_array_push(ctx->more);
    if (judged == NULL) {
        return NGX_ERROR;
    }

    *judged = *path;

    return NGX_OK;
}


/* The judgement */


/*
 * Runs the filter on the file the request now maps to, unless it has already
 * judged that file for this request. NGX_DECLINED lets the request go on;
 * anything else is for ngx_http_finalize_request(), as a content handler
 * returns it.
 */

ngx_int_t
ngx_http_qelmor_judge(ngx_http_request_t *r)
{
    ngx_int_t                    rc;
    ngx_http_qelmor_judgement_t  j;

    rc = ngx_http_qelmor_resolve(r, &j);

    if (rc == NGX_OK) {
        rc = ngx_http_qelmor_call(r, &j);
    }

    if (rc == NGX_OK) {
        rc = ngx_http_qelmor_act(r, &j);
    }

    return rc;
}


/*
 * What the filter is to judge, if anything: NGX_OK to call it, NGX_DECLINED
 * when the request goes on unjudged (the location has it off, the filter
 * asked for no URL-map notifications, or it has judged the file or chosen
 * the URI already), else a status for the request.
 */

static ngx_int_t
ngx_http_qelmor_resolve(ngx_http_request_t *r, ngx_http_qelmor_judgement_t *j)
{
    u_char                      *last;
    ngx_http_qelmor_ctx_t       *ctx;
    ngx_http_core_loc_conf_t    *clcf;
    ngx_http_qelmor_loc_conf_t  *qlcf;
    ngx_http_qelmor_srv_conf_t  *qscf;

    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_qelmor_module);

    if (!qlcf->enable) {
        return NGX_DECLINED;
    }

    /* settled with the configuration, which fails a server left without */

    qscf = ngx_http_get_module_srv_conf(r, ngx_http_qelmor_module);
    j->filter = qscf->filter;

    if (j->filter == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if ((j->filter->flags & SF_NOTIFY_URL_MAP) == 0) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_qelmor_get_ctx(r);
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    j->ctx = ctx;

    if (ctx->diverted.len == r->uri.len
        && ctx->diverted.len != 0
        && ngx_memcmp(ctx->diverted.data, r->uri.data, r->uri.len) == 0)
    {
        return NGX_DECLINED;
    }

    /*
     * The URI let through last, unchanged, in the same location: the path
     * it maps to is one the filter judged. A root with variables may map
     * it elsewhere now, and is mapped again. nginx never writes a new URI
     * over the bytes of the old one, so try_files, index, rewrite,
     * error_page and subrequests all come with other bytes and are mapped.
     */

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (ctx->passed_uri == r->uri.data
        && ctx->passed_uri_len == r->uri.len
        && ctx->passed_loc == clcf
        && clcf->root_lengths == NULL)
    {
        return NGX_DECLINED;
    }

    last = ngx_http_map_uri_to_path(r, &j->mapped, &j->root, 0);
    if (last == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    j->mapped.len = last - j->mapped.data;

    if (ngx_http_qelmor_was_judged(ctx, &j->mapped)) {
        return NGX_DECLINED;
    }

    /*
     * The URL handed to the filter is the one the client asked for, not
     * r->uri: a signed link covers what the client was given, and a rewrite
     * or a subrequest must neither widen nor narrow it. Without one (never
     * recorded) the filter is handed an empty URL, which no link covers.
     */

    ngx_http_qelmor_asked_uri(r, &j->asked);

    /*
     * The filter takes the URL and the path as C strings. memchr() looks at
     * a word at a time where ngx_strlchr() looks at a byte.
     */

    if ((j->asked.len && memchr(j->asked.data, '\0', j->asked.len) != NULL)
        || memchr(j->mapped.data, '\0', j->mapped.len) != NULL)
    {
        return NGX_HTTP_BAD_REQUEST;
    }

    return NGX_OK;
}


/* The physical path and the URL handed to the filter, one request at a time */

static u_char  ngx_http_qelmor_path_buffer[PATH_MAX];
static u_char  ngx_http_qelmor_url_buffer[PATH_MAX];


/*
 * The filter is promised a path buffer of PATH_MAX bytes. It is the
 * worker's own: PATH_MAX bytes from the request's pool would be a large
 * allocation (a malloc and a free) and, zeroed, a 4 KiB memset on every
 * request. A worker judges one request at a time and nothing keeps the
 * buffer past this call: a diverted path and the result are copied out
 * before the next request can come here. A longer path, which nginx
 * proxies all the same, gets a buffer of its own size from the pool:
 * cut, or passed by, it would reach the origin unjudged.
 */

static u_char *
ngx_http_qelmor_path_for(ngx_http_request_t *r, ngx_str_t *mapped,
    size_t *size)
{
    u_char  *buffer;

    *size = PATH_MAX;
    buffer = ngx_http_qelmor_path_buffer;

    if (mapped->len >= *size) {
        *size = mapped->len + 1;
        buffer = ngx_pnalloc(r->pool, *size);

        if (buffer == NULL) {
            return NULL;
        }
    }

    /* it holds no zero byte: it was looked at before */

    ngx_memcpy(buffer, mapped->data, mapped->len);
    buffer[mapped->len] = '\0';

    return buffer;
}


/*
 * The URL as a C string, in the worker's own buffer for the same reason:
 * the filter reads it during the call only.
 */

static u_char *
ngx_http_qelmor_url_for(ngx_http_request_t *r, ngx_str_t *asked)
{
    u_char  *url;

    url = ngx_http_qelmor_url_buffer;

    if (asked->len >= PATH_MAX) {
        url = ngx_pnalloc(r->pool, asked->len + 1);

        if (url == NULL) {
            return NULL;
        }
    }

    if (asked->len) {
        ngx_memcpy(url, asked->data, asked->len);
    }

    url[asked->len] = '\0';

    return url;
}


/*
 * The path the filter left: it may have rewritten our buffer or pointed at
 * memory of its own (from AllocMem); either way it is read no further than
 * the size of the buffer the filter was given, which a path of the
 * filter's choosing has no need to pass.
 */

static void
ngx_http_qelmor_left_path(ngx_http_qelmor_judgement_t *j,
    HTTP_FILTER_URL_MAP *url_map, u_char *buffer, size_t size)
{
    size_t  bound;

    j->path = (u_char *) url_map->pszPhysicalPath;

    if (j->path == NULL) {
        j->len = 0;

    } else {
        bound = size;

        if (j->path == buffer && url_map->cbPathBuff < bound) {
            bound = url_map->cbPathBuff;
        }

        j->len = strnlen((char *) j->path, bound);
    }

    j->replaced = j->len != j->mapped.len
                  || ngx_memcmp(j->path, j->mapped.data, j->len) != 0;
}


/* The filter's URL-map notification, its services made ready */

static ngx_int_t
ngx_http_qelmor_call(ngx_http_request_t *r, ngx_http_qelmor_judgement_t *j)
{
    size_t                size;
    u_char               *buffer, *url;
    ngx_int_t             rc;
    HTTP_FILTER_CONTEXT   context;
    HTTP_FILTER_URL_MAP   url_map;

    buffer = ngx_http_qelmor_path_for(r, &j->mapped, &size);
    url = ngx_http_qelmor_url_for(r, &j->asked);

    if (buffer == NULL || url == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = ngx_http_qelmor_start_call(r, j->filter, &j->call, &context);

    if (rc == NGX_DECLINED) {
        return NGX_HTTP_BAD_REQUEST;
    }

    if (rc != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    url_map.pszURL = (char *) url;
    url_map.pszPhysicalPath = (char *) buffer;
    url_map.cbPathBuff = size;

    j->status = j->filter->proc(&context, SF_NOTIFY_URL_MAP, &url_map);

    ngx_http_qelmor_left_path(j, &url_map, buffer, size);

    ngx_log_debug5(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "qelmor: \"%V\": status 0x%08XD, wrote %uz, path \"%*s\"",
                   &j->mapped, j->status, j->call.written_len, j->len,
                   j->path ? j->path : (u_char *) "");

    return NGX_OK;
}


/* What nginx does with the verdict */


static ngx_uint_t
ngx_http_qelmor_climbs(u_char *p, u_char *end)
{
    u_char  *segment;

    while (p < end) {
        segment = p;

        while (p < end && *p != '/') {
            p++;
        }

        if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') {
            return 1;
        }

        p++;
    }

    return 0;
}


/*
 * Serves the path the filter put in place. A relative one is taken from the
 * top of the site, as a URI, so an operator keeps KAVRO.wmv beside the home
 * page; an absolute one only when it lies under the location's root. The
 * filter chose that file: it is served without being judged again, that URI
 * and no other.
 */

static ngx_int_t
ngx_http_qelmor_divert(ngx_http_request_t *r, ngx_http_qelmor_ctx_t *ctx,
    u_char *path, size_t len, ngx_str_t *mapped, size_t root)
{
    u_char                    *p;
    ngx_str_t                  uri;
    ngx_http_core_loc_conf_t  *clcf;

    if (len == 0) {
        return NGX_HTTP_NOT_FOUND;
    }

    if (path[0] == '/') {
        clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

        if (clcf->alias
            || len <= root
            || ngx_memcmp(path, mapped->data, root) != 0
            || path[root] != '/')
        {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "qelmor: the filter diverted the request to "
                          "\"%*s\", outside the document root", len, path);
            return NGX_HTTP_NOT_FOUND;
        }

        path += root;
        len -= root;
        uri.len = len;

    } else {
        uri.len = len + 1;
    }

    if (ngx_http_qelmor_climbs(path, path + len)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "qelmor: the filter diverted the request to \"%*s\", "
                      "which leaves the document root", len, path);
        return NGX_HTTP_NOT_FOUND;
    }

    uri.data = ngx_pnalloc(r->pool, uri.len);
    if (uri.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    p = uri.data;

    if (path[0] != '/') {
        *p++ = '/';
    }

    ngx_memcpy(p, path, len);

    ctx->diverted = uri;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "qelmor: diverted to \"%V\"", &uri);

    return ngx_http_internal_redirect(r, &uri, NULL);
}


/*
 * The filter wrote its own page. IIS would send it as it is and close the
 * connection; without a status line a browser would show nothing, so the
 * bytes become the body of a 403. In a subrequest they stand in the page
 * where the file would have been.
 *
 * The 403 has its length, so nginx keeps the connection alive after it as
 * after its own 403 (unless the client asked otherwise or the body could
 * not be discarded): a hotlink flood costs a response per request, not a
 * handshake.
 */

static ngx_int_t
ngx_http_qelmor_send_page(ngx_http_request_t *r, ngx_http_qelmor_call_t *call)
{
    ngx_int_t     rc;
    ngx_buf_t    *b;
    ngx_chain_t   out;

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    r->headers_out.status = NGX_HTTP_FORBIDDEN;
    ngx_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;
    r->headers_out.content_length_n = call->written_len;

    rc = ngx_http_send_header(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->pos = call->written;
    b->last = call->written + call->written_len;
    b->memory = 1;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


/*
 * $qelmor_result and $qelmor_reason of the decision just made, kept as the
 * filter gave them and written out when read. A path put in place in the
 * worker's buffer is copied, as the next request overwrites it; one in
 * memory from AllocMem lives as long as the request.
 */

static ngx_int_t
ngx_http_qelmor_note_result(ngx_http_request_t *r, ngx_http_qelmor_ctx_t *ctx,
    uint32_t status, ngx_http_qelmor_call_t *call, u_char *path, size_t len)
{
    ctx->decided = 1;
    ctx->status = status;
    ctx->written = call->written_len;
    ctx->reason = call->reason;
    ctx->path = path;
    ctx->path_len = len;

    if (path >= ngx_http_qelmor_path_buffer
        && path < ngx_http_qelmor_path_buffer + PATH_MAX
        && call->written_len == 0)
    {
        ctx->path = ngx_pnalloc(r->pool, len);
        if (ctx->path == NULL) {
            return NGX_ERROR;
        }

        ngx_memcpy(ctx->path, path, len);
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_qelmor_act(ngx_http_request_t *r, ngx_http_qelmor_judgement_t *j)
{
    if (ngx_http_qelmor_note_result(r, j->ctx, j->status, &j->call,
                                    j->replaced ? j->path : NULL, j->len)
        != NGX_OK)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    switch (j->status) {

    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:

        if (j->replaced) {
            return ngx_http_qelmor_divert(r, j->ctx, j->path, j->len,
                                          &j->mapped, j->root);
        }

        if (ngx_http_qelmor_remember(r, j->ctx, &j->mapped) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        return NGX_DECLINED;

    case SF_STATUS_REQ_FINISHED:
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:

        if (j->call.written_len) {
            return ngx_http_qelmor_send_page(r, &j->call);
        }

        if (j->replaced) {
            return ngx_http_qelmor_divert(r, j->ctx, j->path, j->len,
                                          &j->mapped, j->root);
        }

        /*
         * finished with nothing to say: IIS just drops the connection, and
         * so does nginx, as for its 444
         */

        return NGX_HTTP_CLOSE;

    default:
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "qelmor: the filter returned status 0x%08XD", j->status);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}
