
/*
 * What the parts of ngx_http_qelmor_module.so share: the loaded filter
 * library, the configuration of each module, and what one call of the
 * filter collects through the services it is handed.
 *
 *   ngx_qelmor_module.c            the core module: loads the libraries,
 *                                  checks their settings, registers them
 *   ngx_qelmor_check.c             the check of a library's settings in a
 *                                  forked child
 *   ngx_http_qelmor_module.c       the http module: configuration, variables,
 *                                  phases
 *   ngx_http_qelmor_judge.c        what the filter says about a request, and
 *                                  what nginx does with it
 *   ngx_http_qelmor_callbacks.c    the server's services to the filter
 *   ngx_qelmor_counters.c          what the filters decided, counted in a
 *                                  shared zone, and qelmor_metrics
 *   ngx_qelmor_settings_file.c     where the filter reads its KAVRO.ini
 */


#ifndef _NGX_HTTP_QELMOR_H_INCLUDED_
#define _NGX_HTTP_QELMOR_H_INCLUDED_


#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include <stdint.h>


/*
 * The records and codes of the ISAPI filter interface come from the
 * filter's own header (the module's build puts the project root on the
 * include path), so host and filter cannot disagree on a layout.
 */

#include "isapi/Isapi4.h"
#include "isapi/DecisionNote.h"

/* BOOL as the filter returns it: zero or not */
#define QELMOR_TRUE                       1
#define QELMOR_FALSE                      0


/*
 * Whether the module counts decisions (build-module passes 1 or 0); 0
 * leaves the counting out for the cost comparison, and qelmor_metrics is
 * refused then.
 */
#ifndef NGX_QELMOR_COUNTING
#error "NGX_QELMOR_COUNTING is not set: build with build-module"
#endif


typedef struct ngx_qelmor_counter_slot_s  ngx_qelmor_counter_slot_t;


typedef struct {
    ngx_str_t                        path;
    ngx_str_t                        settings;  /* the KAVRO.ini it reads */
    void                            *handle;
    PFN_GETFILTERVERSION             get_filter_version;
    PFN_HTTPFILTERPROC               proc;
    uint32_t                         flags;     /* of its registration */
    ngx_uint_t                       registered;  /* settings in force */
    ngx_qelmor_counter_slot_t       *counters;  /* NULL: not counted here */
} ngx_qelmor_filter_t;


typedef struct {
    ngx_array_t                      loaded;    /* of ngx_qelmor_filter_t * */
    ngx_qelmor_filter_t             *filter;    /* the top-level one */
    ngx_shm_zone_t                  *counters;  /* NULL: nothing counted */
} ngx_qelmor_conf_t;


typedef struct {
    ngx_flag_t                       used;
    ngx_flag_t                       unnamed;   /* "qelmor on", no filter yet */
} ngx_http_qelmor_main_conf_t;


typedef struct {
    ngx_qelmor_filter_t             *filter;
    ngx_flag_t                       used;      /* on in some location */
} ngx_http_qelmor_srv_conf_t;


typedef struct {
    ngx_flag_t                       enable;
    ngx_flag_t                       metrics;   /* qelmor_metrics here */
} ngx_http_qelmor_loc_conf_t;


/*
 * What the filter has said about one request (a subrequest is a request of
 * its own): the physical paths it let through and the URI it sent the
 * request on to; of a main request, also the URI the client asked for.
 * Kept across internal redirects, which clear module contexts, by hanging
 * it on the pool; subrequests share their parent's pool, hence the request
 * it belongs to.
 *
 * The last decision is kept as the filter gave it and written out only
 * when $qelmor_result or $qelmor_reason is read: most servers log neither,
 * and a note formatted for every request would be paid by all of them.
 */
typedef struct {
    ngx_http_request_t              *request;
    ngx_str_t                        asked;     /* r->uri before rewrites */
    ngx_str_t                        judged;    /* the first path let through */
    ngx_array_t                     *more;      /* of ngx_str_t, the others */
    u_char                          *passed_uri;  /* r->uri.data it was for */
    size_t                           passed_uri_len;
    void                            *passed_loc;  /* and its location */
    ngx_str_t                        diverted;
    ngx_http_handler_pt              content_handler;

    /* the last decision, for $qelmor_result and $qelmor_reason */
    ngx_uint_t                       decided;
    uint32_t                         status;
    size_t                           written;
    u_char                          *path;      /* the one it put in place */
    size_t                           path_len;
    const char                      *reason;    /* static text of the filter */
} ngx_http_qelmor_ctx_t;


/*
 * What one notification collects; the filter context's ServerContext. The
 * variables every decision reads are prepared with it, so that a read is
 * answered without searching the request.
 */
typedef struct {
    ngx_http_request_t              *request;
    ngx_qelmor_filter_t             *filter;    /* the copy called */
    ngx_str_t                        host;      /* HTTP_HOST; NULL data: none */
    ngx_str_t                        referer;   /* the same, joined repeats */
    ngx_str_t                        agent;
    ngx_str_t                        cookie;
    ngx_uint_t                       headers;   /* the three are prepared */
    const char                      *reason;    /* for the log, from its note */
    u_char                          *written;
    size_t                           written_len;
    size_t                           written_size;
    u_char                           digits[NGX_INT_T_LEN];  /* a port */
} ngx_http_qelmor_call_t;


/*
 * "qelmor_filter" at the top level and in http and server blocks: the
 * library it names, loaded and its settings checked, or the one this
 * configuration has loaded from that file already, into the
 * ngx_qelmor_filter_t * at cmd->offset in conf (NGX_CONF_UNSET_PTR until
 * the directive is given).
 */
char *ngx_qelmor_filter_slot(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

/*
 * Whether the filter registers with its settings, asked in a forked child;
 * NGX_ERROR, said at the directive, when it does not.
 */
ngx_int_t ngx_qelmor_check(ngx_conf_t *cf, ngx_qelmor_filter_t *filter);

/*
 * Once the whole configuration is read: every server that names no filter
 * of its own, nor has one in its http block, runs the top-level one; with
 * none there, a server that turns the filter on fails the configuration.
 */
char *ngx_http_qelmor_settle_filters(ngx_cycle_t *cycle,
    ngx_qelmor_filter_t *top);

/* What the filter has said about r, NULL before it has said anything */
ngx_http_qelmor_ctx_t *ngx_http_qelmor_find_ctx(ngx_http_request_t *r);

/* The same, made when there is none yet; NULL when memory runs out */
ngx_http_qelmor_ctx_t *ngx_http_qelmor_get_ctx(ngx_http_request_t *r);

/*
 * The URI the client asked for in the request r serves (r itself or the
 * main request of a subrequest), as nginx parsed it from the request line:
 * decoded, slashes merged, dot segments resolved, without the arguments,
 * and before rewrite, try_files, index or error_page changed it. Empty when
 * it was not recorded.
 */
void ngx_http_qelmor_asked_uri(ngx_http_request_t *r, ngx_str_t *uri);

/*
 * Runs the filter on the file r maps to now. NGX_DECLINED lets the request
 * go on; anything else is for ngx_http_finalize_request().
 */
ngx_int_t ngx_http_qelmor_judge(ngx_http_request_t *r);

/*
 * Readies a call of the filter copy for r: the services of the filter
 * context and what they collect. NGX_DECLINED for a request whose host no
 * client sends.
 */
ngx_int_t ngx_http_qelmor_start_call(ngx_http_request_t *r,
    ngx_qelmor_filter_t *filter, ngx_http_qelmor_call_t *call,
    HTTP_FILTER_CONTEXT *context);


/*
 * The counters, shared by the workers of every configuration the master
 * commits: the zone a configuration that names a filter asks for (NGX_ERROR
 * said at the directive), each committed copy's series set given to it
 * (in the master, at the commit), and what is counted.
 */
ngx_int_t ngx_qelmor_counters_zone(ngx_conf_t *cf, ngx_qelmor_conf_t *qcf);
void ngx_qelmor_counters_attach(ngx_cycle_t *cycle, ngx_qelmor_conf_t *qcf);
void ngx_qelmor_count_registration(ngx_qelmor_filter_t *filter,
    ngx_uint_t accepted);
void ngx_qelmor_count_decision(ngx_qelmor_filter_t *filter,
    QELMOR_DECISION_NOTE *note);

/* "qelmor_metrics" in a location: the counters, as Prometheus reads them */
char *ngx_http_qelmor_metrics(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);


extern ngx_module_t  ngx_qelmor_module;
extern ngx_module_t  ngx_http_qelmor_module;


#endif /* _NGX_HTTP_QELMOR_H_INCLUDED_ */
