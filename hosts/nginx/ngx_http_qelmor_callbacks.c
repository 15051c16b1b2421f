
/*
 * The services the server hands the filter in its context: the server
 * variables it asks for (the routed host among them), the headers it adds
 * to the response, the page it writes, the memory it borrows for the
 * request. What a call collects is in its ngx_http_qelmor_call_t, the
 * context's ServerContext, for the http module to act on.
 */


#include "ngx_http_qelmor.h"


static int32_t
ngx_http_qelmor_fail(uint32_t code)
{
    ngx_set_errno((ngx_err_t) code);
    return QELMOR_FALSE;
}


static ngx_http_qelmor_call_t *
ngx_http_qelmor_call_of(HTTP_FILTER_CONTEXT *pfc)
{
    return pfc == NULL ? NULL : pfc->ServerContext;
}


/* The host the filter is given */


/*
 * The port the client named, digits only, or none: a port of anything else
 * is a Host no client sends, and NGX_DECLINED.
 */

static ngx_int_t
ngx_http_qelmor_named_port(ngx_http_request_t *r, ngx_str_t *port)
{
    u_char              *p, *end;
    ngx_str_t            authority;
    ngx_http_request_t  *m;

    ngx_str_null(port);

    /* subrequests do not carry the request line's pointers: the main does */

    m = r->main;

    if (m->host_start != NULL && m->host_end != NULL) {

        /* the parser let only digits follow the target's host and colon */

        p = m->host_end;
        end = m->request_line.data + m->request_line.len;

        if (p >= m->request_line.data && p < end && *p == ':') {
            port->data = ++p;

            while (p < end && *p >= '0' && *p <= '9') {
                p++;
            }

            port->len = p - port->data;
        }

        return NGX_OK;
    }

    if (r->headers_in.host == NULL) {
        return NGX_OK;
    }

    authority = r->headers_in.host->value;
    p = authority.data;
    end = authority.data + authority.len;

    if (p < end && *p == '[') {
        p = ngx_strlchr(p, end, ']');

        if (p == NULL) {
            p = end;
        }
    }

    p = memchr(p, ':', end - p);

    if (p == NULL) {
        return NGX_OK;
    }

    port->data = p + 1;
    port->len = end - port->data;

    for (p = port->data; p < end; p++) {
        if (*p < '0' || *p > '9') {
            ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                          "qelmor: refused a request whose Host "
                          "\"%V\" has a port that is not a number",
                          &authority);
            return NGX_DECLINED;
        }
    }

    return NGX_OK;
}


/*
 * The host the filter compares with its DomainName: the one nginx chose the
 * server by, so that no spelling routed to the site escapes the comparison.
 * nginx takes it from an absolute-form target before the Host header (from
 * :authority in HTTP/2), lower-cases it and drops one final dot and the
 * port. The port the client named goes back on, digits only, because the
 * filter compares a referer's host and port with it; a port of anything else
 * is a Host no client sends, and the request is refused. A request that
 * named no host reached the server that takes those, and is given its name.
 */

static ngx_int_t
ngx_http_qelmor_routed_host(ngx_http_request_t *r, ngx_str_t *host)
{
    u_char                    *p;
    ngx_int_t                  rc;
    ngx_str_t                 *server, port;
    ngx_table_elt_t           *authority;
    ngx_http_core_srv_conf_t  *cscf;

    ngx_str_null(host);

    server = &r->headers_in.server;

    if (server->len == 0) {
        cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);

        if (cscf->server_name.len) {
            *host = cscf->server_name;
        }

        return NGX_OK;
    }

    rc = ngx_http_qelmor_named_port(r, &port);

    if (rc != NGX_OK) {
        return rc;
    }

    if (port.len == 0) {
        *host = *server;
        return NGX_OK;
    }

    host->len = server->len + 1 + port.len;

    /* a Host header nginx took as it came is the value itself */

    authority = r->headers_in.host;

    if (authority != NULL
        && authority->value.len == host->len
        && port.data == authority->value.data + server->len + 1
        && ngx_memcmp(authority->value.data, server->data, server->len) == 0)
    {
        host->data = authority->value.data;
        return NGX_OK;
    }
    host->data = ngx_pnalloc(r->pool, host->len);
    if (host->data == NULL) {
        return NGX_ERROR;
    }

    p = ngx_cpymem(host->data, server->data, server->len);
    *p++ = ':';
    ngx_memcpy(p, port.data, port.len);

    return NGX_OK;
}


/* The server variables */


/*
 * A variable's name compared without regard to case, its length and first
 * letter first, and byte for byte before letter by letter, as filters ask
 * in capitals. The six a decision reads are answered before any of these
 * comparisons (ngx_http_qelmor_prepared() below); these serve the others,
 * and other spellings.
 */

#define ngx_http_qelmor_is(name, len, literal)                                \
    ((len) == sizeof(literal) - 1                                             \
     && ngx_toupper((name)[0]) == (u_char) (literal)[0]                       \
     && (ngx_memcmp(name, literal, sizeof(literal) - 1) == 0                  \
         || ngx_strncasecmp(name, (u_char *) literal, sizeof(literal) - 1)    \
            == 0))


/* "X-Forwarded-For" is the header of the variable HTTP_X_FORWARDED_FOR */

static ngx_uint_t
ngx_http_qelmor_is_header(ngx_str_t *key, const char *suffix)
{
    u_char      c;
    ngx_uint_t  i;

    for (i = 0; i < key->len; i++) {
        c = key->data[i] == '-' ? '_' : ngx_toupper(key->data[i]);

        if (suffix[i] == '\0' || c != ngx_toupper((u_char) suffix[i])) {
            return 0;
        }
    }

    return suffix[i] == '\0';
}


/*
 * Joins every header named by `suffix` the way IIS reports repeats: Cookie
 * with "; ", the others with ", ". Writes at most `cap` bytes to `dst` and
 * counts the whole length in `*len`, so that one walk of the header list
 * answers a read whose buffer is large enough. Cookie needs no walk where
 * nginx keeps all of them; Referer and User-Agent do, as nginx 1.22 points
 * only at the first of repeated ones.
 */

static void
ngx_http_qelmor_join_one(ngx_table_elt_t *h, const char *sep, u_char *dst,
    size_t cap, size_t *len, ngx_uint_t *found)
{
    size_t  sep_len;

    sep_len = 2;

    if ((*found)++) {
        if (dst != NULL && *len + sep_len <= cap) {
            ngx_memcpy(dst + *len, sep, sep_len);
        }

        *len += sep_len;
    }

    if (dst != NULL && *len + h->value.len <= cap) {
        ngx_memcpy(dst + *len, h->value.data, h->value.len);
    }

    *len += h->value.len;
}


static ngx_uint_t
ngx_http_qelmor_join_headers(ngx_http_request_t *r, const char *suffix,
    u_char *dst, size_t cap, size_t *len)
{
    ngx_uint_t        i, found;
    const char       *sep;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;
#if (nginx_version < 1023000)
    ngx_table_elt_t **cookies;
#endif

    found = 0;
    *len = 0;

    if (ngx_http_qelmor_is((u_char *) suffix, ngx_strlen(suffix), "COOKIE")) {
        sep = "; ";

#if (nginx_version < 1023000)
        /* nginx keeps every Cookie header, in order, beside the list */

        cookies = r->headers_in.cookies.elts;

        for (i = 0; i < r->headers_in.cookies.nelts; i++) {
            if (cookies[i]->hash != 0) {
                ngx_http_qelmor_join_one(cookies[i], sep, dst, cap, len, &found);
            }
        }

        return found;
#endif

    } else {
        sep = ", ";
    }

    part = &r->headers_in.headers.part;
    h = part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = part->elts;
            i = 0;
        }

        if (h[i].hash == 0 || !ngx_http_qelmor_is_header(&h[i].key, suffix)) {
            continue;
        }

        ngx_http_qelmor_join_one(&h[i], sep, dst, cap, len, &found);
    }

    return found;
}


/*
 * The headers every decision reads, prepared when the call starts: the one
 * nginx points at, or, repeated, all of them joined as above. nginx 1.23
 * links the repeats of the headers it knows to the first one; 1.22 points
 * only at the first Referer and User-Agent, so there the list is looked
 * through for repeats, comparing lengths before names, and walked again to
 * join them only where some came twice; a request with neither header is
 * not looked through at all.
 */

static u_char  ngx_http_qelmor_empty[] = "";


static ngx_int_t
ngx_http_qelmor_join_repeats(ngx_http_request_t *r, const char *suffix,
    ngx_table_elt_t *first, size_t len, ngx_str_t *value)
{
    u_char           *p;
    size_t            joined;
#if (nginx_version >= 1023000)
    ngx_uint_t        n;
    ngx_table_elt_t  *h;
#endif

    p = ngx_pnalloc(r->pool, len);
    if (p == NULL) {
        return NGX_ERROR;
    }

#if (nginx_version < 1023000)

    (void) ngx_http_qelmor_join_headers(r, suffix, p, len, &joined);

#else

    joined = 0;
    n = 0;

    for (h = first; h; h = h->next) {
        if (h->hash != 0) {
            ngx_http_qelmor_join_one(h, suffix[0] == 'C' ? "; " : ", ", p, len,
                                     &joined, &n);
        }
    }

#endif

    value->data = p;
    value->len = len;

    return NGX_OK;
}


/* None, the one nginx points at, or the repeats joined */

static ngx_inline ngx_int_t
ngx_http_qelmor_join_prepared(ngx_http_request_t *r, const char *suffix,
    ngx_table_elt_t *first, ngx_uint_t found, size_t len, ngx_str_t *value)
{
    if (found == 0) {
        ngx_str_null(value);
        return NGX_OK;
    }

    if (found == 1) {
        value->len = first->value.len;
        value->data = first->value.data ? first->value.data
                                        : ngx_http_qelmor_empty;
        return NGX_OK;
    }

    return ngx_http_qelmor_join_repeats(r, suffix, first, len, value);
}


#if (nginx_version >= 1023000)

static ngx_int_t
ngx_http_qelmor_prepare_header(ngx_http_request_t *r, const char *suffix,
    ngx_table_elt_t *h, ngx_str_t *value)
{
    size_t            len;
    ngx_uint_t        found;
    ngx_table_elt_t  *first;

    len = 0;
    found = 0;
    first = NULL;

    for ( /* void */ ; h; h = h->next) {
        if (h->hash != 0) {
            if (first == NULL) {
                first = h;
            }

            /* measured only: the separator's length is what counts */
            ngx_http_qelmor_join_one(h, ", ", NULL, 0, &len, &found);
        }
    }

    return ngx_http_qelmor_join_prepared(r, suffix, first, found, len, value);
}

#endif


static ngx_int_t
ngx_http_qelmor_prepare_headers(ngx_http_request_t *r,
    ngx_http_qelmor_call_t *call)
{
#if (nginx_version < 1023000)
    size_t                     len[2];
    ngx_uint_t                 i, found[2];
    ngx_list_part_t           *part;
    ngx_table_elt_t           *h, *first[2], **cookies;
#else
    ngx_http_core_srv_conf_t  *cscf;
#endif

#if (nginx_version >= 1023000)

    /*
     * A "User_Agent" header is HTTP_USER_AGENT too, but nginx links no such
     * name to the others: where such names reach the list the reads search
     * it.
     */

    cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);

    if (cscf->underscores_in_headers || !cscf->ignore_invalid_headers) {
        return NGX_OK;
    }

    if (ngx_http_qelmor_prepare_header(r, "REFERER", r->headers_in.referer,
                                       &call->referer)
            != NGX_OK
        || ngx_http_qelmor_prepare_header(r, "USER_AGENT",
                                          r->headers_in.user_agent, &call->agent)
           != NGX_OK
        || ngx_http_qelmor_prepare_header(r, "COOKIE", r->headers_in.cookie,
                                          &call->cookie)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

#else

    /* nginx keeps every Cookie header, in order, beside the list */

    len[0] = 0;
    found[0] = 0;
    first[0] = NULL;
    cookies = r->headers_in.cookies.elts;

    for (i = 0; i < r->headers_in.cookies.nelts; i++) {
        if (cookies[i]->hash != 0) {
            if (first[0] == NULL) {
                first[0] = cookies[i];
            }

            ngx_http_qelmor_join_one(cookies[i], "; ", NULL, 0, &len[0],
                                     &found[0]);
        }
    }

    if (ngx_http_qelmor_join_prepared(r, "COOKIE", first[0], found[0], len[0],
                                      &call->cookie)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    first[0] = r->headers_in.referer;
    first[1] = r->headers_in.user_agent;
    len[0] = 0;
    len[1] = 0;
    found[0] = 0;
    found[1] = 0;

    /* without either there is none of them in the list */

    if (first[0] != NULL || first[1] != NULL) {

        part = &r->headers_in.headers.part;
        h = part->elts;

        for (i = 0; /* void */; i++) {

            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = part->elts;
                i = 0;
            }

            /*
             * The ones nginx points at are known by their names; others
             * are compared as the search compares them, so that a
             * "User_Agent" that nginx let in counts as it did there.
             */

            if (h[i].hash != 0
                && (&h[i] == r->headers_in.referer
                    || (h[i].key.len == sizeof("REFERER") - 1
                        && ngx_http_qelmor_is_header(&h[i].key, "REFERER"))))
            {
                if (found[0] == 0) {
                    first[0] = &h[i];
                }

                ngx_http_qelmor_join_one(&h[i], ", ", NULL, 0, &len[0],
                                         &found[0]);

            } else if (h[i].hash != 0
                       && (&h[i] == r->headers_in.user_agent
                           || (h[i].key.len == sizeof("USER_AGENT") - 1
                               && ngx_http_qelmor_is_header(&h[i].key,
                                                            "USER_AGENT"))))
            {
                if (found[1] == 0) {
                    first[1] = &h[i];
                }

                ngx_http_qelmor_join_one(&h[i], ", ", NULL, 0, &len[1],
                                         &found[1]);
            }
        }
    }

    if (ngx_http_qelmor_join_prepared(r, "REFERER", first[0], found[0], len[0],
                                      &call->referer)
            != NGX_OK
        || ngx_http_qelmor_join_prepared(r, "USER_AGENT", first[1], found[1],
                                         len[1], &call->agent)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

#endif

    call->headers = 1;

    return NGX_OK;
}


static int32_t
ngx_http_qelmor_copy_out(u_char *value, size_t len, void *buffer,
    uint32_t *size)
{
    if (len >= UINT32_MAX) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    if (buffer == NULL || *size < len + 1) {
        *size = (uint32_t) len + 1;
        return ngx_http_qelmor_fail(ERROR_INSUFFICIENT_BUFFER_CODE);
    }

    ngx_memcpy(buffer, value, len);
    ((u_char *) buffer)[len] = '\0';
    *size = (uint32_t) len + 1;

    return QELMOR_TRUE;
}


static ngx_int_t
ngx_http_qelmor_variable(ngx_http_request_t *r, u_char *name, size_t len,
    ngx_str_t *value, u_char *digits)
{
    ngx_uint_t         secure;
    in_port_t          port;
    ngx_connection_t  *c;

    c = r->connection;

#if (NGX_HTTP_SSL)
    secure = c->ssl != NULL;
#else
    secure = 0;
#endif

    if (ngx_http_qelmor_is(name, len, "REQUEST_METHOD")) {
        *value = r->method_name;

    } else if (ngx_http_qelmor_is(name, len, "URL")
               || ngx_http_qelmor_is(name, len, "PATH_INFO"))
    {
        *value = r->uri;

    } else if (ngx_http_qelmor_is(name, len, "QUERY_STRING")) {
        *value = r->args;

    } else if (ngx_http_qelmor_is(name, len, "REMOTE_ADDR")
               || ngx_http_qelmor_is(name, len, "REMOTE_HOST"))
    {
        /* the realip module has already put the client's address here */
        *value = c->addr_text;

    } else if (ngx_http_qelmor_is(name, len, "REMOTE_PORT")) {
        port = ngx_inet_get_port(c->sockaddr);
        value->data = digits;
        value->len = ngx_sprintf(digits, "%ui", (ngx_uint_t) port) - digits;

    } else if (ngx_http_qelmor_is(name, len, "SERVER_PORT")) {
        if (ngx_connection_local_sockaddr(c, NULL, 0) != NGX_OK) {
            return NGX_ERROR;
        }

        port = ngx_inet_get_port(c->local_sockaddr);
        value->data = digits;
        value->len = ngx_sprintf(digits, "%ui", (ngx_uint_t) port) - digits;

    } else if (ngx_http_qelmor_is(name, len, "SERVER_PORT_SECURE")) {
        if (secure) {
            ngx_str_set(value, "1");

        } else {
            ngx_str_set(value, "0");
        }

    } else if (ngx_http_qelmor_is(name, len, "HTTPS")) {
        if (secure) {
            ngx_str_set(value, "on");

        } else {
            ngx_str_set(value, "off");
        }

    } else if (ngx_http_qelmor_is(name, len, "SERVER_PROTOCOL")) {
        *value = r->http_protocol;

    } else {
        return NGX_DECLINED;
    }

    return NGX_OK;
}


/*
 * The variables every decision reads, in capitals as the filter asks for
 * them, answered from what the call prepared: a switch on the length and
 * one comparison. NGX_ABORT for a header the request does not have,
 * NGX_DECLINED for any other name, or another spelling, which the search
 * below answers.
 */

#define ngx_http_qelmor_named(name, literal)                                  \
    (ngx_memcmp(name, literal, sizeof(literal) - 1) == 0)


static ngx_int_t
ngx_http_qelmor_prepared(ngx_http_qelmor_call_t *call, char *name, size_t len,
    ngx_str_t *value)
{
    ngx_str_t  *header;

    switch (len) {

    case sizeof("HTTP_HOST") - 1:

        if (!ngx_http_qelmor_named(name, "HTTP_HOST")) {
            return NGX_DECLINED;
        }

        header = &call->host;
        break;

    case sizeof("HTTP_COOKIE") - 1:

        if (call->headers && ngx_http_qelmor_named(name, "HTTP_COOKIE")) {
            header = &call->cookie;
            break;
        }

        if (ngx_http_qelmor_named(name, "REMOTE_ADDR")) {
            /* the realip module has already put the client's address here */
            *value = call->request->connection->addr_text;
            return NGX_OK;
        }

        return NGX_DECLINED;

    case sizeof("HTTP_REFERER") - 1:

        if (call->headers && ngx_http_qelmor_named(name, "HTTP_REFERER")) {
            header = &call->referer;
            break;
        }

        if (ngx_http_qelmor_named(name, "QUERY_STRING")) {
            *value = call->request->args;
            return NGX_OK;
        }

        return NGX_DECLINED;

    case sizeof("HTTP_USER_AGENT") - 1:

        if (!call->headers || !ngx_http_qelmor_named(name, "HTTP_USER_AGENT")) {
            return NGX_DECLINED;
        }

        header = &call->agent;
        break;

    default:
        return NGX_DECLINED;
    }

    if (header->data == NULL) {
        return NGX_ABORT;
    }

    *value = *header;

    return NGX_OK;
}


static int32_t
ngx_http_qelmor_get_server_variable(HTTP_FILTER_CONTEXT *pfc, char *name,
    void *buffer, uint32_t *size)
{
    size_t                   len;
    u_char                  *p;
    ngx_int_t                rc;
    ngx_str_t                value;
    ngx_http_request_t      *r;
    ngx_http_qelmor_call_t  *call;

    call = ngx_http_qelmor_call_of(pfc);

    if (call == NULL || name == NULL || size == NULL) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    r = call->request;
    len = ngx_strlen(name);

    ngx_str_null(&value);

    rc = ngx_http_qelmor_prepared(call, name, len, &value);

    if (rc == NGX_OK) {
        return ngx_http_qelmor_copy_out(value.data, value.len, buffer, size);
    }

    if (rc == NGX_ABORT) {
        /* IIS fails an absent header rather than giving it empty */
        return ngx_http_qelmor_fail(ERROR_INVALID_INDEX_CODE);
    }

    if (ngx_http_qelmor_is((u_char *) name, len, "HTTP_HOST")) {
        if (call->host.data == NULL) {
            return ngx_http_qelmor_fail(ERROR_INVALID_INDEX_CODE);
        }

        return ngx_http_qelmor_copy_out(call->host.data, call->host.len,
                                        buffer, size);
    }

    if (len > 5
        && (ngx_memcmp(name, "HTTP_", 5) == 0
            || ngx_strncasecmp((u_char *) name, (u_char *) "HTTP_", 5) == 0))
    {
        p = buffer;

        /* the terminating zero needs the last byte */
        if (!ngx_http_qelmor_join_headers(r, name + 5, p,
                                          p != NULL && *size > 0 ? *size - 1 : 0,
                                          &len))
        {
            /* IIS fails an absent header rather than giving it empty */
            return ngx_http_qelmor_fail(ERROR_INVALID_INDEX_CODE);
        }

        if (len >= UINT32_MAX) {
            return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
        }

        if (p == NULL || *size < len + 1) {
            *size = (uint32_t) len + 1;
            return ngx_http_qelmor_fail(ERROR_INSUFFICIENT_BUFFER_CODE);
        }

        p[len] = '\0';
        *size = (uint32_t) len + 1;

        return QELMOR_TRUE;
    }

    rc = ngx_http_qelmor_variable(r, (u_char *) name, len, &value,
                                  call->digits);

    if (rc == NGX_DECLINED) {
        return ngx_http_qelmor_fail(ERROR_INVALID_INDEX_CODE);
    }

    if (rc != NGX_OK) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    return ngx_http_qelmor_copy_out(value.data, value.len, buffer, size);
}


/* What the filter adds to the response */


/* One header onto the response: "line" up to "last", its name before "colon" */

static ngx_int_t
ngx_http_qelmor_add_header(ngx_http_qelmor_call_t *call, u_char *line,
    u_char *colon, u_char *last)
{
    u_char              *value;
    ngx_table_elt_t     *h;
    ngx_http_request_t  *r;

    r = call->request;

    for (value = colon + 1; value < last && *value == ' '; value++) {
        /* void */
    }

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    h->key.len = colon - line;
    h->value.len = last - value;
    h->lowcase_key = NULL;

    h->key.data = ngx_pnalloc(r->pool, h->key.len + h->value.len);
    if (h->key.data == NULL) {
        h->hash = 0;
        return NGX_ERROR;
    }

    h->value.data = ngx_cpymem(h->key.data, line, h->key.len);
    ngx_memcpy(h->value.data, value, h->value.len);
    h->hash = 1;

    return NGX_OK;
}


/* "Name: value" lines, each ended by CRLF or LF, onto the response */

static int32_t
ngx_http_qelmor_add_response_headers(HTTP_FILTER_CONTEXT *pfc, char *headers,
    uint32_t reserved)
{
    u_char                  *p, *end, *line, *colon;
    ngx_uint_t               pass;
    ngx_http_qelmor_call_t  *call;

    call = ngx_http_qelmor_call_of(pfc);

    if (call == NULL || headers == NULL) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    /* the first pass only checks, so a bad line adds nothing at all */

    for (pass = 0; pass < 2; pass++) {

        for (p = (u_char *) headers; *p != '\0'; p = end) {

            line = p;

            while (*p != '\0' && *p != '\n') {
                p++;
            }

            end = (*p == '\n') ? p + 1 : p;

            if (p > line && p[-1] == '\r') {
                p--;
            }

            if (p == line) {
                continue;
            }

            colon = ngx_strlchr(line, p, ':');

            if (colon == NULL || colon == line) {
                return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
            }

            if (pass == 1
                && ngx_http_qelmor_add_header(call, line, colon, p) != NGX_OK)
            {
                return ngx_http_qelmor_fail(ERROR_NOT_ENOUGH_MEMORY_CODE);
            }
        }
    }

    return QELMOR_TRUE;
}


static int32_t
ngx_http_qelmor_write_client(HTTP_FILTER_CONTEXT *pfc, void *buffer,
    uint32_t *bytes, uint32_t reserved)
{
    size_t                   n, size;
    u_char                  *p;
    ngx_http_qelmor_call_t  *call;

    call = ngx_http_qelmor_call_of(pfc);

    if (call == NULL || bytes == NULL || (buffer == NULL && *bytes != 0)) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    n = *bytes;

    if (n == 0) {
        return QELMOR_TRUE;
    }

    if (call->written_size - call->written_len < n) {
        size = ngx_max(2 * call->written_size, call->written_len + n);
        size = ngx_max(size, 1024);

        p = ngx_pnalloc(call->request->pool, size);
        if (p == NULL) {
            return ngx_http_qelmor_fail(ERROR_NOT_ENOUGH_MEMORY_CODE);
        }

        if (call->written_len) {
            ngx_memcpy(p, call->written, call->written_len);
        }

        call->written = p;
        call->written_size = size;
    }

    ngx_memcpy(call->written + call->written_len, buffer, n);
    call->written_len += n;

    return QELMOR_TRUE;
}


static void *
ngx_http_qelmor_alloc_mem(HTTP_FILTER_CONTEXT *pfc, uint32_t size,
    uint32_t reserved)
{
    void                    *p;
    ngx_http_qelmor_call_t  *call;

    call = ngx_http_qelmor_call_of(pfc);

    if (call == NULL) {
        ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
        return NULL;
    }

    /* the request's pool keeps it until the request ends */

    p = ngx_pcalloc(call->request->pool, size == 0 ? 1 : size);
    if (p == NULL) {
        ngx_http_qelmor_fail(ERROR_NOT_ENOUGH_MEMORY_CODE);
    }

    return p;
}


/*
 * The filter's note of how it decided: counted, and the reason of a
 * refusal kept for $qelmor_reason when the settings ask for it in the log
 * (ReasonLog, or ReasonHeader, which also sends it to the client); a pass
 * is logged without one, as qelmor-serve logs it. The reason is static
 * text of the filter, which stays loaded while its configuration serves
 * requests, so its pointer is kept. Every other request is one IIS would
 * not know either.
 */

static int32_t
ngx_http_qelmor_decision_note(ngx_http_qelmor_call_t *call,
    QELMOR_DECISION_NOTE *note)
{
    if (note == NULL
        || note->cb < sizeof(QELMOR_DECISION_NOTE)
        || note->fileClass >= QELMOR_CLASS_COUNT)
    {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

#if (NGX_QELMOR_COUNTING)
    ngx_qelmor_count_decision(call->filter, note);
#endif

    if ((note->flags & QELMOR_NOTE_LOG_REASON) == 0 || note->passed) {
        call->reason = NULL;
        return QELMOR_TRUE;
    }

    call->reason = note->reason;

    return QELMOR_TRUE;
}


static int32_t
ngx_http_qelmor_server_support_function(HTTP_FILTER_CONTEXT *pfc,
    uint32_t request, void *data, uintptr_t ul1, uintptr_t ul2)
{
    ngx_http_qelmor_call_t  *call;

    call = ngx_http_qelmor_call_of(pfc);

    if (call == NULL || request != QELMOR_SF_REQ_DECISION_NOTE) {
        return ngx_http_qelmor_fail(ERROR_INVALID_PARAMETER_CODE);
    }

    return ngx_http_qelmor_decision_note(call, data);
}


/* The filter context */


ngx_int_t
ngx_http_qelmor_start_call(ngx_http_request_t *r, ngx_qelmor_filter_t *filter,
    ngx_http_qelmor_call_t *call, HTTP_FILTER_CONTEXT *context)
{
    ngx_int_t  rc;

    /* each field set, rather than the whole zeroed first */

    call->request = r;
    call->filter = filter;
    call->headers = 0;
    call->reason = NULL;
    call->written = NULL;
    call->written_len = 0;
    call->written_size = 0;

    rc = ngx_http_qelmor_routed_host(r, &call->host);

    if (rc != NGX_OK) {
        return rc;
    }

    if (ngx_http_qelmor_prepare_headers(r, call) != NGX_OK) {
        return NGX_ERROR;
    }

    ngx_memzero(context, sizeof(HTTP_FILTER_CONTEXT));
    context->cb = sizeof(HTTP_FILTER_CONTEXT);
    context->Revision = HTTP_FILTER_REVISION;
    context->ServerContext = call;
#if (NGX_HTTP_SSL)
    context->fIsSecurePort = r->connection->ssl != NULL;
#endif
    context->GetServerVariable = ngx_http_qelmor_get_server_variable;
    context->AddResponseHeaders = ngx_http_qelmor_add_response_headers;
    context->WriteClient = ngx_http_qelmor_write_client;
    context->AllocMem = ngx_http_qelmor_alloc_mem;
    context->ServerSupportFunction = ngx_http_qelmor_server_support_function;

    return NGX_OK;
}
