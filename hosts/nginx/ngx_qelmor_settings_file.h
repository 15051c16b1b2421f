
/*
 * Where the filter reads its KAVRO.ini, and how the file there stands: a C
 * copy of the filter's own rule (filter/SettingsLocation.h), so that nginx
 * can name the file that will guard a site, and refuse a site that nothing
 * would guard, before the filter reads it. Plain C over plain strings, with
 * no nginx in it, so that a test runs it over the very rows the filter's
 * rule is checked against (tests/support/SettingsLocationCases.h).
 */


#ifndef _NGX_QELMOR_SETTINGS_FILE_H_INCLUDED_
#define _NGX_QELMOR_SETTINGS_FILE_H_INCLUDED_


#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif


/* The file name by which the filter finds itself, and its settings file. */
#define QELMOR_FILTER_FILE_NAME          "qelmor.so"
#define QELMOR_SETTINGS_FILE_NAME        "KAVRO.ini"


typedef enum {
    NGX_QELMOR_SETTINGS_PRESENT = 0,
    NGX_QELMOR_SETTINGS_MISSING,
    NGX_QELMOR_SETTINGS_NOT_REGULAR,    /* a folder, a FIFO: never opened */
    NGX_QELMOR_SETTINGS_UNEXAMINED,     /* stat() failed otherwise */
    NGX_QELMOR_SETTINGS_UNREADABLE      /* this process may not read it */
} ngx_qelmor_settings_state_e;


/* Whether the last part of "path" is the filter's own file name. */
int ngx_qelmor_is_filter_file(const char *path);

/*
 * KAVRO.ini in the folder of "library" when it goes by the filter's file
 * name, else in the folder of "executable" ("" for either when unknown).
 * Returns the length of that path; writes it with its terminating zero
 * into "out" when "size" holds both.
 */
size_t ngx_qelmor_settings_path(const char *library, const char *executable,
    char *out, size_t size);

/*
 * How the file at "path" stands, looked at and never opened: a FIFO in its
 * place would hold the configuration test up. "err" gets the errno of a
 * failed look, or 0.
 */
ngx_qelmor_settings_state_e ngx_qelmor_settings_state(const char *path,
    int *err);

/* What the operator is told of a state: "does not exist", ...; NULL when
 * the file is there to be read. */
const char *ngx_qelmor_settings_problem(ngx_qelmor_settings_state_e state);


#ifdef __cplusplus
}
#endif

#endif /* _NGX_QELMOR_SETTINGS_FILE_H_INCLUDED_ */
