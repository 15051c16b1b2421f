
/*
 * What the filters decide, counted for "qelmor_metrics". The filter tells
 * the server every decision in a note (isapi/DecisionNote.h); the workers
 * add it to counters in a shared memory zone, and any worker's
 * "qelmor_metrics" location reads them back summed, in Prometheus's text
 * format.
 *
 * The zone exists only once nginx commits a configuration, so the master
 * gives each filter copy of that configuration its series set (a slot, by
 * the copy's path) at the commit, and only the workers forked after that
 * count decisions: the reading of a configuration, "nginx -t" and the
 * forked check of a settings file count nothing. A reload asks for a zone
 * of the same name and size, which nginx hands back with what it holds: a
 * copy that stays keeps its slot, and its counters go on from where they
 * were while the old workers finish. Slots are never given back, since a
 * counter must not go down while the master lives; past the last one,
 * further copies count together under filter="overflow".
 *
 * The request path takes no lock: one atomic add into a fixed place, its
 * class, result and reason. A reason this module does not know counts as
 * reason="other", so the series stay a fixed, bounded set.
 */


#include "ngx_http_qelmor.h"


#if (NGX_QELMOR_COUNTING)


/*
 * How many filter copies get series sets of their own, over the life of
 * the master; a site per copy is the usual layout.
 */
#define NGX_QELMOR_COPIES                64

/* The room for a copy's path: one longer than this counts as overflow */
#define NGX_QELMOR_PATH_ROOM             PATH_MAX


/* The reason codes the filter gives, and "other" for any it may add */

static ngx_str_t  ngx_qelmor_reasons[] = {
    ngx_string("other-host"),
    ngx_string("other-notification"),
    ngx_string("friendly-referer"),
    ngx_string("query-too-long"),
    ngx_string("query-bad-text"),
    ngx_string("no-extension"),
    ngx_string("public-file"),
    ngx_string("super-class"),
    ngx_string("same-host-referer"),
    ngx_string("no-referer"),
    ngx_string("foreign-referer"),
    ngx_string("token-valid"),
    ngx_string("token-invalid"),
    ngx_string("token-missing"),
    ngx_string("token-unknown-key"),
    ngx_string("token-expired"),
    ngx_string("token-out-of-scope"),
    ngx_string("token-other-address"),
    ngx_string("not-player-agent"),
    ngx_string("no-class"),
    ngx_string("resource-exhausted"),
    ngx_string("other")
};

#define NGX_QELMOR_REASONS                                                    \
    (sizeof(ngx_qelmor_reasons) / sizeof(ngx_qelmor_reasons[0]))
#define NGX_QELMOR_OTHER_REASON          (NGX_QELMOR_REASONS - 1)


/* QELMOR_CLASS_* in order */

static ngx_str_t  ngx_qelmor_classes[QELMOR_CLASS_COUNT] = {
    ngx_string("none"),
    ngx_string("common"),
    ngx_string("advanced"),
    ngx_string("media"),
    ngx_string("super"),
    ngx_string("other-host")
};


#define NGX_QELMOR_PASS                  0
#define NGX_QELMOR_REFUSE                1

#define NGX_QELMOR_ACCEPTED              0
#define NGX_QELMOR_REFUSED               1


struct ngx_qelmor_counter_slot_s {
    ngx_atomic_t                     decisions[QELMOR_CLASS_COUNT][2]
                                              [NGX_QELMOR_REASONS];
    ngx_atomic_t                     registrations[2];
    ngx_atomic_t                     claimed;   /* the path is written */
    size_t                           len;
    u_char                           path[NGX_QELMOR_PATH_ROOM];
};


typedef struct {
    ngx_qelmor_counter_slot_t        copies[NGX_QELMOR_COPIES];
    ngx_qelmor_counter_slot_t        overflow;
} ngx_qelmor_counters_t;


/*
 * The filter's reason codes are static text of the loaded copy, so one
 * pointer comes back for every decision of a kind: it is looked up by the
 * pointer in a small open-addressed table, usually at the first probe,
 * before it is compared letter by letter. Unknown codes are remembered
 * too, while the table has room, so that a filter that builds its codes
 * afresh each time still finds a free slot and is only compared. A copy
 * outlives the worker that uses it; the master forgets them at every
 * commit.
 */

#define NGX_QELMOR_SEEN                  64   /* a power of two */
#define NGX_QELMOR_SEEN_FULL             (NGX_QELMOR_SEEN / 2)

typedef struct {
    const char                      *reason;
    ngx_uint_t                       index;
} ngx_qelmor_reason_seen_t;


static ngx_qelmor_reason_seen_t  ngx_qelmor_reasons_seen[NGX_QELMOR_SEEN];
static ngx_uint_t                ngx_qelmor_reasons_seen_n;


static ngx_uint_t
ngx_qelmor_reason_by_name(const char *reason)
{
    size_t      len;
    ngx_uint_t  i;

    len = ngx_strlen(reason);

    for (i = 0; i < NGX_QELMOR_OTHER_REASON; i++) {
        if (ngx_qelmor_reasons[i].len == len
            && ngx_memcmp(ngx_qelmor_reasons[i].data, reason, len) == 0)
        {
            return i;
        }
    }

    return NGX_QELMOR_OTHER_REASON;
}


static ngx_uint_t
ngx_qelmor_reason_index(const char *reason)
{
    ngx_uint_t                 slot, index;
    ngx_qelmor_reason_seen_t  *seen;

    if (reason == NULL) {
        return NGX_QELMOR_OTHER_REASON;
    }

    /* the literals are at least byte-aligned; the low bits still differ */

    slot = ((uintptr_t) reason ^ ((uintptr_t) reason >> 6))
           & (NGX_QELMOR_SEEN - 1);

    for ( ;; ) {
        seen = &ngx_qelmor_reasons_seen[slot];

        if (seen->reason == reason) {
            return seen->index;
        }

        if (seen->reason == NULL) {
            break;
        }

        slot = (slot + 1) & (NGX_QELMOR_SEEN - 1);
    }

    index = ngx_qelmor_reason_by_name(reason);

    /* half full at most, so that a probe always ends at a free slot */

    if (ngx_qelmor_reasons_seen_n < NGX_QELMOR_SEEN_FULL) {
        seen->reason = reason;
        seen->index = index;
        ngx_qelmor_reasons_seen_n++;
    }

    return index;
}


void
ngx_qelmor_count_decision(ngx_qelmor_filter_t *filter,
    QELMOR_DECISION_NOTE *note)
{
    ngx_qelmor_counter_slot_t  *slot;

    slot = filter != NULL ? filter->counters : NULL;

    if (slot == NULL) {
        return;
    }

    (void) ngx_atomic_fetch_add(
               &slot->decisions[note->fileClass]
                               [note->passed ? NGX_QELMOR_PASS
                                             : NGX_QELMOR_REFUSE]
                               [ngx_qelmor_reason_index(note->reason)], 1);
}


void
ngx_qelmor_count_registration(ngx_qelmor_filter_t *filter,
    ngx_uint_t accepted)
{
    if (filter->counters == NULL) {
        return;
    }

    (void) ngx_atomic_fetch_add(
               &filter->counters->registrations[accepted ? NGX_QELMOR_ACCEPTED
                                                         : NGX_QELMOR_REFUSED],
               1);
}


/* The zone */


static ngx_int_t
ngx_qelmor_counters_init(ngx_shm_zone_t *zone, void *data)
{
    ngx_slab_pool_t        *shpool;
    ngx_qelmor_counters_t  *counters;

    if (data != NULL) {
        /* the previous configuration's zone, counters and all */
        zone->data = data;
        return NGX_OK;
    }

    shpool = (ngx_slab_pool_t *) zone->shm.addr;

    if (zone->shm.exists) {
        zone->data = shpool->data;
        return NGX_OK;
    }

    counters = ngx_slab_calloc(shpool, sizeof(ngx_qelmor_counters_t));
    if (counters == NULL) {
        return NGX_ERROR;
    }

    counters->overflow.len = sizeof("overflow") - 1;
    ngx_memcpy(counters->overflow.path, "overflow", sizeof("overflow") - 1);
    counters->overflow.claimed = 1;

    shpool->data = counters;
    zone->data = counters;

    return NGX_OK;
}


ngx_int_t
ngx_qelmor_counters_zone(ngx_conf_t *cf, ngx_qelmor_conf_t *qcf)
{
    size_t           size;
    ngx_str_t        name = ngx_string("qelmor_counters");
    ngx_shm_zone_t  *zone;

    /*
     * The slab pool nginx lays at the start of a zone takes its header, a
     * page for alignment and a page descriptor per page; the size depends
     * on nothing that changes between reloads, so the zone is handed back.
     */

    size = ngx_align(sizeof(ngx_qelmor_counters_t), ngx_pagesize)
           + 4 * ngx_pagesize;

    zone = ngx_shared_memory_add(cf, &name, size, &ngx_qelmor_module);
    if (zone == NULL) {
        return NGX_ERROR;
    }

    zone->init = ngx_qelmor_counters_init;
    qcf->counters = zone;

    return NGX_OK;
}


/* The series set of a copy: the one of its path, else a new one */

static ngx_qelmor_counter_slot_t *
ngx_qelmor_slot_of(ngx_cycle_t *cycle, ngx_qelmor_counters_t *counters,
    ngx_str_t *path)
{
    ngx_uint_t                  i;
    ngx_qelmor_counter_slot_t  *slot;

    for (i = 0; i < NGX_QELMOR_COPIES; i++) {
        slot = &counters->copies[i];

        if (!slot->claimed) {
            break;
        }

        if (slot->len == path->len
            && ngx_memcmp(slot->path, path->data, path->len) == 0)
        {
            return slot;
        }
    }

    if (i == NGX_QELMOR_COPIES || path->len > NGX_QELMOR_PATH_ROOM) {
        ngx_log_error(NGX_LOG_WARN, cycle->log, 0,
                      "the decisions of the filter \"%V\" are counted "
                      "under filter=\"overflow\": %s", path,
                      i == NGX_QELMOR_COPIES
                      ? "the counters have room for " 
                        ngx_value(NGX_QELMOR_COPIES) " filter copies "
                        "while the master runs"
                      : "its path is too long for the counters");
        return &counters->overflow;
    }

    /* a worker that reads the slot sees its path before it is shown */

    ngx_memcpy(slot->path, path->data, path->len);
    slot->len = path->len;
    ngx_memory_barrier();
    slot->claimed = 1;

    return slot;
}


void
ngx_qelmor_counters_attach(ngx_cycle_t *cycle, ngx_qelmor_conf_t *qcf)
{
    ngx_uint_t              i;
    ngx_qelmor_filter_t   **loaded;
    ngx_qelmor_counters_t  *counters;

    ngx_memzero(ngx_qelmor_reasons_seen, sizeof(ngx_qelmor_reasons_seen));
    ngx_qelmor_reasons_seen_n = 0;

    /* "nginx -t" commits nothing and counts nothing */

    counters = NULL;

    if (qcf->counters != NULL && !ngx_test_config) {
        counters = qcf->counters->data;
    }

    loaded = qcf->loaded.elts;

    for (i = 0; i < qcf->loaded.nelts; i++) {
        loaded[i]->counters = counters == NULL
                              ? NULL
                              : ngx_qelmor_slot_of(cycle, counters,
                                                   &loaded[i]->path);
    }
}


/* The page of "qelmor_metrics" */


/* the descriptions qelmor-serve gives too */

#define NGX_QELMOR_DECISIONS_HEAD                                             \
    "# HELP qelmor_decisions_total Decisions of the filter, by the class of " \
    "the file, the result and the reason.\n"                                  \
    "# TYPE qelmor_decisions_total counter\n"

#define NGX_QELMOR_REGISTRATIONS_HEAD                                         \
    "# HELP qelmor_registrations_total Registrations of the filter "          \
    "(GetFilterVersion at start and at each reload).\n"                       \
    "# TYPE qelmor_registrations_total counter\n"

/* A line without its filter label and count, the longest class and reason */
#define NGX_QELMOR_LINE_ROOM                                                  \
    (sizeof("qelmor_decisions_total{filter=\"\",class=\"other-host\","        \
            "result=\"refuse\",reason=\"\"} \n")                              \
     + sizeof("token-other-address") + NGX_ATOMIC_T_LEN)


/* The counters of one series set as they were when read */

typedef struct {
    ngx_str_t                        filter;    /* its path, escaped */
    ngx_atomic_uint_t                decisions[QELMOR_CLASS_COUNT][2]
                                              [NGX_QELMOR_REASONS];
    ngx_atomic_uint_t                registrations[2];
} ngx_qelmor_reading_t;


/* A label value, with \, " and newlines escaped as the text format has it */

static ngx_int_t
ngx_qelmor_label_value(ngx_pool_t *pool, u_char *from, size_t len,
    ngx_str_t *value)
{
    u_char  *p, *last;
    size_t   escaped;

    escaped = 0;

    for (p = from, last = from + len; p < last; p++) {
        escaped += (*p == '\\' || *p == '"' || *p == '\n');
    }

    value->data = ngx_pnalloc(pool, len + escaped);
    if (value->data == NULL) {
        return NGX_ERROR;
    }

    value->len = len + escaped;

    for (p = value->data; from < last; from++) {
        if (*from == '\\' || *from == '"') {
            *p++ = '\\';
            *p++ = *from;

        } else if (*from == '\n') {
            *p++ = '\\';
            *p++ = 'n';

        } else {
            *p++ = *from;
        }
    }

    return NGX_OK;
}


static ngx_int_t
ngx_qelmor_read_slot(ngx_pool_t *pool, ngx_qelmor_counter_slot_t *slot,
    ngx_qelmor_reading_t *reading)
{
    ngx_uint_t  c, r, k;

    for (c = 0; c < QELMOR_CLASS_COUNT; c++) {
        for (r = 0; r < 2; r++) {
            for (k = 0; k < NGX_QELMOR_REASONS; k++) {
                reading->decisions[c][r][k] = slot->decisions[c][r][k];
            }
        }
    }

    reading->registrations[0] = slot->registrations[0];
    reading->registrations[1] = slot->registrations[1];

    return ngx_qelmor_label_value(pool, slot->path, slot->len,
                                  &reading->filter);
}


/* The exposition of the readings; NULL into "p" measures it only */

static size_t
ngx_qelmor_expose(u_char *p, ngx_qelmor_reading_t *readings, ngx_uint_t n)
{
    u_char      *start;
    size_t       len;
    ngx_uint_t   i, c, r, k;

    static ngx_str_t  results[2] = { ngx_string("pass"),
                                     ngx_string("refuse") };
    static ngx_str_t  registrations[2] = { ngx_string("accepted"),
                                           ngx_string("refused") };

    start = p;
    len = sizeof(NGX_QELMOR_DECISIONS_HEAD) - 1;

    if (p != NULL) {
        p = ngx_cpymem(p, NGX_QELMOR_DECISIONS_HEAD, len);
    }

    for (i = 0; i < n; i++) {
        for (c = 0; c < QELMOR_CLASS_COUNT; c++) {
            for (r = 0; r < 2; r++) {
                for (k = 0; k < NGX_QELMOR_REASONS; k++) {

                    if (readings[i].decisions[c][r][k] == 0) {
                        continue;
                    }

                    if (p == NULL) {
                        len += NGX_QELMOR_LINE_ROOM + readings[i].filter.len;
                        continue;
                    }

                    p = ngx_sprintf(p, "qelmor_decisions_total{filter=\"%V\","
                                    "class=\"%V\",result=\"%V\","
                                    "reason=\"%V\"} %uA\n",
                                    &readings[i].filter,
                                    &ngx_qelmor_classes[c], &results[r],
                                    &ngx_qelmor_reasons[k],
                                    readings[i].decisions[c][r][k]);
                }
            }
        }
    }

    len += sizeof(NGX_QELMOR_REGISTRATIONS_HEAD) - 1;

    if (p != NULL) {
        p = ngx_cpymem(p, NGX_QELMOR_REGISTRATIONS_HEAD,
                       sizeof(NGX_QELMOR_REGISTRATIONS_HEAD) - 1);
    }

    for (i = 0; i < n; i++) {
        for (r = 0; r < 2; r++) {

            if (readings[i].registrations[r] == 0) {
                continue;
            }

            if (p == NULL) {
                len += NGX_QELMOR_LINE_ROOM + readings[i].filter.len;
                continue;
            }

            p = ngx_sprintf(p, "qelmor_registrations_total{filter=\"%V\","
                            "result=\"%V\"} %uA\n", &readings[i].filter,
                            &registrations[r], readings[i].registrations[r]);
        }
    }

    return p == NULL ? len : (size_t) (p - start);
}


static ngx_int_t
ngx_http_qelmor_metrics_handler(ngx_http_request_t *r)
{
    size_t                      size;
    ngx_int_t                   rc;
    ngx_buf_t                  *b;
    ngx_uint_t                  i, n;
    ngx_chain_t                 out;
    ngx_qelmor_conf_t          *qcf;
    ngx_qelmor_reading_t       *readings;
    ngx_qelmor_counters_t      *counters;
    ngx_qelmor_counter_slot_t  *slot;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    /* a configuration that names no filter has no counters */

    qcf = (ngx_qelmor_conf_t *) ngx_get_conf(ngx_cycle->conf_ctx,
                                             ngx_qelmor_module);
    counters = qcf != NULL && qcf->counters != NULL
               ? qcf->counters->data : NULL;

    readings = NULL;
    n = 0;

    if (counters != NULL) {
        readings = ngx_palloc(r->pool, (NGX_QELMOR_COPIES + 1)
                                       * sizeof(ngx_qelmor_reading_t));
        if (readings == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        for (i = 0; i <= NGX_QELMOR_COPIES; i++) {
            slot = i < NGX_QELMOR_COPIES ? &counters->copies[i]
                                         : &counters->overflow;

            if (!slot->claimed) {
                continue;
            }

            ngx_memory_barrier();

            if (ngx_qelmor_read_slot(r->pool, slot, &readings[n]) != NGX_OK) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }

            n++;
        }
    }

    size = ngx_qelmor_expose(NULL, readings, n);

    b = ngx_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->last += ngx_qelmor_expose(b->pos, readings, n);
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = b->last - b->pos;
    ngx_str_set(&r->headers_out.content_type,
                "text/plain; version=0.0.4; charset=utf-8");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;

    rc = ngx_http_send_header(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


#endif /* NGX_QELMOR_COUNTING */


char *
ngx_http_qelmor_metrics(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
#if (NGX_QELMOR_COUNTING)

    ngx_http_qelmor_loc_conf_t  *qlcf = conf;

    ngx_http_core_loc_conf_t  *clcf;

    if (qlcf->metrics) {
        return "is duplicate";
    }

    qlcf->metrics = 1;

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_qelmor_metrics_handler;

    return NGX_CONF_OK;

#else

    return "is not available: this module was built without counting "
           "(QELMOR_COUNTING=OFF)";

#endif
}
